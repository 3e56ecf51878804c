// Tagging through exiftool: no shell, empty input, output read and dropped, exit status checked,
// a time limit on its whole life.
#include "screenshot/tagging.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include "core/child_process.hpp"
#include "core/failure.hpp"

namespace qu4rn {
namespace {

// The first line of the error output is all a report shows; the rest is read and dropped.
constexpr std::size_t kKeptErrorBytes = 4096;

struct Ending {
  int status = 0;
  std::string first_error_line;
};

timespec timespec_of(std::chrono::steady_clock::duration span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Reads both pipes while exiftool runs, so that a child filling one of them never blocks, and
// collects it once it has ended, whether its pipes are still open or not. Nothing when the
// deadline passes first. With slices, exiftool is stopped for every rest.
std::optional<Ending> run_to_end(ChildProcess& exiftool,
                                 std::chrono::steady_clock::time_point deadline,
                                 WorkSlices* slices) {
  UniqueFd& err = exiftool.stderr_pipe();
  UniqueFd* const pipes[] = {&exiftool.stdout_pipe(), &err};
  const int ended_fd = exiftool.ended_fd(kExiftoolFailed);
  Ending ending;
  bool line_complete = false;
  bool ended = false;
  char buffer[8192];
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero() && !ended) return std::nullopt;
    pollfd fds[3];
    UniqueFd* owners[3];
    nfds_t count = 0;
    for (UniqueFd* pipe : pipes) {
      if (!*pipe) continue;
      owners[count] = pipe;
      fds[count++] = {.fd = pipe->get(), .events = POLLIN, .revents = 0};
    }
    if (!ended) {
      owners[count] = nullptr;
      fds[count++] = {.fd = ended_fd, .events = POLLIN, .revents = 0};
    }
    if (count == 0) break;
    // Once it has ended, only what its pipes hold already is read: a child of its own may keep
    // them open.
    const bool in_turns = slices != nullptr && !ended;
    if (in_turns) left = std::min(left, std::max(slices->left(), left.zero()));
    const timespec timeout = timespec_of(ended ? left.zero() : left);
    const int ready = ::ppoll(fds, count, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_os(kExiftoolFailed, errno);
    }
    if (ready == 0 && ended) break;
    if (ready == 0 && in_turns && slices->left() <= left.zero()) {
      // Nothing here can throw, so the child is never left stopped.
      exiftool.signal(SIGSTOP);
      slices->rest();
      exiftool.signal(SIGCONT);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == nullptr) {
        ended = true;
        continue;
      }
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        owners[i]->reset();
        continue;
      }
      if (owners[i] == &err && !line_complete) {
        const std::string_view text(buffer, static_cast<std::size_t>(got));
        const std::size_t end = text.find('\n');
        line_complete = end != std::string_view::npos;
        ending.first_error_line.append(
            text.substr(0, std::min(end, kKeptErrorBytes - ending.first_error_line.size())));
        if (ending.first_error_line.size() >= kKeptErrorBytes) line_complete = true;
      }
    }
  }
  // The end descriptor polled readable: the child is there to collect.
  const std::optional<int> status = exiftool.try_wait(kExiftoolFailed);
  if (!status) return std::nullopt;
  ending.status = *status;
  return ending;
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
                                      std::chrono::seconds time_limit, WorkSlices* slices) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  ChildProcess exiftool = ChildProcess::spawn(
      kExiftoolFailed, exiftool_arguments(path, tag_config, game, capture_time, new_guid()),
      {.set_env = {}, .in = Stdin::null, .out = Stdio::pipe, .err = Stdio::pipe});
  const std::string words = std::string(kTagFailed).append(" ").append(path);
  const std::optional<Ending> ending = run_to_end(exiftool, deadline, slices);
  if (!ending) {
    // A hung exiftool would hold every later press; the owner kills and reaps it as it goes.
    Failure late(words,
                 "exiftool did not finish within " + std::to_string(time_limit.count()) + " s");
    report(late);
    return late;
  }
  if (WIFEXITED(ending->status) && WEXITSTATUS(ending->status) == 0) return std::nullopt;
  std::string description = describe_status(ending->status);
  if (!ending->first_error_line.empty()) description.append(": ").append(ending->first_error_line);
  Failure failed(words, description);
  report(failed);
  return failed;
}

}  // namespace qu4rn
