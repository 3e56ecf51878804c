// Test support: temporary directories, deadlines and the real companion binary as a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qu4rn::testing {

using namespace std::chrono_literals;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// How a test starts a process: posix_spawnp, no shell, stdin from /dev/null, SIGPIPE at its
// default and an empty signal mask, only the descriptors asked for. The one way the tests and
// benchmarks start programs.
struct ProcessLaunch {
  std::vector<std::string> argv;
  // The test's environment with these set and those unset; or exactly set_env with only_env.
  EnvPairs set_env;
  std::vector<std::string> unset_env;
  bool only_env = false;
  std::filesystem::path cwd;
  // A descriptor of the test for the child's standard input; -1 gives it /dev/null.
  int in = -1;
  // Descriptors of the test for the child's standard output and error; -1 keeps the test's.
  int out = -1;
  int err = -1;
  bool close_out = false;
  // One more descriptor passed on, as number extra_target.
  int extra = -1;
  int extra_target = -1;
  // -1: the test's process group; 0: a new one; otherwise that group.
  pid_t group = -1;
};
// Starts launch.argv[0], looked up in PATH; throws std::runtime_error when it cannot start.
pid_t start_process(const ProcessLaunch& launch);
// Waits for pid; its exit status, or 128 + signal.
int wait_status(pid_t pid);
// Waits for pid up to timeout; kills it past that. Returns the exit status or 128 + signal.
int wait_for(pid_t pid, std::chrono::milliseconds timeout);
// This process's PATH, or the usual one, for the servers that tests start with a clean
// environment.
std::string path_env();

// A process started by start_process, killed and collected when this goes, so that a failed
// assertion leaves nothing behind.
class ScopedProcess {
 public:
  explicit ScopedProcess(const ProcessLaunch& launch) : pid_(start_process(launch)) {}
  ~ScopedProcess() { kill_and_wait(); }
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it with SIGKILL, if it was not collected yet, and collects it.
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
// Every "*.log" file in folder, each under a "== name" line.
std::string logs_in(const std::filesystem::path& folder);
// Reads fd to its end; returns what was read (errors end the read).
std::string read_all(int fd);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The user that files are given away to in tests.
inline constexpr uid_t kOtherUser = 65534;
// Whether this process may give a file to kOtherUser: root, and that user known here (a user
// namespace that maps root alone knows no other).
bool can_give_files_away();

// How often needle occurs in text.
std::size_t occurrences(std::string_view text, std::string_view needle);

// A process as its /proc/PID/stat shows it.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  // 'R', 'S', ..., 'Z' for a zombie.
  char state = '?';
  std::string name;
};
// Empty once pid is gone; a zombie is still there.
std::optional<ProcessInfo> process_info(pid_t pid);
// A memory figure of /proc/PID/status in kB ("VmRSS", "RssAnon", "VmHWM"); -1 when absent.
long status_kb(pid_t pid, std::string_view field);
// Every process that /proc shows.
std::vector<ProcessInfo> list_processes();
// The children of parent, zombies included.
std::vector<pid_t> children_of(pid_t parent);
// One line per process, for failure messages.
std::string describe(const std::vector<ProcessInfo>& processes);

// text cut at its newlines.
std::vector<std::string> split_lines(const std::string& text);
// The companion's standard output as lines, without the key listener's "Error : " lines, which
// depend on the display.
std::vector<std::string> lines_without_listener(const std::string& out);

// Polls condition until it holds or timeout passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// What body wrote on standard output and standard error of this process, with both redirected
// to files while it runs.
struct CapturedOutput {
  std::string out;
  std::string err;
};
CapturedOutput capture_output(const std::function<void()>& body);

// Sets an environment variable of this process until destroyed, then puts back the old state.
// Only while no other thread may read the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path companion_binary();
std::filesystem::path source_dir();

// The real binary, started in a working directory, its standard output and error kept in files.
class Companion {
 public:
  struct Options {
    std::filesystem::path cwd;
    std::filesystem::path binary = companion_binary();
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    // Put in front of the binary, for example {"setpriv", "--reuid=65534", ...}.
    std::vector<std::string> wrapper;
    bool close_stdout = false;
    // Standard output into a pipe that the test closes at once.
    bool broken_stdout = false;
    // Standard output into a pipe read by a relay into the log, until end_stdout_reader().
    bool relayed_stdout = false;
  };

  explicit Companion(Options options);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds text, counting from the start.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  // The exit status, or 128 + signal, once the process has ended within timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();
  void signal(int number);
  // Ends the relay of relayed_stdout: the reader of the companion's standard output is gone.
  void end_stdout_reader();
  // Presses the photo key with press until standard output holds answer: presses made before
  // the listener records are not seen. One press per step, and a press that is seen answers at
  // once, so none is left unanswered when this returns.
  bool press_until_answered(const std::function<void()>& press, std::string_view answer,
                            std::chrono::milliseconds timeout = 30s) const;

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  pid_t relay_ = -1;
  std::optional<int> status_;
};

}  // namespace qu4rn::testing
