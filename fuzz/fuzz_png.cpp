// libFuzzer target: an image of any size up to a few blocks, its pixels drawn from the input as
// runs, literal stretches and noise, written by write_png on either instruction-set path, must
// decode with libpng to exactly its pixels. The seeds in fuzz/seeds-png describe wide images in a
// few dozen bytes each.
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/unique_fd.hpp"
#include "png/png_writer.hpp"

namespace {

// The input, read a byte at a time; zeros once it runs out.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u16() { return std::uint32_t{byte()} << 8 | byte(); }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Noise that a few input bytes start: a wide image the coder cannot squeeze, which takes it to its
// sampled counts and to more than one IDAT chunk, from a small input.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed | 1) {}
  std::uint8_t byte() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<std::uint8_t>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

// Pixels as a mix the encoder treats differently: repeats of the last pixel or of the pixel
// above, bytes copied from the input, and noise.
qu4rn::RgbaImage make_image(Reader& in) {
  const std::uint32_t width = in.u16() % 2100 + 1;
  const std::uint32_t height = in.byte() % 80 + 1;
  qu4rn::RgbaImage image{width, height, qu4rn::PictureBytes(std::size_t{width} * height * 4)};
  std::uint8_t* pixels = image.pixels.data();
  const std::size_t size = image.pixels.size();
  const std::size_t row_bytes = std::size_t{width} * 4;
  std::size_t at = 0;
  while (at < size && !in.empty()) {
    // Kind in the low two bits (literal bytes: noise with bit 2), length in the top two, up to
    // 131072 bytes: a few operations cover a wide image.
    const std::uint8_t op = in.byte();
    const std::size_t length =
        std::min<std::size_t>(size - at, (std::size_t{in.byte()} + 1) << (3 * (op >> 6)));
    const bool noisy = (op & 7) == 7;
    Noise noise(noisy ? in.u16() : 0);
    for (std::size_t i = 0; i < length; ++i, ++at) {
      switch (op & 3) {
        case 0:
          pixels[at] = at >= 4 ? pixels[at - 4] : 0;
          break;
        case 1:
          pixels[at] = at >= row_bytes ? pixels[at - row_bytes] : 0;
          break;
        case 2:
          pixels[at] = static_cast<std::uint8_t>((at >= 4 ? pixels[at - 4] : 0) + (op >> 2 & 3));
          break;
        default:
          pixels[at] = noisy ? noise.byte() : in.byte();
          break;
      }
    }
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const bool scalar =
      (in.byte() & 1) != 0 || qu4rn::png::fastest_simd_path() != qu4rn::png::SimdPath::avx2;
  const qu4rn::RgbaImage image = make_image(in);

  const qu4rn::UniqueFd fd(::memfd_create("fuzz_png", MFD_CLOEXEC));
  if (!fd) std::abort();
  qu4rn::write_png(fd.get(), image,
                   scalar ? qu4rn::png::SimdPath::scalar : qu4rn::png::SimdPath::avx2);
  const off_t file_size = ::lseek(fd.get(), 0, SEEK_CUR);
  std::vector<std::uint8_t> file(static_cast<std::size_t>(file_size));
  if (::pread(fd.get(), file.data(), file.size(), 0) != file_size) std::abort();

  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, file.data(), file.size()) == 0) std::abort();
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, decoded.data(), 0, nullptr) == 0) std::abort();
  if (png.width != image.width || png.height != image.height ||
      !std::ranges::equal(decoded, image.pixels)) {
    std::abort();
  }
  return 0;
}
