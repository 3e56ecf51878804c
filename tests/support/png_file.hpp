// Pictures read back with libpng, the decoder the tests trust, into the product's RgbaImage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "core/rgba_image.hpp"

namespace qu4rn::testing {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& colour);

// The colour of pixel x, y.
Rgb rgb_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

// Decodes a PNG file; throws std::runtime_error when it is not a valid one.
RgbaImage read_png(const std::filesystem::path& path);
// Decodes a PNG held in memory; throws std::runtime_error when it is not a valid one.
RgbaImage decode_png(std::string_view bytes);
// read_png, or nothing when the file is missing or no valid PNG.
std::optional<RgbaImage> try_read_png(const std::filesystem::path& path);
// Writes image as an RGBA PNG; throws std::runtime_error.
void save_png(const std::filesystem::path& path, const RgbaImage& image);

}  // namespace qu4rn::testing
