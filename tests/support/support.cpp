// Test support.
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qu4rn::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qu4rn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so that removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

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
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++found;
  }
  return found;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// Points fd at a file until destroyed, then restores what it pointed at before.
class Redirect {
 public:
  Redirect(int fd, const std::filesystem::path& file)
      : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (saved_ < 0) throw std::runtime_error("dup failed");
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool redirected = target >= 0 && ::dup2(target, fd) >= 0;
    if (target >= 0) ::close(target);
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
  std::fflush(stdout);
  std::fflush(stderr);
  {
    Redirect out(STDOUT_FILENO, dir / "out");
    Redirect err(STDERR_FILENO, dir / "err");
    body();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return {read_file(dir / "out"), read_file(dir / "err")};
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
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
  std::vector<std::string> args = options.wrapper;
  args.push_back(options.binary.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_path = (logs_ / "stdout").string();
  const std::string err_path = (logs_ / "stderr").string();
  int broken[2] = {-1, -1};
  if (options.broken_stdout && ::pipe(broken) != 0) throw std::runtime_error("pipe failed");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    if (options.close_stdout) {
      ::close(STDOUT_FILENO);
    } else if (options.broken_stdout) {
      ::dup2(broken[1], STDOUT_FILENO);
    } else {
      ::dup2(out, STDOUT_FILENO);
    }
    ::closefrom(3);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (options.broken_stdout) {
    ::close(broken[0]);
    ::close(broken[1]);
  }
}

Companion::~Companion() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Companion::out() const { return read_file(logs_ / "stdout"); }
std::string Companion::err() const { return read_file(logs_ / "stderr"); }

bool Companion::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool Companion::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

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
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Companion::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  return status_;
}

void Companion::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

}  // namespace qu4rn::testing
