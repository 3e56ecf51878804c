// RgbaImage: the pixels a capture produces and the PNG encoder takes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.hpp"

namespace qu4rn {

// Picture bytes: a monitor's worth is faulted in quickly at the press and unmapped when freed.
using PictureBytes = std::vector<std::uint8_t, PictureAllocator<std::uint8_t>>;

// width * height pixels of 4 bytes, red, green, blue, alpha; rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PictureBytes pixels;
};

}  // namespace qu4rn
