// Conversion of X server image data, in the layout of the root visual, to 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qu4rn {

struct PixelFormat {
  unsigned bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;        // the server's image byte order
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0x00ff00;
  std::uint32_t blue_mask = 0x0000ff;
  bool operator==(const PixelFormat&) const = default;
};

// Whether convert_to_rgba can read this format: a supported size and non-empty masks.
bool is_convertible(const PixelFormat& format) noexcept;

// Converts width x height pixels, rows stride bytes apart, into dst (width * height * 4 bytes),
// each channel scaled to 8 bits and alpha 255.
void convert_to_rgba(const std::uint8_t* src, std::size_t stride, const PixelFormat& format,
                     std::uint32_t width, std::uint32_t height, std::uint8_t* dst) noexcept;

}  // namespace qu4rn
