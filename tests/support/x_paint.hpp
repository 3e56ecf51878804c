// Known pictures on an X screen: what a capture must give back, pixel for pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qu4rn::testing {

// width * height colours 0xRRGGBB, rows top to bottom.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t{y} * width + x];
  }
};

// Distinct colours in each corner region and gradients across, so that a swapped channel, a
// mirrored row or a shifted rectangle shows. With coarse, every channel is 0 or 255, which
// screens of any depth store exactly.
RgbPicture test_picture(std::uint32_t width, std::uint32_t height, bool coarse = false);

// Shows picture as the root window's background on display and returns once the server has
// drawn it. Throws std::runtime_error.
void paint_root(const std::string& display, const RgbPicture& picture);

}  // namespace qu4rn::testing
