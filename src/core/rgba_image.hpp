// RgbaImage: the pixels a capture produces and the PNG encoder takes.
#pragma once

#include <cstdint>
#include <vector>

namespace qu4rn {

// width * height pixels of 4 bytes, red, green, blue, alpha; rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace qu4rn
