// Screenshot files: the directory, the name sequence and exclusive creation, so nothing is
// overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace qu4rn {

// "{dir}/{name}-{time}.png" for attempt 1, "{dir}/{name}-{time}-{attempt}.png" after it. Nothing
// is escaped or trimmed.
std::string screenshot_file_path(std::string_view dir, std::string_view name,
                                 std::int64_t capture_time, unsigned attempt);

// Creates dir and its missing parents (0777 less the umask); nothing to do for an empty path.
// Throws Failure(words, os error).
void create_screenshot_directory(std::string_view words, const std::string& dir);

// A new, empty file that this pass created, removed again unless keep() is called.
class ScreenshotFile {
 public:
  // Creates the first free name of the sequence (0666 less the umask), never opening an existing
  // one. Throws Failure(words, os error).
  static ScreenshotFile create(std::string_view words, std::string_view dir, std::string_view name,
                               std::int64_t capture_time);

  ScreenshotFile(ScreenshotFile&& other) noexcept;
  ScreenshotFile& operator=(ScreenshotFile&&) = delete;
  ScreenshotFile(const ScreenshotFile&) = delete;
  ScreenshotFile& operator=(const ScreenshotFile&) = delete;
  ~ScreenshotFile();

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  // Closes the file, which is complete; a failed close throws Failure(words, os error) and the
  // file is removed.
  void keep(std::string_view words);

 private:
  ScreenshotFile(std::string path, UniqueFd fd) noexcept
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool kept_ = false;
};

}  // namespace qu4rn
