// The pixel conversion of screencopy buffers, kept free of I/O so that it can be tested alone.
#include "capture/wayland/screencopy_pixels.hpp"

#include <cstring>

namespace qu4rn {
namespace {

// Copies the frame's rows, top row first, turning each pixel into RGBA with kPixel(in, out).
template <auto kPixel>
void convert_rows(const ShmFrame& frame, RgbaImage& image) {
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  for (std::size_t row = 0; row < frame.height; ++row) {
    const std::size_t source_row = frame.y_invert ? frame.height - 1 - row : row;
    const std::uint8_t* in = frame.bytes.data() + source_row * frame.stride;
    std::uint8_t* out = image.pixels.data() + row * row_bytes;
    for (std::size_t i = 0; i < row_bytes; i += 4) kPixel(in + i, out + i);
  }
}

// 8 bits a channel: red at byte kRed, green at 1, blue opposite red.
template <std::size_t kRed>
void eight_bit_pixel(const std::uint8_t* in, std::uint8_t* out) {
  out[0] = in[kRed];
  out[1] = in[1];
  out[2] = in[2 - kRed];
  out[3] = 0xff;
}

// 10 bits a channel in a little-endian word: red at bit kRed, green at 10, blue opposite red.
// Each keeps its top 8 bits, which undoes the usual widening of 8 bits to 10 exactly.
template <unsigned kRed>
void ten_bit_pixel(const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t word = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 |
                             std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
  out[0] = static_cast<std::uint8_t>(word >> (kRed + 2));
  out[1] = static_cast<std::uint8_t>(word >> 12);
  out[2] = static_cast<std::uint8_t>(word >> (20 - kRed + 2));
  out[3] = 0xff;
}

// Turns upright, an image of the buffer as it lies, into image.
void apply_transform(const RgbaImage& buffer, OutputTransform transform, RgbaImage& image) {
  const std::size_t bw = buffer.width;
  const auto code = static_cast<std::uint32_t>(transform);
  const bool quarter = (code & 1) != 0;
  image.width = quarter ? buffer.height : buffer.width;
  image.height = quarter ? buffer.width : buffer.height;
  image.pixels.resize(buffer.pixels.size());
  const std::size_t dw = image.width;
  const std::size_t dh = image.height;
  const std::uint8_t* in = buffer.pixels.data();
  std::uint8_t* out = image.pixels.data();
  for (std::size_t y = 0; y < dh; ++y) {
    for (std::size_t x = 0; x < dw; ++x) {
      // Where the desktop's pixel (x, y) lies in the buffer: the compositor mirrored the
      // desktop first, if at all, then turned it counter-clockwise.
      std::size_t bx = x;
      std::size_t by = y;
      switch (transform) {
        case OutputTransform::normal:
          break;
        case OutputTransform::rotated_90:
          bx = y;
          by = dw - 1 - x;
          break;
        case OutputTransform::rotated_180:
          bx = dw - 1 - x;
          by = dh - 1 - y;
          break;
        case OutputTransform::rotated_270:
          bx = dh - 1 - y;
          by = x;
          break;
        case OutputTransform::flipped:
          bx = dw - 1 - x;
          break;
        case OutputTransform::flipped_90:
          bx = y;
          by = x;
          break;
        case OutputTransform::flipped_180:
          by = dh - 1 - y;
          break;
        case OutputTransform::flipped_270:
          bx = dh - 1 - y;
          by = dw - 1 - x;
          break;
      }
      std::memcpy(out + (y * dw + x) * 4, in + (by * bw + bx) * 4, 4);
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
    case ShmFormat::argb2101010:
    case ShmFormat::xrgb2101010:
    case ShmFormat::abgr2101010:
    case ShmFormat::xbgr2101010:
      return static_cast<ShmFormat>(code);
  }
  return std::nullopt;
}

void convert_shm_frame(const ShmFrame& frame, RgbaImage& image) {
  // Most outputs are upright: their rows go straight into image.
  RgbaImage lying;
  RgbaImage& rows = frame.transform == OutputTransform::normal ? image : lying;
  rows.width = frame.width;
  rows.height = frame.height;
  rows.pixels.resize(std::size_t{frame.width} * frame.height * 4);
  switch (frame.format) {
    case ShmFormat::argb8888:
    case ShmFormat::xrgb8888:
      convert_rows<eight_bit_pixel<2>>(frame, rows);
      break;
    case ShmFormat::abgr8888:
    case ShmFormat::xbgr8888:
      convert_rows<eight_bit_pixel<0>>(frame, rows);
      break;
    case ShmFormat::argb2101010:
    case ShmFormat::xrgb2101010:
      convert_rows<ten_bit_pixel<20>>(frame, rows);
      break;
    case ShmFormat::abgr2101010:
    case ShmFormat::xbgr2101010:
      convert_rows<ten_bit_pixel<0>>(frame, rows);
      break;
  }
  if (frame.transform != OutputTransform::normal) apply_transform(lying, frame.transform, image);
}

}  // namespace qu4rn
