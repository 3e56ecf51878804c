// Images that screenshot services leave in files: reading them, finding one monitor in them, and
// removing them again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/image.hpp"

namespace qu4rn {

// The rectangle that holds every monitor, in the monitors' logical coordinates.
struct LayoutBounds {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const LayoutBounds&) const = default;
};

// The bounding rectangle of layout; throws CaptureError when layout is empty.
LayoutBounds layout_bounds(std::span<const Monitor> layout);

// Copies monitor's part of desktop, an image of the whole layout at one scale (the image's size
// over the layout's), into image. Throws CaptureError when desktop does not fit the layout.
void crop_monitor(const RgbaImage& desktop, const LayoutBounds& bounds, const Monitor& monitor,
                  RgbaImage& image);

// Decodes the PNG file at path into 8-bit RGBA. Throws CaptureError.
void read_png_file(const std::filesystem::path& path, RgbaImage& image);

// The local path named by a "file://" URI (percent-escapes decoded), or nothing for any other.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// Removes a file that a service wrote for us when the owner goes, whatever happened meanwhile.
class ServiceFile {
 public:
  explicit ServiceFile(std::filesystem::path path) : path_(std::move(path)) {}
  ServiceFile(const ServiceFile&) = delete;
  ServiceFile& operator=(const ServiceFile&) = delete;
  ~ServiceFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private directory for a service to write into, removed with its contents when the owner
// goes. Made under $XDG_RUNTIME_DIR, or the temporary directory without one.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qu4rn
