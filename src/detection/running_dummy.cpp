// Finding a dummy window left running by an earlier run, by its owner, environment and command
// line.
#include "detection/running_dummy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace qu4rn {
namespace {

// Command lines and environments are a few KiB; Linux allows each up to a quarter of the stack
// limit, far more than any dummy window has.
constexpr std::size_t kMaxProcFile = 1 << 20;

// The whole of a file under the process folder, up to kMaxProcFile; nothing when it cannot be
// read (the process is gone, or not ours to read).
std::optional<std::string> read_proc_file(int folder, const char* name) {
  const UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < kMaxProcFile) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

// The NUL-separated fields of a command line or an environment.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\0'), text.size());
    result.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return result;
}

// The first number after "\n{key}:\t" in a status file.
std::optional<long> status_number(std::string_view status, std::string_view key) {
  const std::string label = "\n" + std::string(key) + ":\t";
  const std::size_t at = status.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + label.size();
  long value = 0;
  bool digits = false;
  for (; pos < status.size() && status[pos] >= '0' && status[pos] <= '9'; ++pos) {
    value = value * 10 + (status[pos] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

// Ours to take over: this user's (its real and effective ids), and not our own child, which
// was told to end when its game ended.
bool is_left_by_an_earlier_run(int folder) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid()) return false;
  const std::optional<std::string> status = read_proc_file(folder, "status");
  if (!status) return false;
  const std::optional<long> uid = status_number(*status, "Uid");
  const std::optional<long> parent = status_number(*status, "PPid");
  return uid && *uid == static_cast<long>(::getuid()) && parent &&
         *parent != static_cast<long>(::getpid());
}

bool names_a_dummy(int folder, const std::vector<GamesConfig>& games) {
  const std::optional<std::string> command_line = read_proc_file(folder, "cmdline");
  if (!command_line) return false;
  for (const std::string_view argument : fields(*command_line)) {
    for (const GamesConfig& game : games) {
      if (!game.path_to_dummy.empty() && argument == game.path_to_dummy) return true;
    }
  }
  return false;
}

bool runs_in_prefix(int folder, std::string_view prefix) {
  const std::optional<std::string> environment = read_proc_file(folder, "environ");
  if (!environment) return false;
  const std::string wanted = "WINEPREFIX=" + std::string(prefix);
  const std::vector<std::string_view> variables = fields(*environment);
  return std::find(variables.begin(), variables.end(), wanted) != variables.end();
}

}  // namespace

void RunningDummy::terminate() const noexcept {
  // Through syscall(): glibc 2.36's wrapper is declared without C linkage for C++.
  ::syscall(SYS_pidfd_send_signal, folder_.get(), SIGTERM, nullptr, 0);
}

std::optional<RunningDummy> find_running_dummy(const std::filesystem::path& proc_root,
                                               const ProcessTable& table,
                                               const MainConfig& config) {
  const UniqueFd root(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  for (const auto& [id, entry] : table.entries()) {
    if (entry.process != id) continue;
    // Every file is read through the folder, which stays bound to the process it was opened
    // for: what is checked and what is signalled are one process.
    UniqueFd folder(
        ::openat(root.get(), std::to_string(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || !is_left_by_an_earlier_run(folder.get()) ||
        !names_a_dummy(folder.get(), config.games) ||
        !runs_in_prefix(folder.get(), config.companion.qu4rn_wineprefix)) {
      continue;
    }
    return RunningDummy(id, std::move(folder));
  }
  return std::nullopt;
}

}  // namespace qu4rn
