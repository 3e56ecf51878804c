// Pictures read back and written with libpng's simplified API.
#include "png_file.hpp"

#include <png.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace qu4rn::testing {

// int{} matters: a std::uint8_t would be streamed as a character, not as a number.
std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
  return out << "rgb(" << int{colour.r} << ',' << int{colour.g} << ',' << int{colour.b} << ')';
}

// Rows are packed, four bytes to a pixel; alpha is dropped. at() checks the offset alone: with a
// width of 10, x = 10 in row 0 gives the first pixel of row 1.
Rgb rgb_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* pixel = &image.pixels.at((std::size_t{y} * image.width + x) * 4);
  return {pixel[0], pixel[1], pixel[2]};
}

namespace {

// Finishes a read begun on png; what names the source in errors.
RgbaImage finish_read(png_image& png, const std::string& what) {
  // Set before the size is computed, since PNG_IMAGE_SIZE depends on it. libpng converts whatever
  // the file holds to this layout: 2 x 3 pixels take 24 bytes.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, {}};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    // message is an array inside png itself, so it can still be read after this call.
    png_image_free(&png);
    throw std::runtime_error("bad PNG: " + what + ": " + png.message);
  }
  return image;
}

}  // namespace

RgbaImage read_png(const std::filesystem::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
    throw std::runtime_error("not a PNG: " + path.string() + ": " + png.message);
  }
  return finish_read(png, path.string());
}

// libpng reads from bytes again in finish_read, so they must stay alive until then.
RgbaImage decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(std::string("not a PNG: ") + png.message);
  }
  return finish_read(png, std::to_string(bytes.size()) + " bytes");
}

// Covers both failures of read_png, a bad start and broken picture data. Other exceptions, such as
// std::bad_alloc, pass through.
std::optional<RgbaImage> try_read_png(const std::filesystem::path& path) {
  try {
    return read_png(path);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

void save_png(const std::filesystem::path& path, const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means packed rows, so pixels must hold width * height * 4 bytes.
  if (png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error("cannot write " + path.string() + ": " + png.message);
  }
}

}  // namespace qu4rn::testing
