// Progress lines on standard output.
#include "core/console.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/failure.hpp"

namespace qu4rn {

void guard_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() returns the lowest free number, which is fd itself.
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
}

int write_line(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno == EBADF ? 0 : errno;
    }
    // A short write happens only on a full disk or a signal; the rest follows at once.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void say(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  if (const int error = write_line(STDOUT_FILENO, text); error != 0) {
    fail_os(kStdoutWriteFailed, error);
  }
}

}  // namespace qu4rn
