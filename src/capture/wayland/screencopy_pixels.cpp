// The pixel conversion of screencopy buffers, kept free of I/O so that it can be tested alone.
#include "capture/wayland/screencopy_pixels.hpp"

#include <cstring>

namespace qu4rn {
namespace {

// Red's byte offset in a pixel of format; green is always at 1 and blue opposite red.
template <std::size_t kRed>
void convert_rows(const ShmFrame& frame, RgbaImage& image) {
  constexpr std::size_t kBlue = 2 - kRed;
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  for (std::size_t row = 0; row < frame.height; ++row) {
    const std::size_t source_row = frame.y_invert ? frame.height - 1 - row : row;
    const std::uint8_t* in = frame.bytes.data() + source_row * frame.stride;
    std::uint8_t* out = image.pixels.data() + row * row_bytes;
    for (std::size_t i = 0; i < row_bytes; i += 4) {
      out[i] = in[i + kRed];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i + kBlue];
      out[i + 3] = 0xff;
    }
  }
}

// Turns upright, an image of the buffer as it lies, into image.
void apply_transform(const RgbaImage& buffer, OutputTransform transform, RgbaImage& image) {
  const std::size_t bw = buffer.width;
  const auto code = static_cast<std::uint32_t>(transform);
  const bool quarter = (code & 1) != 0;
  image.width = quarter ? buffer.height : buffer.width;
  image.height = quarter ? buffer.width : buffer.height;
  image.pixels.resize(buffer.pixels.size());
  const std::size_t dw = image.width;
  const std::size_t dh = image.height;
  const std::uint8_t* in = buffer.pixels.data();
  std::uint8_t* out = image.pixels.data();
  for (std::size_t y = 0; y < dh; ++y) {
    for (std::size_t x = 0; x < dw; ++x) {
      // Where the desktop's pixel (x, y) lies in the buffer: the compositor mirrored the
      // desktop first, if at all, then turned it counter-clockwise.
      std::size_t bx = x;
      std::size_t by = y;
      switch (transform) {
        case OutputTransform::normal:
          break;
        case OutputTransform::rotated_90:
          bx = y;
          by = dw - 1 - x;
          break;
        case OutputTransform::rotated_180:
          bx = dw - 1 - x;
          by = dh - 1 - y;
          break;
        case OutputTransform::rotated_270:
          bx = dh - 1 - y;
          by = x;
          break;
        case OutputTransform::flipped:
          bx = dw - 1 - x;
          break;
        case OutputTransform::flipped_90:
          bx = y;
          by = x;
          break;
        case OutputTransform::flipped_180:
          by = dh - 1 - y;
          break;
        case OutputTransform::flipped_270:
          bx = dh - 1 - y;
          by = dw - 1 - x;
          break;
      }
      std::memcpy(out + (y * dw + x) * 4, in + (by * bw + bx) * 4, 4);
    }
  }
}

}  // namespace

std::optional<ShmFormat> readable_shm_format(std::uint32_t code) {
  switch (static_cast<ShmFormat>(code)) {
    case ShmFormat::argb8888:
    case ShmFormat::xrgb8888:
    case ShmFormat::abgr8888:
    case ShmFormat::xbgr8888:
      return static_cast<ShmFormat>(code);
  }
  return std::nullopt;
}

void convert_shm_frame(const ShmFrame& frame, RgbaImage& image) {
  // Most outputs are upright: their rows go straight into image.
  RgbaImage lying;
  RgbaImage& rows = frame.transform == OutputTransform::normal ? image : lying;
  rows.width = frame.width;
  rows.height = frame.height;
  rows.pixels.resize(std::size_t{frame.width} * frame.height * 4);
  switch (frame.format) {
    case ShmFormat::argb8888:
    case ShmFormat::xrgb8888:
      convert_rows<2>(frame, rows);
      break;
    case ShmFormat::abgr8888:
    case ShmFormat::xbgr8888:
      convert_rows<0>(frame, rows);
      break;
  }
  if (frame.transform != OutputTransform::normal) apply_transform(lying, frame.transform, image);
}

}  // namespace qu4rn
