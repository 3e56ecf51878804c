// Screenshot files: the directory, the name sequence, and a name given only to a complete file,
// so that nothing is overwritten and no half-written file ever carries a screenshot's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace qu4rn {

// How many names of the sequence are tried before a file is given up.
inline constexpr unsigned kMaxScreenshotNames = 1000;

// "{dir}/{name}-{time}.png" for attempt 1, "{dir}/{name}-{time}-{attempt}.png" after it. Nothing
// is escaped or trimmed.
std::string screenshot_file_path(std::string_view dir, std::string_view name,
                                 std::int64_t capture_time, unsigned attempt);

// Creates dir and its missing parents (0777 less the umask); nothing to do for an empty path.
// Throws Failure(words, os error).
void create_screenshot_directory(std::string_view words, const std::string& dir);

// A new file that this pass writes. It is unnamed (O_TMPFILE) until keep() links it under the
// first free name of the sequence; where the filesystem has no unnamed files, it is created under
// that name at once and removed again unless keep() is called.
class ScreenshotFile {
 public:
  // 0666 less the umask; an existing file is never opened. Throws Failure(words, os error).
  static ScreenshotFile create(std::string_view words, std::string_view dir, std::string_view name,
                               std::int64_t capture_time);

  ScreenshotFile(ScreenshotFile&& other) noexcept;
  ScreenshotFile& operator=(ScreenshotFile&&) = delete;
  ScreenshotFile(const ScreenshotFile&) = delete;
  ScreenshotFile& operator=(const ScreenshotFile&) = delete;
  ~ScreenshotFile();

  int fd() const noexcept { return fd_.get(); }
  // The file's name; empty for an unnamed file until keep().
  const std::string& path() const noexcept { return path_; }
  // The file is complete: gives it its name, taking the first free one of the sequence, and
  // closes it. Throws Failure(words, ...) and leaves nothing behind when that fails.
  const std::string& keep(std::string_view words);

 private:
  ScreenshotFile(std::string dir, std::string name, std::int64_t capture_time, std::string path,
                 UniqueFd fd) noexcept;
  void link_first_free_name(std::string_view words);

  std::string dir_;
  std::string name_;
  std::int64_t capture_time_;
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace qu4rn
