// Pixel conversion: a fast path for the common 32-bit layout, channel masks for the rest.
#include "capture/x11/pixel_format.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace qu4rn {
namespace {

// One channel: where it sits in a pixel and how its value maps to 8 bits.
class Channel {
 public:
  // Needs a non-empty mask made of one run of bits, which is_convertible checks: with no bits set,
  // the fill loop below would never advance. Channels narrower than 8 bits get a table here, once
  // per conversion, so each pixel costs only a lookup.
  explicit Channel(std::uint32_t mask) noexcept
      : mask_(mask),
        shift_(static_cast<unsigned>(std::countr_zero(mask))),
        bits_(static_cast<unsigned>(std::popcount(mask))) {
    if (bits_ < 8) {
      // Repeat the bits so that the largest value maps to 255 and 0 to 0.
      const unsigned top = (1u << bits_) - 1;
      for (unsigned value = 0; value <= top; ++value) {
        unsigned wide = 0;
        // With 5 bits, value 22 is repeated twice to give the 10-bit 726, and shifting out the 2
        // surplus bits leaves 181; 31 becomes 1023 and then 255.
        for (int filled = 0; filled < 8; filled += static_cast<int>(bits_)) {
          wide = (wide << bits_) | value;
        }
        const unsigned filled_bits = ((8 + bits_ - 1) / bits_) * bits_;
        scale_[value] = static_cast<std::uint8_t>(wide >> (filled_bits - 8));
      }
    }
  }

  std::uint8_t operator()(std::uint32_t pixel) const noexcept {
    const std::uint32_t value = (pixel & mask_) >> shift_;
    if (bits_ < 8) return scale_[value];
    // Wider channels keep their top 8 bits: a 10-bit 1023 is shifted by 2 to 255. At exactly 8
    // bits the shift is 0.
    return static_cast<std::uint8_t>(value >> (bits_ - 8));
  }

 private:
  std::uint32_t mask_;
  unsigned shift_;
  unsigned bits_;
  std::array<std::uint8_t, 256> scale_{};
};

// Reads exactly the given number of bytes, so the last pixel of a packed 24-bit row is not
// overrun. Bytes 34 12 give 0x1234, or 0x3412 when msb_first.
std::uint32_t read_pixel(const std::uint8_t* p, unsigned bytes, bool msb_first) noexcept {
  std::uint32_t pixel = 0;
  if (msb_first) {
    for (unsigned i = 0; i < bytes; ++i) pixel = (pixel << 8) | p[i];
  } else {
    for (unsigned i = bytes; i-- > 0;) pixel = (pixel << 8) | p[i];
  }
  return pixel;
}

// x8r8g8b8 in little-endian order, what nearly every server sends: swap red and blue. Whole
// 32-bit words so that the compiler vectorises the loop.
void convert_bgrx(const std::uint8_t* src, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* dst) noexcept {
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = src + row * stride;
    // Output rows are packed without padding, unlike the source rows. Widening row first keeps the
    // product from wrapping at 32 bits.
    std::uint8_t* out = dst + std::size_t{row} * width * 4;
    for (std::uint32_t col = 0; col < width; ++col) {
      if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t pixel;
        // memcpy because src need not be aligned for 32-bit access.
        std::memcpy(&pixel, in + 4 * std::size_t{col}, 4);
        // 0x00112233 becomes 0xff332211, stored as bytes 11 22 33 ff. The source's top byte is
        // dropped.
        pixel = ((pixel >> 16) & 0xff) | (pixel & 0xff00) | ((pixel & 0xff) << 16) | 0xff000000u;
        std::memcpy(out + 4 * std::size_t{col}, &pixel, 4);
      } else {
        out[4 * col + 0] = in[4 * col + 2];
        out[4 * col + 1] = in[4 * col + 1];
        out[4 * col + 2] = in[4 * col + 0];
        out[4 * col + 3] = 0xff;
      }
    }
  }
}

}  // namespace

bool is_convertible(const PixelFormat& format) noexcept {
  const unsigned bpp = format.bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  // 64 bits wide, since at 32 bits per pixel the limit is 2^32.
  const std::uint64_t limit = std::uint64_t{1} << bpp;
  for (const std::uint32_t mask : {format.red_mask, format.green_mask, format.blue_mask}) {
    if (mask == 0 || mask >= limit) return false;
    // A mask is one run of bits.
    const std::uint32_t low = mask >> std::countr_zero(mask);
    // Adding one to an unbroken run clears it: 0111 & 1000 is 0, while 0101 & 0110 leaves 0100. A
    // full 32-bit mask wraps to 0 and passes.
    if ((low & (low + 1)) != 0) return false;
  }
  return true;
}

// The format is not checked here, so is_convertible must have accepted it.
void convert_to_rgba(const std::uint8_t* src, std::size_t stride, const PixelFormat& format,
                     std::uint32_t width, std::uint32_t height, std::uint8_t* dst) noexcept {
  if (format.bits_per_pixel == 32 && !format.msb_first && format.red_mask == 0xff0000 &&
      format.green_mask == 0x00ff00 && format.blue_mask == 0x0000ff) {
    convert_bgrx(src, stride, width, height, dst);
    return;
  }
  const Channel red(format.red_mask);
  const Channel green(format.green_mask);
  const Channel blue(format.blue_mask);
  const unsigned bytes = format.bits_per_pixel / 8;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = src + row * stride;
    std::uint8_t* out = dst + std::size_t{row} * width * 4;
    for (std::uint32_t col = 0; col < width; ++col) {
      const std::uint32_t pixel =
          read_pixel(in + std::size_t{col} * bytes, bytes, format.msb_first);
      out[4 * col + 0] = red(pixel);
      out[4 * col + 1] = green(pixel);
      out[4 * col + 2] = blue(pixel);
      out[4 * col + 3] = 0xff;
    }
  }
}

}  // namespace qu4rn
