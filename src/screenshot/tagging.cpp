// Tagging through exiftool: no shell, empty input, output read and dropped, exit status checked,
// a time limit.
#include "screenshot/tagging.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/child_process.hpp"
#include "core/failure.hpp"

namespace qu4rn {
namespace {

// The first line of the error output is all a report shows; the rest is read and dropped.
constexpr std::size_t kKeptErrorBytes = 4096;

// Reads both pipes to their end together, so that a child filling one of them never blocks.
// Returns nothing when the deadline passes first.
std::optional<std::string> drain(UniqueFd& out, UniqueFd& err,
                                 std::chrono::steady_clock::time_point deadline) {
  std::string first_error_line;
  bool line_complete = false;
  char buffer[8192];
  while (out || err) {
    pollfd fds[2];
    nfds_t count = 0;
    for (UniqueFd* fd : {&out, &err}) {
      if (*fd) fds[count++] = {.fd = fd->get(), .events = POLLIN, .revents = 0};
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int ready =
        ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Closed, the pipes end the child's writes instead of leaving it blocked on them.
      out.reset();
      err.reset();
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      UniqueFd& fd = fds[i].fd == out.get() ? out : err;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      if (&fd == &err && !line_complete) {
        const std::string_view text(buffer, static_cast<std::size_t>(got));
        const std::size_t end = text.find('\n');
        line_complete = end != std::string_view::npos;
        first_error_line.append(
            text.substr(0, std::min(end, kKeptErrorBytes - first_error_line.size())));
        if (first_error_line.size() >= kKeptErrorBytes) line_complete = true;
      }
    }
  }
  return first_error_line;
}

std::string describe_status(int status) {
  if (WIFEXITED(status))
    return "exiftool exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "exiftool was ended by signal " + std::to_string(WTERMSIG(status));
  return "exiftool ended with wait status " + std::to_string(status);
}

}  // namespace

std::string new_guid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[UUID_STR_LEN];
  uuid_unparse_upper(uuid, text);
  return text;
}

std::vector<std::string> exiftool_arguments(const std::string& path, const std::string& tag_config,
                                            const GamesConfig& game, std::int64_t capture_time,
                                            const std::string& guid) {
  // A file argument beginning with "-" would be read as an option; "./" names the same file.
  const std::string file = path.starts_with('-') ? "./" + path : path;
  return {"exiftool",
          "-config",
          tag_config,
          "-GUID=" + guid,
          "-GameID=" + game.quarn_id,
          "-GameName=" + game.name,
          "-ScreenshotTimestamp=" + std::to_string(capture_time),
          "-overwrite_original",
          file};
}

std::optional<Failure> tag_screenshot(const std::string& path, const std::string& tag_config,
                                      const GamesConfig& game, std::int64_t capture_time,
                                      std::chrono::seconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  ChildProcess exiftool = ChildProcess::spawn(
      kExiftoolFailed, exiftool_arguments(path, tag_config, game, capture_time, new_guid()),
      {.set_env = {}, .in = Stdin::null, .out = Stdio::pipe, .err = Stdio::pipe});
  const std::string words = std::string(kTagFailed).append(" ").append(path);
  const std::optional<std::string> first_error_line =
      drain(exiftool.stdout_pipe(), exiftool.stderr_pipe(), deadline);
  if (!first_error_line) {
    // A hung exiftool would hold every later press; the owner kills and reaps it as it goes.
    Failure late(words,
                 "exiftool did not finish within " + std::to_string(time_limit.count()) + " s");
    report(late);
    return late;
  }
  const int status = exiftool.wait(kExiftoolFailed);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string description = describe_status(status);
  if (!first_error_line->empty()) description.append(": ").append(*first_error_line);
  Failure failed(words, description);
  report(failed);
  return failed;
}

}  // namespace qu4rn
