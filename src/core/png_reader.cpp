// Decoding PNG files with libpng's simplified API.
#include "core/png_reader.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

// Far beyond any desktop; keeps every size computation inside 32 bits as libpng needs.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 31;

struct PngImageFree {
  png_image* image;
  ~PngImageFree() { png_image_free(image); }
};

}  // namespace

void read_png(int fd, RgbaImage& image) {
  // A copy of fd for stdio, close-on-exec: another thread may start a child at any moment.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error(describe_os_error(errno));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(::fdopen(copy, "rb"), &std::fclose);
  if (!file) {
    const int error = errno;
    ::close(copy);
    throw std::runtime_error(describe_os_error(error));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  PngImageFree release{&png};
  if (png_image_begin_read_from_stdio(&png, file.get()) == 0) {
    throw std::runtime_error(png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  if (std::uint64_t{png.width} * png.height * 4 > kMaxImageBytes) {
    throw std::runtime_error("a picture of " + std::to_string(png.width) + "x" +
                             std::to_string(png.height) + " is too large");
  }
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(std::size_t{png.width} * png.height * 4);
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
}

}  // namespace qu4rn
