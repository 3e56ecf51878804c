// read_png: a PNG file decoded into RgbaImage, for the pictures that screenshot services write.
#pragma once

#include "core/rgba_image.hpp"

namespace qu4rn {

// Decodes the PNG file open at fd, read from its current offset, into 8-bit RGBA; fd stays open.
// Throws std::runtime_error saying why it is no PNG that fits in memory.
void read_png(int fd, RgbaImage& image);

}  // namespace qu4rn
