// Screenshot files: written unnamed, named when complete; exclusive creation where unnamed files
// are not supported, removed again when the write fails.
#include "screenshot/screenshot_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

// The folder that a path of the sequence lies in: the unnamed file must be made on the same
// filesystem as its name. name may hold a '/' of its own.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Errors with which a kernel or filesystem refuses unnamed files, as opposed to refusing the
// folder itself.
bool refuses_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

[[noreturn]] void fail_no_free_name(std::string_view words, std::string_view dir,
                                    std::string_view name, std::int64_t capture_time) {
  throw Failure(words, "no free file name from " +
                           screenshot_file_path(dir, name, capture_time, 1) + " to " +
                           screenshot_file_path(dir, name, capture_time, kMaxScreenshotNames));
}

}  // namespace

std::string screenshot_file_path(std::string_view dir, std::string_view name,
                                 std::int64_t capture_time, unsigned attempt) {
  std::string path;
  path.reserve(dir.size() + name.size() + 32);
  path.append(dir).append("/").append(name).append("-").append(std::to_string(capture_time));
  if (attempt > 1) path.append("-").append(std::to_string(attempt));
  path.append(".png");
  return path;
}

void create_screenshot_directory(std::string_view words, const std::string& dir) {
  if (dir.empty()) return;
  std::error_code error;
  // New directories get 0777 less the umask, like mkdir -p.
  std::filesystem::create_directories(dir, error);
  if (!error) return;
  // mkdir sees a dangling symbolic link as a name that exists: "File exists" would hide that the
  // folder it points to is missing.
  for (std::filesystem::path path = dir; !path.empty(); path = path.parent_path()) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored) && !std::filesystem::exists(path, ignored)) {
      throw Failure(words, path.string() + " is a symbolic link to " +
                               std::filesystem::read_symlink(path, ignored).string() +
                               ", which does not exist");
    }
    if (path == path.parent_path()) break;
  }
  fail_os(words, error.value());
}

ScreenshotFile::ScreenshotFile(std::string dir, std::string name, std::int64_t capture_time,
                               std::string path, UniqueFd fd) noexcept
    : dir_(std::move(dir)),
      name_(std::move(name)),
      capture_time_(capture_time),
      path_(std::move(path)),
      fd_(std::move(fd)) {}

ScreenshotFile ScreenshotFile::create(std::string_view words, std::string_view dir,
                                      std::string_view name, std::int64_t capture_time) {
  const std::string folder = folder_of(screenshot_file_path(dir, name, capture_time, 1));
  // Unnamed: a process killed while writing leaves nothing that looks like a screenshot.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (unnamed >= 0) {
    return ScreenshotFile(std::string(dir), std::string(name), capture_time, {}, UniqueFd(unnamed));
  }
  if (!refuses_unnamed_files(errno)) fail_os(words, errno);
  for (unsigned attempt = 1; attempt <= kMaxScreenshotNames; ++attempt) {
    std::string path = screenshot_file_path(dir, name, capture_time, attempt);
    // O_EXCL: an existing file, or a symlink of that name, is never opened or overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return ScreenshotFile(std::string(dir), std::string(name), capture_time, std::move(path),
                            UniqueFd(fd));
    }
    if (errno != EEXIST) fail_os(words, errno);
  }
  fail_no_free_name(words, dir, name, capture_time);
}

ScreenshotFile::ScreenshotFile(ScreenshotFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      capture_time_(other.capture_time_),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      kept_(std::exchange(other.kept_, true)) {}

ScreenshotFile::~ScreenshotFile() {
  if (kept_) return;
  fd_.reset();
  // An unnamed file is gone with its descriptor; a named one would look like a real screenshot.
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ScreenshotFile::link_first_free_name(std::string_view words) {
  // Through /proc: linking an unnamed file by its descriptor alone (AT_EMPTY_PATH) needs a
  // capability that ordinary users lack.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (unsigned attempt = 1; attempt <= kMaxScreenshotNames; ++attempt) {
    std::string path = screenshot_file_path(dir_, name_, capture_time_, attempt);
    // linkat never replaces an existing name, a symlink included.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      path_ = std::move(path);
      return;
    }
    if (errno != EEXIST) fail_os(words, errno);
  }
  fail_no_free_name(words, dir_, name_, capture_time_);
}

const std::string& ScreenshotFile::keep(std::string_view words) {
  if (path_.empty()) link_first_free_name(words);
  // From here the destructor removes the name should the close fail.
  if (fd_.close_checked() != 0) fail_os(words, errno);
  kept_ = true;
  return path_;
}

}  // namespace qu4rn
