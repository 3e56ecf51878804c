// The pixel conversion of screencopy buffers, kept free of I/O so that it can be tested alone.
#include "screenshot/screencopy_pixels.hpp"

namespace qu4rn {
namespace {

// Red's byte offset in a pixel of format; green is always at 1 and blue opposite red.
template <std::size_t kRed>
void convert_rows(const ShmFrame& frame, RgbaImage& image) {
  constexpr std::size_t kBlue = 2 - kRed;
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  for (std::size_t row = 0; row < frame.height; ++row) {
    const std::size_t source_row = frame.y_invert ? frame.height - 1 - row : row;
    const std::uint8_t* in = frame.bytes.data() + source_row * frame.stride;
    std::uint8_t* out = image.pixels.data() + row * row_bytes;
    for (std::size_t i = 0; i < row_bytes; i += 4) {
      out[i] = in[i + kRed];
      out[i + 1] = in[i + 1];
      out[i + 2] = in[i + kBlue];
      out[i + 3] = 0xff;
    }
  }
}

}  // namespace

std::optional<ShmFormat> readable_shm_format(std::uint32_t code) {
  switch (static_cast<ShmFormat>(code)) {
    case ShmFormat::argb8888:
    case ShmFormat::xrgb8888:
    case ShmFormat::abgr8888:
    case ShmFormat::xbgr8888:
      return static_cast<ShmFormat>(code);
  }
  return std::nullopt;
}

void convert_shm_frame(const ShmFrame& frame, RgbaImage& image) {
  image.width = frame.width;
  image.height = frame.height;
  image.pixels.resize(std::size_t{frame.width} * frame.height * 4);
  switch (frame.format) {
    case ShmFormat::argb8888:
    case ShmFormat::xrgb8888:
      convert_rows<2>(frame, image);
      break;
    case ShmFormat::abgr8888:
    case ShmFormat::xbgr8888:
      convert_rows<0>(frame, image);
      break;
  }
}

}  // namespace qu4rn
