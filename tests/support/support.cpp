// Test support.
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.hpp"

// Starts child processes, watches them through /proc, files and waitpid, and cleans up after them.
// Companion builds on the rest: it fills a ProcessLaunch for start_process, sends the output to
// files in a TempDir, and polls those files or the exit status through wait_until. A child can be
// collected once, so the classes that own one remember that it is gone and send it no more
// signals. Exit codes follow the shell: the status itself, or 128 plus the signal number.
extern char** environ;

namespace qu4rn::testing {

namespace {

// The result points into texts, which must outlive it and stay unchanged. The null at the end is
// the end mark that exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> environment_for(const ProcessLaunch& launch) {
  std::vector<std::string> env;
  // The '=' must follow the name directly: PATH matches "PATH=/bin" but not "PATHS=/bin".
  auto named = [](std::string_view entry, const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  // With only_env the loop starts at null, so nothing is inherited.
  for (char** entry = launch.only_env ? nullptr : environ; entry != nullptr && *entry != nullptr;
       ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    // Variables about to be set are dropped from the inherited ones too; otherwise the child would
    // get both the old and the new entry.
    for (const auto& [name, value] : launch.set_env) dropped = dropped || named(text, name);
    for (const auto& name : launch.unset_env) dropped = dropped || named(text, name);
    if (!dropped) env.emplace_back(text);
  }
  for (const auto& [name, value] : launch.set_env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

// The file actions run in the child in the order they are added here: first the redirections, then
// the closing of the remaining descriptors, then the change of directory. Closing earlier would
// take away the descriptors that the redirections copy from.
pid_t start_process(const ProcessLaunch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (launch.close_out) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else if (launch.out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.out, STDOUT_FILENO);
  }
  if (launch.err >= 0) posix_spawn_file_actions_adddup2(&actions, launch.err, STDERR_FILENO);
  // With extra_target 3 the closing below starts at 4, so the copy survives; without an extra
  // descriptor it starts at 3.
  if (launch.extra >= 0)
    posix_spawn_file_actions_adddup2(&actions, launch.extra, launch.extra_target);
  // Only what is passed on explicitly; the test process may hold X connections and files.
  posix_spawn_file_actions_addclosefrom_np(&actions,
                                           launch.extra >= 0 ? launch.extra_target + 1 : 3);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so a child would otherwise inherit whatever
  // the test process has set.
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // An attribute takes effect only when its flag is set, hence the third flag for the group below.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.group >= 0) {
    posix_spawnattr_setpgroup(&attr, launch.group);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // posix_spawnp wants pointers to non-const characters, so it gets them into local copies that
  // live until the call is over.
  std::vector<std::string> args(launch.argv);
  std::vector<std::string> env = environment_for(launch);
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = -1;
  // The error number is the return value; errno is not used.
  const int error = posix_spawnp(&pid, args.at(0).c_str(), &actions, &attr, arg_pointers.data(),
                                 env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ScopedProcess::kill_and_wait() {
  // After an explicit call the destructor comes through here again; the pid may by then belong to
  // another process.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait_status(pid_);
  pid_ = -1;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qu4rn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder when it is incremented, so the rights added here are in place
    // by then. Links are left out because the change would reach their target, perhaps outside
    // this directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  // The condition itself collects the child, so status is already filled when it holds; a second
  // waitpid is needed only after the kill.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string path_env() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string logs_in(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".log") continue;
    all += "== " + entry.path().filename().string() + "\n" + read_file(entry.path());
  }
  return all;
}

// Tries it on a scratch file instead of checking for root, so a user namespace without that user
// gives false as well.
bool can_give_files_away() {
  const TempDir dir;
  const std::filesystem::path probe = dir / "probe";
  write_file(probe, "");
  return ::chown(probe.c_str(), kOtherUser, kOtherUser) == 0;
}

// A file that cannot be opened gives an empty string, not an error. process_info relies on this
// for a pid that is gone, and the output polls for a file without text yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // A read interrupted by a signal matches neither branch and is tried again.
      data.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return data;
    }
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t found = 0;
  // The search moves on by one character, so overlapping finds count: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "PID (NAME) S PPID ...": the name may hold blanks and parentheses.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  // Also taken for the empty text of a process that is gone.
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return std::nullopt;
  }
  ProcessInfo process;
  process.pid = pid;
  // In "42 (a) b) S 7" open is 3 and close is 8: the name is "a) b", the state stands at 10 and
  // the parent starts at 12.
  process.name = stat.substr(open + 1, close - open - 1);
  process.state = stat[close + 2];
  process.parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return process;
}

long status_kb(pid_t pid, std::string_view field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The newline and the colon tie the match to a whole field name at the start of a line. atol
  // then skips the blanks and stops before the unit.
  std::string key = "\n";
  key.append(field).append(":");
  const std::size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string id = entry.path().filename().string();
    // Process folders have names made of digits alone; the other entries of /proc are skipped.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; it is then left out.
    if (auto process = process_info(static_cast<pid_t>(std::stoi(id)))) {
      found.push_back(std::move(*process));
    }
  }
  return found;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const ProcessInfo& process : list_processes()) {
    if (process.parent == parent) children.push_back(process.pid);
  }
  return children;
}

