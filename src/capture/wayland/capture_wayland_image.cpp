// Reading, cropping and removing the image files of screenshot services.
#include "capture/wayland/capture_wayland_image.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/failure.hpp"
#include "core/png_reader.hpp"
#include "core/unique_fd.hpp"

namespace qu4rn {
namespace {

// Turns the image files of screenshot services into monitor pixels and clears up afterwards. A
// file URI becomes a path, the PNG at a path is decoded into an image, and crop_monitor cuts one
// monitor out of a whole-desktop image, placed by the bounds that layout_bounds computes. What
// goes wrong on the way to the pixels is thrown as CaptureError. ServiceFile deletes its file on
// destruction only if read_png recorded its identity and the path still leads to it; ScratchDir
// removes its whole folder.
std::string describe_rect(std::int64_t width, std::int64_t height, std::int64_t x, std::int64_t y) {
  std::ostringstream text;
  text << width << 'x' << height << (x < 0 ? "" : "+") << x << (y < 0 ? "" : "+") << y;
  return text.str();
}

// Scales a logical offset into the desktop image, rounding to the nearest pixel.
std::int64_t scale(std::int64_t offset, std::int64_t pixels, std::int64_t logical) {
  // Adding half the divisor rounds only for offsets of zero or more, which crop_monitor checks
  // first, along with a nonzero logical size. Offset 5 at 150 pixels per 100 logical gives (750 +
  // 50) / 100 = 8.
  return (offset * pixels + logical / 2) / logical;
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

// The bounds may start below zero: 1920x1080 at 0,0 beside 2560x1440 at -2560,0 gives x -2560, y
// 0, width 4480 and height 1440.
LayoutBounds layout_bounds(std::span<const Monitor> layout) {
  if (layout.empty()) throw CaptureError("no monitors to place the screenshot in");
  std::int64_t left = std::numeric_limits<std::int64_t>::max();
  std::int64_t top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min();
  std::int64_t bottom = right;
  for (const Monitor& monitor : layout) {
    left = std::min<std::int64_t>(left, monitor.x);
    top = std::min<std::int64_t>(top, monitor.y);
    // Widened before adding: in 32 bits, x -2560 plus an unsigned width of 1920 would wrap to
    // 4294966656 instead of -640.
    right = std::max<std::int64_t>(right, std::int64_t{monitor.x} + monitor.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{monitor.y} + monitor.height);
  }
  return {left, top, right - left, bottom - top};
}

void crop_monitor(const RgbaImage& desktop, const LayoutBounds& bounds, const Monitor& monitor,
                  RgbaImage& image) {
  const std::int64_t width = desktop.width;
  const std::int64_t height = desktop.height;
  // One scale for both axes, give or take a pixel of rounding at each edge.
  const bool fits =
      bounds.width > 0 && bounds.height > 0 && width > 0 && height > 0 &&
      std::abs(width * bounds.height - height * bounds.width) <= bounds.width + bounds.height;
  const std::int64_t left = monitor.x - bounds.x;
  const std::int64_t top = monitor.y - bounds.y;
  const std::int64_t right = left + monitor.width;
  const std::int64_t bottom = top + monitor.height;
  // The scales are compared by cross-multiplying, without fractions. For a 4480x1440 layout, an
  // image of 6721x2160 is off by 1440, within the 5920 allowed; 6725x2160 is off by 7200 and
  // refused. The remaining tests keep the scaled edges inside the desktop image, so the row copies
  // below need no checks.
  if (!fits || left < 0 || top < 0 || right > bounds.width || bottom > bounds.height ||
      monitor.width == 0 || monitor.height == 0) {
    throw CaptureError("the desktop image of " + std::to_string(width) + 'x' +
                       std::to_string(height) + " does not fit monitor " + monitor.name + " at " +
                       describe_rect(monitor.width, monitor.height, monitor.x, monitor.y) +
                       " in a layout of " +
                       describe_rect(bounds.width, bounds.height, bounds.x, bounds.y));
  }
  // Edges are scaled, not sizes, so neighbouring monitors meet without a gap or an overlap: at 1.5
  // pixels per unit, a shared edge at 2560 becomes 3840 for both.
  const auto x0 = static_cast<std::size_t>(scale(left, width, bounds.width));
  const auto y0 = static_cast<std::size_t>(scale(top, height, bounds.height));
  const auto x1 = static_cast<std::size_t>(scale(right, width, bounds.width));
  const auto y1 = static_cast<std::size_t>(scale(bottom, height, bounds.height));
  image.width = static_cast<std::uint32_t>(x1 - x0);
  image.height = static_cast<std::uint32_t>(y1 - y0);
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  image.pixels.resize(row_bytes * image.height);
  const std::size_t desktop_row = std::size_t{desktop.width} * 4;
  for (std::size_t row = 0; row < image.height; ++row) {
    std::memcpy(image.pixels.data() + row * row_bytes,
                desktop.pixels.data() + (y0 + row) * desktop_row + x0 * 4, row_bytes);
  }
}

namespace {

// Decodes the PNG open at fd, named path in reports, into image.
void decode_png(int fd, const std::filesystem::path& path, RgbaImage& image) {
  try {
    // A decoder error is rethrown as CaptureError, the type on which callers move to another way
    // of capturing.
    read_png(fd, image);
  } catch (const std::runtime_error& error) {
    throw CaptureError("cannot read the screenshot " + path.string() + ": " + error.what());
  }
}

[[noreturn]] void cannot_open(const std::filesystem::path& path, int error) {
  throw CaptureError("cannot open the screenshot " + path.string() + ": " +
                     describe_os_error(error));
}

// Whether path's folder is folder or lies below it, once links and ".." are resolved.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that cannot be resolved counts as outside, so the file is kept.
  const std::filesystem::path inner = std::filesystem::weakly_canonical(path.parent_path(), error);
  if (error) return false;
  const std::filesystem::path outer = std::filesystem::canonical(folder, error);
  if (error) return false;
  // Compares whole path components, so /tmp/shots-old does not lie in /tmp/shots, as a comparison
  // of text prefixes would have it.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

void read_png_file(const std::filesystem::path& path, RgbaImage& image) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) cannot_open(path, errno);
  decode_png(file.get(), path, image);
}

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // An empty host or "localhost" is this machine; a path always starts with '/'.
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  // Refuses other hosts too, and names that merely begin with localhost, because what follows the
  // host must be the path's slash.
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only a bare query or fragment mark is refused; an escaped one, such as %3F, is decoded into
    // the file name.
    if (rest[i] == '?' || rest[i] == '#') return std::nullopt;
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must exist before they are read; a URI ending in "%4" is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = hex_value(rest[i + 1]);
    const int low = hex_value(rest[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // %41 gives 4 * 16 + 1 = 65, the letter A.
    const char decoded = static_cast<char>(high * 16 + low);
    // A zero byte would end the path early once it is passed on as a C string.
    if (decoded == '\0') return std::nullopt;
    path.push_back(decoded);
    i += 2;
  }
  return std::filesystem::path(path);
}

ServiceFile::ServiceFile(std::filesystem::path path, std::vector<std::filesystem::path> folders,
                         std::chrono::system_clock::time_point asked)
    : path_(std::move(path)), folders_(std::move(folders)), asked_(asked) {}

// Decoding and fstat use the same descriptor, so the recorded identity belongs to the file that
// was read, even if the path is replaced meanwhile. A file that fails to decode gets no identity
// and is therefore left in place.
void ServiceFile::read_png(RgbaImage& image) {
  const UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) cannot_open(path_, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) cannot_open(path_, errno);
  decode_png(file.get(), path_, image);
  // Written after the service was asked, give or take a coarse file-system clock.
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  // For a request at 12:00:05, a file written at 12:00:04.2 counts as the service's answer, and
  // one from 12:00:03 does not. A file that fails these tests still gives its pixels but is not
  // removed.
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
      written >= asked_ - std::chrono::seconds(1)) {
    read_ = Identity{status.st_dev, status.st_ino};
  }
}

bool ServiceFile::ours_to_remove() const {
  if (!read_) return false;
  if (std::none_of(folders_.begin(), folders_.end(),
                   [&](const auto& folder) { return lies_in(path_, folder); })) {
    return false;
  }
  // Still the file that was read, and no link to one.
  struct stat status {};
  // lstat does not follow a final link, so a link put in the file's place fails the regular-file
  // test. Device and inode are compared together because inode numbers repeat across file systems.
  return ::lstat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_dev == read_->device && status.st_ino == read_->inode;
}

ServiceFile::~ServiceFile() {
  if (ours_to_remove()) ::unlink(path_.c_str());
}

ScratchDir::ScratchDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative XDG_RUNTIME_DIR falls back to the system's temporary folder.
  std::filesystem::path parent = runtime != nullptr && runtime[0] == '/'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "qu4rn-screenshot-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so pattern must be a modifiable string and holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw CaptureError("cannot make a folder for the screenshot in " + parent.string() + ": " +
                       describe_os_error(errno));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error code overload is used because an exception leaving a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qu4rn
