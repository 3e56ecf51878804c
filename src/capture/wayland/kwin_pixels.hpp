// The raw pictures KWin's ScreenShot2 writes into a pipe (QImage memory) turned into 8-bit RGBA.
#pragma once

#include <cstdint>
#include <span>

#include "capture/image.hpp"

namespace qu4rn {

// The QImage::Format numbers of the layouts read here: each pixel a native-endian 32-bit word
// 0xAARRGGBB. RGB32's top byte is unused (0xff); premultiplied colours are scaled by alpha.
enum class QImageFormat : std::uint32_t {
  rgb32 = 4,
  argb32 = 5,
  argb32_premultiplied = 6,
};

struct QImageRaw {
  std::span<const std::uint8_t> bytes;  // stride * height bytes at least
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes from one row to the next
  std::uint32_t format = 0;  // a QImage::Format number
};

// Writes raw into image as straight (not premultiplied) RGBA, rows top first, alpha as KWin
// gave it (255 for RGB32). Throws CaptureError for another format or rows that do not fit.
void convert_qimage(const QImageRaw& raw, RgbaImage& image);

}  // namespace qu4rn
