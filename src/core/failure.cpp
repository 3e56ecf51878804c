// Failure reports and the description of operating-system errors.
#include "core/failure.hpp"

#include <cerrno>
#include <cstring>

#include "core/console.hpp"

namespace qu4rn {
namespace {

// Turns an errno into a Failure to throw, and a Failure or a pair of texts into one line on
// standard error. fail_os gets its description from describe_os_error, which joins the system's
// text, the number and the kind that error_kind picks, then throws it with the caller's words. A
// handler passes the caught Failure to report, which builds the line and writes it through
// write_line.
std::string_view error_kind(int error) {
  switch (error) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EPIPE:
      return "BrokenPipe";
    // On Linux EWOULDBLOCK is this same number, so a case of its own would not compile.
    case EAGAIN:
      return "WouldBlock";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case ENOMEM:
      return "OutOfMemory";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ELOOP:
      return "FilesystemLoop";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case ENOEXEC:
      return "ExecFormatError";
    case EMFILE:
    case ENFILE:
      return "TooManyOpenFiles";
    case EFBIG:
      return "FileTooLarge";
    case EIO:
      return "Io";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    default:
      return "Uncategorized";
  }
}

}  // namespace

// what() gives both parts joined; the members are copies, so the views need not outlive the call.
Failure::Failure(std::string_view words, std::string_view description)
    : std::runtime_error(std::string(words).append(": ").append(description)),
      words_(words),
      description_(description) {}

std::string describe_os_error(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  // Copied before returning, since text may point into buffer. ENOSPC ends as "No space left on
  // device (os error 28, StorageFull)".
  std::string description(text);
  description.append(" (os error ").append(std::to_string(error)).append(", ");
  description.append(error_kind(error)).append(")");
  return description;
}

void fail_os(std::string_view words, int error) { throw Failure(words, describe_os_error(error)); }

void report(std::string_view words, std::string_view description) noexcept {
  try {
    std::string line;
    // The 3 is for the colon, the space and the newline.
    line.reserve(words.size() + description.size() + 3);
    line.append(words).append(": ").append(description).push_back('\n');
    // The result is dropped: a failed standard error leaves nowhere to report to.
    write_line(STDERR_FILENO, line);
  } catch (...) {
    // Out of memory while reporting: nothing better is left to do.
  }
}

void report(const Failure& failure) noexcept { report(failure.words(), failure.description()); }

}  // namespace qu4rn
