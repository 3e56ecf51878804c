// Progress lines on standard output, each passed on whole with a single write.
#pragma once

#include <unistd.h>

#include <string_view>

namespace qu4rn {

inline constexpr std::string_view kStdoutWriteFailed = "Failed to write to standard output";

// Points a closed standard descriptor at /dev/null, so that no file, pipe or socket the
// program opens later takes its number and receives progress lines. Call before opening anything.
void guard_standard_streams() noexcept;

// Writes text, which ends in a newline, with one write() so that lines of two threads never mix.
// Returns 0 or the errno of the failed write; a closed descriptor (EBADF) counts as success.
int write_line(int fd, std::string_view text) noexcept;

// Prints line and a newline on standard output. The first line that cannot be written (a reader
// that has gone, a full disk) is reported once on standard error as kStdoutWriteFailed; that line
// and all later ones are dropped, as for a closed standard output, and the caller goes on.
void say(std::string_view line) noexcept;

}  // namespace qu4rn
