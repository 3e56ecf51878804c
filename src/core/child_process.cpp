// Child programs started with posix_spawnp.
#include "core/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "core/failure.hpp"

// Starts programs and makes sure their pids are collected. spawn sets up signals, pipes and
// environment, and returns a ChildProcess that owns the pid until wait or try_wait collects it, or
// release hands it on, as ChildReaper::adopt does. An owner destroyed before that kills the child
// and puts its pid on the shared abandoned list, guarded by a mutex. Later spawns and reaps clear
// that list without blocking. A pid of -1 marks an object that owns no child.
extern char** environ;

namespace qu4rn {
namespace {

// Children killed when their owner went, reaped later without waiting. Either thread may add.
std::mutex abandoned_mutex;
// Read and changed only with abandoned_mutex held.
std::vector<pid_t> abandoned;

// Whether pid has been collected (or was never ours to collect).
bool reaped(pid_t pid) noexcept {
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  // A result of 0 means the child still runs. ECHILD counts as collected, since keeping such a pid
  // on a list would gain nothing.
  return result == pid || (result < 0 && errno == ECHILD);
}

void abandon(pid_t pid) noexcept {
  // A child that has already ended is collected here and needs no place on the list.
  if (reaped(pid)) return;
  try {
    const std::lock_guard lock(abandoned_mutex);
    abandoned.push_back(pid);
  } catch (...) {
    // Out of memory: this one stays a zombie until the program ends.
  }
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Inherited entries named in set_env are left out and the new ones appended, so a name does not
// appear with both values.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : options.set_env) {
      // The '=' must follow the name directly: setting LANG drops LANG=C but keeps LANGUAGE=en.
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  return env;
}

// The pointers refer to the strings' own buffers, so texts must outlive them and stay unchanged.
// The closing null marks the end of the list, as exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void reap_abandoned_children() noexcept {
  const std::lock_guard lock(abandoned_mutex);
  std::erase_if(abandoned, reaped);
}

ChildProcess ChildProcess::spawn(std::string_view words, const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
  // Without this check args[0] below would not exist.
  if (argv.empty()) fail_os(words, EINVAL);
  reap_abandoned_children();
  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec; the child gets SIGPIPE at its default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  // The child starts with no signal blocked, whatever the calling thread has blocked.
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  // The default set and the mask take effect only with these flags.
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  FileActions actions;
  UniqueFd out_read, err_read, out_write, err_write;
  auto make_pipe = [&](UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec keeps a program started meanwhile by another thread from inheriting the pipe.
    // The copy that dup2 makes in the child does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) fail_os(words, errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  };
  auto route = [&](Stdio mode, int target, int open_flags, const UniqueFd& write_end) {
    // Stdio::inherit adds no action, so the child keeps this program's descriptor.
    if (mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions.actions, target, "/dev/null", open_flags, 0);
    } else if (mode == Stdio::pipe) {
      // This records the descriptor's number, so write_end must stay open until posix_spawnp has
      // run.
      posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), target);
    }
  };
  if (options.out == Stdio::pipe) make_pipe(out_read, out_write);
  if (options.err == Stdio::pipe) make_pipe(err_read, err_write);
  if (options.in == Stdin::null) {
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order they were added: the pipes must be put in place before the
  // closing of descriptors from 3 up, which takes the original pipe ends away in the child.
  route(options.out, STDOUT_FILENO, O_WRONLY, out_write);
  route(options.err, STDERR_FILENO, O_WRONLY, err_write);
  // Whatever a library opened without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  // posix_spawnp wants pointers to char that is not const, so it gets copies of the arguments.
  std::vector<std::string> args(argv);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> arg_pointers = pointers_to(args);
  std::vector<char*> env_pointers = pointers_to(env);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0].c_str(), &actions.actions, &attr.attr,
                                 arg_pointers.data(), env_pointers.data());
  // The error comes back as the return value, not in errno.
  if (error != 0) fail_os(words, error);
  ChildProcess child(pid);
  // Only the read ends are handed over. A write end left open in this program would keep a reader
  // from ever seeing the end of the output.
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  return child;
}

// The source is left with pid -1, so its destructor does not kill the child that has moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      ended_(std::move(other.ended_)) {}

ChildProcess::~ChildProcess() {
  out_.reset();
  err_.reset();
  ended_.reset();
  // Nothing is left to kill after wait, try_wait or release. The check also matters to kill
  // itself, which takes 0 and negative numbers as groups of processes.
  if (pid_ <= 0) return;
  // Nobody wants this child any more; waiting for it here could hold the thread for ever.
  ::kill(pid_, SIGKILL);
  abandon(pid_);
}

// Call it while the object still owns its child. Piped output should be read before or during the
// wait: a child that fills a pipe nobody reads blocks and does not end.
int ChildProcess::wait(std::string_view words) {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail_os(words, errno);
  }
  // Once collected, the pid may be given to another process, so the destructor must not signal it.
  pid_ = -1;
  ended_.reset();
  return status;
}

// Opened on the first call and reused afterwards. The descriptor stays owned by this object, and
// wait, a successful try_wait and release all drop it, so it must not be polled after them.
int ChildProcess::ended_fd(std::string_view words) {
  if (!ended_) {
    // Not reaped yet, so the pid is still this child's. Close-on-exec by nature. Through
    // syscall(): glibc 2.36 declares pidfd_open without C linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) fail_os(words, errno);
    ended_.reset(fd);
  }
  return ended_.get();
}

std::optional<int> ChildProcess::try_wait(std::string_view words) {
  int status = 0;
  pid_t result = -1;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) fail_os(words, errno);
  // The child still runs; the pid stays owned and the call can be repeated.
  if (result == 0) return std::nullopt;
  pid_ = -1;
  ended_.reset();
  return status;
}

void ChildProcess::signal(int sig) const noexcept {
  if (pid_ > 0) ::kill(pid_, sig);
}

// The pipes are not given up with the pid; they stay with this object.
pid_t ChildProcess::release() noexcept {
  ended_.reset();
  return std::exchange(pid_, -1);
}

void ChildReaper::adopt(ChildProcess&& child) {
  // Room is made before release, so a failed allocation leaves the child with its owner and the
  // pid is not lost.
  pids_.reserve(pids_.size() + 1);
  pids_.push_back(child.release());
}

void ChildReaper::reap() noexcept {
  // Testing a pid also collects it, so every pid removed here is one with nothing left to wait
  // for.
  std::erase_if(pids_, reaped);
  reap_abandoned_children();
}

bool ChildReaper::signal(pid_t pid, int signal) noexcept {
  // A pid leaves the list when it is reaped, so one found here still names our child. The check
  // for 0 and below keeps kill from addressing a group.
  if (pid <= 0 || std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) return false;
  return ::kill(pid, signal) == 0;
}

}  // namespace qu4rn
