// Known pictures on an X screen: what a capture must give back, pixel for pixel.
#pragma once

#include <cstdint>
#include <string>

#include "core/rgba_image.hpp"

namespace qu4rn::testing {

// Distinct colours in each corner region and gradients across, so that a swapped channel, a
// mirrored row or a shifted rectangle shows. With coarse, every channel is 0 or 255, which
// screens of any depth store exactly.
RgbaImage test_picture(std::uint32_t width, std::uint32_t height, bool coarse = false);

// Shows picture (its alpha ignored) as the root window's background on display and returns once
// the server has drawn it. Throws std::runtime_error.
void paint_root(const std::string& display, const RgbaImage& picture);

}  // namespace qu4rn::testing
