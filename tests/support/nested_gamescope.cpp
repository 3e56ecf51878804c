// Test support: the nested gamescope, its Vulkan shim and the window it shows.
#include "nested_gamescope.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/unique_fd.hpp"
#include "x_paint.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

// Debian installs gamescope among the games.
std::string path_with_games() {
  // /usr/games goes last, so a gamescope found earlier on PATH wins. Without PATH in the
  // environment, the usual system folders stand in.
  const char* path = std::getenv("PATH");
  return std::string(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin") + ":/usr/games";
}

}  // namespace

// Comes back only once the window is up: the host X server starts with the members, gamescope is
// then launched on it, and the wait below ends when the client's ready file appears.
NestedGamescope::NestedGamescope(std::uint32_t width, std::uint32_t height)
    : user_(DesktopUser::for_tests()),
      host_(Xvfb::Options{.width = width,
                          .height = height,
                          .depth = 24,
                          .disabled_extensions = {},
                          .extra_args = {}}),
      picture_(test_picture(width, height)) {
  // XDG_RUNTIME_DIR has to be closed to everyone but its owner, so the folder is narrowed and then
  // handed to the user who will own it.
  fs::permissions(runtime_.path(), fs::perms::owner_all);
  give_to(user_, runtime_.path());
  // The file serves twice: its existence says that the window is up, and its first line names the
  // display that clients connect to.
  const fs::path ready = runtime_ / "ready";
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  // The wrapper has to come first, so that gamescope and all it starts run as the session's user.
  std::vector<std::string> argv = user_.wrapper;
  // -r and -o: Xvfb reports a refresh rate of 0, which gamescope would divide by. The shim is
  // gamescope's alone: the window's client, built with a sanitizer perhaps, goes without it.
  argv.insert(argv.end(),
              {"gamescope", "-w", w, "-h", h, "-W", w, "-H", h, "-r", "60", "-o", "60"});
  const std::string client = runnable_copy(QU4RN_GAMESCOPE_CLIENT).string();
  argv.insert(argv.end(), {"--", "env", "-u", "LD_PRELOAD", client, w, h, ready.string()});
  // Opened by the test process and passed on as a descriptor, so the session's user needs no
  // access to logs_.
  const UniqueFd log(
      ::open((logs_ / "gamescope.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) throw std::runtime_error("cannot open gamescope's log");
  ProcessLaunch launch;
  launch.argv = argv;
  launch.set_env = {{"PATH", path_with_games()},
                    {"HOME", runtime_.path().string()},
                    {"XDG_RUNTIME_DIR", runtime_.path().string()},
                    {"LANG", "C.UTF-8"},
                    {"DISPLAY", host_.display()},
                    {"LD_PRELOAD", runnable_copy(QU4RN_GAMESCOPE_SHIM).string()}};
  launch.only_env = true;
  launch.out = log.get();
  launch.err = log.get();
  // The destructor signals -group_, which reaches the whole session only if gamescope leads a
  // process group of its own.
  launch.group = 0;
  group_ = start_process(launch);
  // Slow the first time: lavapipe compiles gamescope's shaders.
  if (!wait_until([&] { return fs::exists(ready); }, 120s)) {
    throw std::runtime_error("gamescope did not show its window:\n" + logs());
  }
  x_display_ = read_file(ready);
  // Drops the newline and what follows: ":1\n" becomes ":1". The client must have its first line
  // written by the time the file exists.
  x_display_.resize(x_display_.find('\n'));
}

NestedGamescope::~NestedGamescope() {
  // group_ stays -1 until gamescope has started; negated for kill, that would address process 1.
  if (group_ <= 0) return;
  ::kill(-group_, SIGTERM);
  int status = 0;
  // Polls without blocking, so that a gamescope that ignores SIGTERM delays the teardown by 5
  // seconds at most. Success also reaps it.
  const bool ended = wait_until([&] { return ::waitpid(group_, &status, WNOHANG) == group_; }, 5s);
  // Xwayland and the window's client too, whatever gamescope left behind.
  ::kill(-group_, SIGKILL);
  // Only when the poll did not reap it already. After SIGKILL this wait is short, and it leaves no
  // zombie.
  if (!ended) ::waitpid(group_, &status, 0);
}

// Like gamescope's own environment, with two differences: DISPLAY is the nested server instead of
// the host, and the shim is not preloaded.
EnvPairs NestedGamescope::client_env() const {
  return {{"PATH", path_with_games()},
          {"HOME", runtime_.path().string()},
          {"XDG_RUNTIME_DIR", runtime_.path().string()},
          {"LANG", "C.UTF-8"},
          {"DISPLAY", x_display_}};
}

// A folder that exists already is kept and handed over again. Parents are not created, so a nested
// name needs its parent first.
fs::path NestedGamescope::make_user_dir(const std::string& name) const {
  const fs::path dir = runtime_ / name;
  fs::create_directory(dir);
  give_to(user_, dir);
  return dir;
}

// Copies share one bin folder and keep their file names, so a second executable of the same name
// replaces the first.
fs::path NestedGamescope::runnable_copy(const fs::path& executable) const {
  const fs::path bin = runtime_ / "bin";
  fs::create_directories(bin);
  give_to(user_, bin);
  const fs::path copy = bin / executable.filename();
  fs::copy_file(executable, copy, fs::copy_options::overwrite_existing);
  // Mode 0755: the copy is made by the tests' user, so the session's user may reach it only
  // through the group or other bits.
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

CommandResult NestedGamescope::run(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = user_.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  return run_command(command, client_env());
}

std::string NestedGamescope::logs() const {
  return "== gamescope.log\n" + read_file(logs_ / "gamescope.log");
}

}  // namespace qu4rn::testing
