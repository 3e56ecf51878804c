// Images that screenshot services leave in files: reading them, finding one monitor in them, and
// removing them again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A file that a service says it wrote for us (the portal's picture). It is removed when the
// owner goes only if it was read as a PNG, is a regular file of this user that was written
// after the service was asked, and lies in or below one of the folders where the service
// writes: an answer that names any other file leaves that file alone.
class ServiceFile {
 public:
  ServiceFile(std::filesystem::path path, std::vector<std::filesystem::path> folders,
              std::chrono::system_clock::time_point asked);
  ServiceFile(const ServiceFile&) = delete;
  ServiceFile& operator=(const ServiceFile&) = delete;
  ~ServiceFile();
  const std::filesystem::path& path() const { return path_; }

  // Decodes the file into 8-bit RGBA. Throws CaptureError.
  void read_png(RgbaImage& image);

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  bool ours_to_remove() const;

  std::filesystem::path path_;
  std::vector<std::filesystem::path> folders_;
  std::chrono::system_clock::time_point asked_;
  // The file read as a PNG, once it was, if it was a regular file of this user.
  std::optional<Identity> read_;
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
