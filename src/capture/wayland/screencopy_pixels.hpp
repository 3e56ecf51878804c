// Turning a screencopy buffer (wl_shm layout) into an 8-bit RGBA image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capture/image.hpp"

namespace qu4rn {

// wl_shm formats this program reads. Names give the channels of a little-endian 32-bit word
// from the high bits down, so XRGB8888 lies in memory as B, G, R, X, and XRGB2101010 holds
// 2 bits of X, then 10 bits each of red, green and blue (an output rendered at 10 bits).
enum class ShmFormat : std::uint32_t {
  argb8888 = 0,
  xrgb8888 = 1,
  abgr8888 = 0x34324241,
  xbgr8888 = 0x34324258,
  argb2101010 = 0x30335241,
  xrgb2101010 = 0x30335258,
  abgr2101010 = 0x30334241,
  xbgr2101010 = 0x30334258,
};

// The format for a wl_shm format code, or nothing for one this program does not read.
std::optional<ShmFormat> readable_shm_format(std::uint32_t code);

// How the output's buffer lies relative to the desktop (wl_output.transform): a multiple of a
// quarter turn, optionally mirrored. The buffer is in the panel's own orientation.
enum class OutputTransform : std::uint32_t {
  normal = 0,
  rotated_90,
  rotated_180,
  rotated_270,
  flipped,
  flipped_90,
  flipped_180,
  flipped_270,
};

struct ShmFrame {
  std::span<const std::uint8_t> bytes;  // stride * height bytes at least
  ShmFormat format = ShmFormat::xrgb8888;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes from one row to the next
  bool y_invert = false;     // rows stored bottom first
  OutputTransform transform = OutputTransform::normal;
};

// Writes frame into image as the desktop shows it: upright, top row first, 8 bits a channel
// (a 10-bit channel keeps its top 8 bits), alpha 255 (a screen is opaque whatever the X or A
// channel holds). A quarter-turned output swaps width and height.
void convert_shm_frame(const ShmFrame& frame, RgbaImage& image);

}  // namespace qu4rn
