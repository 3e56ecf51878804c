// Screenshot files, created exclusively and removed again when their write fails.
#include "screenshot/screenshot_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/failure.hpp"

namespace qu4rn {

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
  if (error) fail_os(words, error.value());
}

ScreenshotFile ScreenshotFile::create(std::string_view words, std::string_view dir,
                                      std::string_view name, std::int64_t capture_time) {
  for (unsigned attempt = 1;; ++attempt) {
    std::string path = screenshot_file_path(dir, name, capture_time, attempt);
    // O_EXCL: an existing file, or a symlink of that name, is never opened or overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return ScreenshotFile(std::move(path), UniqueFd(fd));
    if (errno != EEXIST) fail_os(words, errno);
  }
}

ScreenshotFile::ScreenshotFile(ScreenshotFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      kept_(std::exchange(other.kept_, true)) {}

ScreenshotFile::~ScreenshotFile() {
  if (kept_) return;
  fd_.reset();
  // A half-written screenshot would look like a real one.
  ::unlink(path_.c_str());
}

void ScreenshotFile::keep(std::string_view words) {
  if (fd_.close_checked() != 0) fail_os(words, errno);
  kept_ = true;
}

}  // namespace qu4rn
