// Xvfb and command helpers, without test-framework dependencies so that benchmarks use them too.
#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support.hpp"

namespace qu4rn::testing {
namespace {

using namespace std::chrono_literals;

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Output goes to memory files instead of pipes, so a child cannot block on a full pipe while
// nobody reads.
Fd memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return Fd(fd);
}

std::string read_from_start(const Fd& fd) {
  std::string data;
  char buffer[8192];
  for (off_t offset = 0;;) {
    // An explicit offset is needed because the child's writes move the file position it shares
    // with this descriptor; a plain read would start where the child stopped. An error ends the
    // loop like end of file and returns what was gathered.
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, offset);
    if (got <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

pid_t spawn(const std::vector<std::string>& argv, const EnvPairs& set_env, const Fd& out,
            const Fd& err, int extra = -1, int extra_target = -1) {
  ProcessLaunch launch;
  launch.argv = argv;
  launch.set_env = set_env;
  launch.out = out.get();
  launch.err = err.get();
  launch.extra = extra;
  launch.extra_target = extra_target;
  return start_process(launch);
}

}  // namespace

Xvfb::Xvfb(Options options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  // The server writes its display number to this descriptor once it accepts clients.
  constexpr int kDisplayFd = 3;
  // With -noreset the server keeps its state when its last client leaves, which a background set
  // by paint_root depends on.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-noreset",
                                   // A server busy with a large capture would see a faked key
                                   // held past the repeat delay and press it again.
                                   "-r", "-nolisten", "tcp", "-screen", "0",
                                   std::to_string(options.width) + "x" +
                                       std::to_string(options.height) + "x" +
                                       std::to_string(options.depth)};
  for (const auto& extension : options.disabled_extensions) {
    argv.push_back("-extension");
    argv.push_back(extension);
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

  Fd log = memory_file("xvfb-log");
  // dup2 onto its own number would keep close-on-exec set, so never pass descriptor 3 itself.
  Fd passed(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 10));
  pid_ = spawn(argv, {}, log, log, passed.get(), kDisplayFd);
  // Both of our write ends must be closed here. Otherwise a server that dies early would not cause
  // end of file on the pipe, and the loop below would wait out its full 20 seconds.
  passed.reset();
  write_end.reset();

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number may arrive in pieces, so reading goes on until the newline. The deadline covers all
  // rounds together, and an interrupted poll resumes with the time that is left.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buffer[32];
    const ssize_t got = ready > 0 ? ::read(read_end.get(), buffer, sizeof buffer) : 0;
    // Timeout, end of file and read errors all end here. The destructor does not run when the
    // constructor throws, so the server has to be ended and waited for first.
    if (got <= 0) {
      ::kill(pid_, SIGKILL);
      wait_status(pid_);
      throw std::runtime_error("Xvfb did not start: " + read_from_start(log));
    }
    number.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops the newline and anything after it: "99\n" gives the display ":99".
  number.resize(number.find('\n'));
  display_ = ":";
  display_.append(number);
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // WNOHANG returns 0 while the server still runs; any other result ends the loop. After five
  // seconds SIGKILL is sent, and the blocking waitpid collects the process so that no zombie
  // stays.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

CommandResult run_command(const std::vector<std::string>& argv, const EnvPairs& set_env) {
  Fd out = memory_file("command-out");
  Fd err = memory_file("command-err");
  const pid_t pid = spawn(argv, set_env, out, err);
  CommandResult result;
  // Both files are read only after the command has ended, so they hold its complete output.
  result.status = wait_status(pid);
  result.out = read_from_start(out);
  result.err = read_from_start(err);
  return result;
}

std::string run_checked(const std::vector<std::string>& argv, const EnvPairs& set_env) {
  CommandResult result = run_command(argv, set_env);
  // Death by a signal counts as failure too, since it is reported as 128 plus the signal.
  if (result.status != 0) {
    std::string command;
    for (const auto& arg : argv) command.append(arg).append(" ");
    throw std::runtime_error(command + "exited with status " + std::to_string(result.status) +
                             ": " + result.err);
  }
  return result.out;
}

}  // namespace qu4rn::testing
