// The PNG writer before our own encoder, kept in the bench only, for the size and speed ratios.
#pragma once

#include "core/rgba_image.hpp"

namespace qu4rn::previous {

// Writes image as a PNG file to fd; throws std::runtime_error.
void write_png(int fd, const RgbaImage& image);

}  // namespace qu4rn::previous
