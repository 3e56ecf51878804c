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

// Prints line and a newline on standard output. A line that cannot be written is a failure of the
// calling thread: throws Failure(kStdoutWriteFailed, ...). A closed standard output drops it.
void say(std::string_view line);

}  // namespace qu4rn
