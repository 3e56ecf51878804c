// write_png: a plain 8-bit RGBA PNG, adaptively filtered and quickly deflated.
#pragma once

#include <functional>
#include <stdexcept>

#include "core/rgba_image.hpp"
#include "png/png_simd.hpp"

namespace qu4rn {

// A write that failed; what() carries the operating-system error where there is one.
class PngWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes image as a PNG file to fd, an open file at its start. Throws PngWriteError. The caller
// opens, closes and, on failure, removes the file.
void write_png(int fd, const RgbaImage& image);

// The same, calling between_blocks after each block of rows (about 256 KiB of them) is written:
// where work that yields to others rests.
void write_png(int fd, const RgbaImage& image, const std::function<void()>& between_blocks);

// The same with the given instruction set, which the processor must have: for tests and benches.
void write_png(int fd, const RgbaImage& image, png::SimdPath path,
               const std::function<void()>& between_blocks = {});

}  // namespace qu4rn
