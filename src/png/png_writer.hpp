// write_png: a plain 8-bit RGBA PNG, adaptively filtered and quickly deflated.
#pragma once

#include <stdexcept>

#include "core/rgba_image.hpp"

namespace qu4rn {

// A write that failed; what() carries the operating-system error where there is one.
class PngWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes image as a PNG file to fd, an open file at its start, through an 8 KiB buffer.
// Throws PngWriteError. The caller opens, closes and, on failure, removes the file.
void write_png(int fd, const RgbaImage& image);

}  // namespace qu4rn
