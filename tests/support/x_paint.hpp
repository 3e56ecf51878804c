// Known pictures on an X screen: what a capture must give back, pixel for pixel.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "core/rgba_image.hpp"

namespace qu4rn::testing {

// Distinct colours in each corner region and gradients across, so that a swapped channel, a
// mirrored row or a shifted rectangle shows. With coarse, every channel is 0 or 255, which
// screens of any depth store exactly.
RgbaImage test_picture(std::uint32_t width, std::uint32_t height, bool coarse = false);

// A pixmap of screen's root depth holding picture (its alpha ignored), for a window's background;
// the caller frees it. Throws std::runtime_error.
xcb_pixmap_t make_picture_pixmap(xcb_connection_t* connection, const xcb_screen_t* screen,
                                 const RgbaImage& picture);

// Shows picture (its alpha ignored) as the root window's background on display and returns once
// the server has drawn it. Throws std::runtime_error.
void paint_root(const std::string& display, const RgbaImage& picture);

}  // namespace qu4rn::testing