std::string describe(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const ProcessInfo& process : processes) {
    text += std::to_string(process.pid) + " (" + process.name + ") " + process.state + " parent " +
            std::to_string(process.parent) + "\n";
  }
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline at the end adds no empty line, but empty lines in between stay: "a\n\nb\n" gives
  // "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_without_listener(const std::string& out) {
  std::vector<std::string> lines = split_lines(out);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("Error : "); });
  return lines;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a timeout of zero.
    // A slow condition is not cut short and can carry the call past the timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// Points fd at a file until destroyed, then restores what it pointed at before.
class Redirect {
 public:
  // The saved copy gets a number of 3 or more, clear of the standard descriptors, and is closed on
  // exec so that programs started meanwhile do not hold it.
  Redirect(int fd, const std::filesystem::path& file)
      : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (saved_ < 0) throw std::runtime_error("dup failed");
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool redirected = target >= 0 && ::dup2(target, fd) >= 0;
    if (target >= 0) ::close(target);
    // The destructor does not run when the constructor throws, so the saved copy is closed here.
    if (!redirected) {
      ::close(saved_);
      throw std::runtime_error("cannot redirect to " + file.string());
    }
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

}  // namespace

CapturedOutput capture_output(const std::function<void()>& body) {
  TempDir dir;
  // Text still buffered from before must go to the old target, not into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  {
    Redirect out(STDOUT_FILENO, dir / "out");
    Redirect err(STDERR_FILENO, dir / "err");
    body();
    // Flushed while the redirection still stands; the end of the block restores both descriptors,
    // also when body throws.
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return {read_file(dir / "out"), read_file(dir / "err")};
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv replaces the value. old_ stays empty for a variable that was not set,
  // which is different from one set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path companion_binary() { return QU4RN_BINARY; }
std::filesystem::path source_dir() { return QU4RN_SOURCE_DIR; }

Companion::Companion(Options options) {
  ProcessLaunch launch;
  launch.argv = options.wrapper;
  launch.argv.push_back(options.binary.string());
  launch.set_env = options.set_env;
  launch.unset_env = options.unset_env;
  // No session bus unless the test gives one: the companion would take its name on the bus of
  // whoever runs the tests, and every other companion of the run would find it taken.
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS";
  // Naming the variable in unset_env counts as a choice too, so a test can run the companion
  // without it.
  const bool bus_given =
      std::any_of(launch.set_env.begin(), launch.set_env.end(),
                  [&](const auto& pair) { return pair.first == bus; }) ||
      std::find(launch.unset_env.begin(), launch.unset_env.end(), bus) != launch.unset_env.end();
  // Nothing here creates that socket, so a connection attempt finds no bus.
  if (!bus_given) launch.set_env.emplace_back(bus, "unix:path=" + (logs_ / "no-bus").string());
  launch.cwd = options.cwd;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const UniqueFd out(::open((logs_ / "stdout").c_str(), flags, 0644));
  const UniqueFd err(::open((logs_ / "stderr").c_str(), flags, 0644));
  if (out.get() < 0 || err.get() < 0) throw std::runtime_error("cannot open the output files");
  int broken[2] = {-1, -1};
  if ((options.broken_stdout || options.relayed_stdout) && ::pipe2(broken, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Closed when this returns: the test holds no read end, so the companion's writes fail once
  // no relay reads it either.
  const UniqueFd broken_read(broken[0]);
  // This process must not keep the write end either: the relay sees the end of its input only when
  // no writer is left.
  const UniqueFd broken_write(broken[1]);
  // The relay copies the pipe into the same file that out() reads, so waiting for output works as
  // without it.
  if (options.relayed_stdout) {
    ProcessLaunch relay;
    relay.argv = {"cat"};
    relay.in = broken_read.get();
    relay.out = out.get();
    relay_ = start_process(relay);
  }
  launch.out = options.broken_stdout || options.relayed_stdout ? broken_write.get() : out.get();
  launch.err = err.get();
  launch.close_out = options.close_stdout;
  pid_ = start_process(launch);
}

Companion::~Companion() {
  // A stored status means the pid was already collected and may have been reused.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  end_stdout_reader();
}

void Companion::end_stdout_reader() {
  // Covers both a companion without a relay and a second call, such as the destructor's after the
  // test's own.
  if (relay_ <= 0) return;
  ::kill(relay_, SIGKILL);
  int status = 0;
  ::waitpid(relay_, &status, 0);
  relay_ = -1;
}

std::string Companion::out() const { return read_file(logs_ / "stdout"); }
std::string Companion::err() const { return read_file(logs_ / "stderr"); }

// Reads the whole file again at each poll, so text written before the call is found too.
bool Companion::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool Companion::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

// Each step presses once and then waits up to 500 ms for the answer. Since the output is searched
// from its start, answer must be text that is not there yet; otherwise the first press ends the
// wait.
bool Companion::press_until_answered(const std::function<void()>& press, std::string_view answer,
                                     std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        press();
        return wait_for_out(answer, 500ms);
      },
      timeout);
}

bool Companion::running() {
  if (status_) return false;
  int status = 0;
  // waitpid hands out the status once, so it is kept in status_ for wait_exit, signal and the
  // destructor.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Each poll goes through running(), which stores the status. On a timeout the result is empty and
// the process is left running.
std::optional<int> Companion::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

void Companion::signal(int number) {
  // Until it is collected, an ended process keeps its pid, so the signal cannot reach a stranger.
  if (!status_) ::kill(pid_, number);
}

}  // namespace qu4rn::testing
