// photo_like: a photo-like screen for the benchmarks that capture one.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rgba_image.hpp"
#include "xvfb.hpp"

namespace bench {

// plasma:fractal with noise from ImageMagick, opaque.
inline qu4rn::RgbaImage photo_like(std::uint32_t width, std::uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The fixed seed is meant to give each run the same picture; rgb:- puts raw samples on standard
  // output, three bytes a pixel at depth 8, with no header to skip.
  const std::string rgb = qu4rn::testing::run_checked(
      {"convert", "-seed", "4711", "-size", size, "plasma:fractal", "-attenuate", "0.4", "+noise",
       "Gaussian", "-depth", "8", "rgb:-"});
  const std::size_t count = std::size_t{width} * height;
  // The copy below reads count * 3 bytes unchecked, so short output has to stop here.
  if (rgb.size() < count * 3) throw std::runtime_error("convert gave too little");
  // Every byte starts as 0xff and the loop overwrites only the first three of each four, which
  // leaves alpha opaque.
  qu4rn::RgbaImage picture{width, height, qu4rn::PictureBytes(count * 4, 0xff)};
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&picture.pixels[4 * i], &rgb[3 * i], 3);
  }
  return picture;
}

}  // namespace bench
