// Progress lines on standard output.
#include "core/console.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/failure.hpp"

namespace qu4rn {
namespace {

std::atomic<bool> stdout_failed{false};

// From now on lines, and whatever children write there, go where nobody reads, as for a closed
// stream: a reader that has gone does not come back to this descriptor.
void drop_standard_output() noexcept {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

}  // namespace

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

void say(std::string_view line) noexcept {
  if (stdout_failed.load(std::memory_order_relaxed)) return;
  std::string text;
  try {
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
  } catch (...) {
    // Out of memory for one progress line: the line is lost, the work goes on.
    return;
  }
  const int error = write_line(STDOUT_FILENO, text);
  if (error == 0) return;
  // Both threads may fail at once; the failure is told once.
  if (stdout_failed.exchange(true)) return;
  try {
    report(kStdoutWriteFailed, describe_os_error(error));
  } catch (...) {
    // Out of memory for the report: the lines are dropped all the same.
  }
  drop_standard_output();
}

}  // namespace qu4rn
