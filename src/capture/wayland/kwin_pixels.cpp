// QImage's 32-bit layouts into RGBA, one row at a time.
#include "capture/wayland/kwin_pixels.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace qu4rn {
namespace {

// Far beyond any monitor; keeps every size below well inside the address space.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 31;

// Straight colour from a premultiplied one, rounded to the nearest step.
std::uint8_t unpremultiply(std::uint32_t colour, std::uint32_t alpha) {
  // A fully transparent pixel has no colour to recover, and the division below needs a nonzero
  // alpha.
  if (alpha == 0) return 0;
  // Half of alpha is added for rounding: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
  // colour above its alpha would pass 255 and is clamped.
  return static_cast<std::uint8_t>(
      std::min<std::uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
}

}  // namespace

void convert_qimage(const QImageRaw& raw, RgbaImage& image) {
  const auto format = static_cast<QImageFormat>(raw.format);
  if (format != QImageFormat::rgb32 && format != QImageFormat::argb32 &&
      format != QImageFormat::argb32_premultiplied) {
    throw CaptureError("the picture is in QImage format " + std::to_string(raw.format) +
                       ", which this program does not read");
  }
  // Widened to 64 bits first, so a huge width cannot wrap round and slip past the checks below.
  const std::uint64_t row_bytes = std::uint64_t{raw.width} * 4;
  // The last row may lack its padding: width 3, height 2 and stride 16 need 16 + 12 = 28 bytes.
  // Height is tested for zero first, as height - 1 would wrap.
  if (raw.width == 0 || raw.height == 0 || raw.stride < row_bytes ||
      std::uint64_t{raw.stride} * raw.height > kMaxImageBytes ||
      raw.bytes.size() < std::uint64_t{raw.stride} * (raw.height - 1) + row_bytes) {
    throw CaptureError(
        "the picture's description does not fit its bytes: " + std::to_string(raw.width) + 'x' +
        std::to_string(raw.height) + ", stride " + std::to_string(raw.stride) + ", " +
        std::to_string(raw.bytes.size()) + " bytes");
  }
  // image is touched only after every check has passed, so a refused picture leaves it as it was.
  image.width = raw.width;
  image.height = raw.height;
  image.pixels.resize(static_cast<std::size_t>(row_bytes) * raw.height);
  std::uint8_t* out = image.pixels.data();
  for (std::uint32_t y = 0; y < raw.height; ++y) {
    // Source rows are stride bytes apart, while out runs on without gaps; padding is dropped here.
    const std::uint8_t* row = raw.bytes.data() + std::size_t{y} * raw.stride;
    for (std::uint32_t x = 0; x < raw.width; ++x, out += 4) {
      std::uint32_t word = 0;
      // memcpy because the bytes need not be aligned for a 32-bit read.
      std::memcpy(&word, row + std::size_t{x} * 4, 4);
      const std::uint32_t alpha = format == QImageFormat::rgb32 ? 255 : word >> 24;
      const std::uint32_t red = (word >> 16) & 0xff;
      const std::uint32_t green = (word >> 8) & 0xff;
      const std::uint32_t blue = word & 0xff;
      // At alpha 255 premultiplied and straight colours are equal, so opaque pixels skip the
      // division.
      if (format == QImageFormat::argb32_premultiplied && alpha != 255) {
        out[0] = unpremultiply(red, alpha);
        out[1] = unpremultiply(green, alpha);
        out[2] = unpremultiply(blue, alpha);
      } else {
        out[0] = static_cast<std::uint8_t>(red);
        out[1] = static_cast<std::uint8_t>(green);
        out[2] = static_cast<std::uint8_t>(blue);
      }
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
}

}  // namespace qu4rn
