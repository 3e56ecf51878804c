// Game detection and the dummy window under Debian's real Wine, with Windows programs of our own:
// a stand-in game started cold, whose workers may name themselves, and a dummy with a real
// window. The program runs in a PID namespace of its own, so every process it sees is its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "core/unique_fd.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Companion;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kGameName = "Wine Game";
constexpr const char* kWindowTitle = "Qu4rn Test Dummy";
constexpr const char* kDeploy = "Deploying dummie window for Wine Game\n";
constexpr const char* kKill = "killing dummie window\n";
// A cold Wine takes seconds to start a program; a loaded machine takes longer.
constexpr auto kWineStart = 90s;

// A writable prefix over the template that wineboot made: an overlay in this program's own mount
// namespace, so that the template stays as it is and every test starts cold.
class OverlayPrefix {
 public:
  OverlayPrefix(const fs::path& work, const std::string& name) : merged_(work / name) {
    const fs::path upper = work / (name + "-upper");
    const fs::path scratch = work / (name + "-work");
    for (const fs::path& dir : {merged_, upper, scratch}) fs::create_directories(dir);
    const std::string options = "lowerdir=" + std::string(QU4RN_WINE_PREFIX_TEMPLATE) +
                                ",upperdir=" + upper.string() + ",workdir=" + scratch.string();
    if (::mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "mount overlay " + merged_.string());
    }
  }
  ~OverlayPrefix() { ::umount2(merged_.c_str(), MNT_DETACH); }
  OverlayPrefix(const OverlayPrefix&) = delete;
  OverlayPrefix& operator=(const OverlayPrefix&) = delete;

  const fs::path& path() const { return merged_; }

 private:
  fs::path merged_;
};

// The value of name in the environment of pid, or nothing.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(start, prefix.size(), prefix) == 0) {
      return environ.substr(start + prefix.size(), end - start - prefix.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The Windows path of a file, through the Z: drive that every prefix maps to /.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Launch {
  const char* label;
  // Worker threads of the game, and whether each names itself at once.
  int threads;
  bool named;
  // How path_to_dummy spells the dummy's file, which is Flight.exe on disk.
  const char* dummy_spelling;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Launch& value, std::ostream* out) { *out << value.label; }

class WineLaunch : public ::testing::TestWithParam<Launch> {
 protected:
  WineLaunch() {
    fs::create_directories(home_);
    const fs::path dummy_dir = work_ / "dummies";
    fs::create_directories(dummy_dir);
    fs::copy_file(QU4RN_WINE_DUMMY, dummy_dir / "Flight.exe");
    dummy_path_ = windows_path(dummy_dir / GetParam().dummy_spelling);
  }

  // What every Wine process of the test gets: quiet, no Mono or Gecko prompts, a writable home.
  testing::EnvPairs wine_env() const {
    return {{"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"HOME", home_}};
  }

  TempDir work_;
  const fs::path home_ = work_ / "home";
  OverlayPrefix game_prefix_{work_.path(), "game-prefix"};
  OverlayPrefix client_prefix_{work_.path(), "client-prefix"};
  testing::Xvfb xvfb_;
  std::string dummy_path_;
};

TEST_P(WineLaunch, TheColdGameIsFoundItsDummyShownAndEveryWineProcessEndsWithIt) {
  const Launch& launch = GetParam();
  const MainConfig config{
      {client_prefix_.path().string(), QU4RN_WINE64, "tags.cfg", "shots", "Home"},
      {{kGameName, "9", "Qu4rnGame.exe", dummy_path_}}};
  testing::write_file(work_ / "config.json", to_json(config));
  Companion::Options options;
  options.cwd = work_.path();
  // Started from the game's environment: its own WINEPREFIX must not reach the dummy.
  options.set_env = wine_env();
  options.set_env.emplace_back("WINEPREFIX", game_prefix_.path().string());
  options.set_env.push_back(xvfb_.env());
  options.unset_env = {"WAYLAND_DISPLAY"};
  Companion companion(options);
  ASSERT_TRUE(companion.wait_for_out("Welcome to the linux Qu4rn companion software!\n"));

  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  testing::ProcessLaunch game_launch;
  game_launch.argv = {QU4RN_WINE64, QU4RN_WINE_GAME, std::to_string(launch.threads), "600000"};
  if (launch.named) game_launch.argv.emplace_back("named");
  game_launch.set_env = wine_env();
  game_launch.set_env.emplace_back("WINEPREFIX", game_prefix_.path().string());
  game_launch.out = null.get();
  game_launch.err = null.get();
  const auto started = std::chrono::steady_clock::now();
  // Ended however the test ends: a failed assertion must not wait the game's ten minutes out.
  testing::ScopedProcess game(game_launch);

  ASSERT_TRUE(companion.wait_for_out(kDeploy, kWineStart)) << companion.out() << companion.err();
  const double deployed = seconds_since(started);
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto found = testing::run_command(
            {"xdotool", "search", "--name", std::string("^") + kWindowTitle + "$"}, {xvfb_.env()});
        window = found.out.substr(0, found.out.find('\n'));
        return found.status == 0 && !window.empty();
      },
      kWineStart))
      << testing::describe(testing::list_processes());
  std::cout << "[ figures  ] " << launch.label << ": game start to the deploy line " << deployed
            << " s, to the dummy's window " << seconds_since(started) << " s\n";

  // The window belongs to the wine64 that the companion started, with the client's prefix.
  const std::string owner =
      testing::run_checked({"xdotool", "getwindowpid", window}, {xvfb_.env()});
  const pid_t dummy = std::atoi(owner.c_str());
  const std::optional<testing::ProcessInfo> dummy_process = testing::process_info(dummy);
  ASSERT_TRUE(dummy_process) << owner;
  EXPECT_EQ(dummy_process->parent, companion.pid()) << testing::describe(testing::list_processes());
  EXPECT_EQ(environment_value(dummy, "WINEPREFIX"), client_prefix_.path().string());
  // Wine shows the Windows path as the command line: with capitals pkill cannot find it.
  const std::string command_line = read_file("/proc/" + std::to_string(dummy) + "/cmdline");
  EXPECT_EQ(command_line.find("Flight.exe") != std::string::npos,
            std::string(launch.dummy_spelling) == "Flight.exe")
      << command_line;

  // The game ends: the dummy goes with it, then every Wine process of both prefixes, and the
  // companion leaves no zombie.
  game.kill_and_wait();
  ASSERT_TRUE(companion.wait_for_out(kKill, 30s)) << companion.out() << companion.err();
  const std::vector<pid_t> expected{1, ::getpid(), companion.pid(), xvfb_.pid()};
  std::vector<testing::ProcessInfo> left;
  EXPECT_TRUE(wait_until(
      [&] {
        left = testing::list_processes();
        std::erase_if(left, [&](const testing::ProcessInfo& p) {
          return std::find(expected.begin(), expected.end(), p.pid) != expected.end();
        });
        return left.empty();
      },
      30s))
      << testing::describe(left);

  EXPECT_EQ(testing::lines_without_listener(companion.out()),
            (std::vector<std::string>{
                "Data file found!", "Welcome to the linux Qu4rn companion software!",
                "Deploying dummie window for Wine Game", "killing dummie window"}));
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(companion.running());
}

INSTANTIATE_TEST_SUITE_P(
    Launches, WineLaunch,
    ::testing::Values(
        // Listed as wine64 until Wine renames it seconds later; its workers never carry its name.
        Launch{"WorkersNameThemselves", 8, true, "Flight.exe"},
        // The only task that ever carries the game's name is the renamed process itself.
        Launch{"NoWorkers", 0, false, "Flight.exe"},
        // pkill -f Flight.exe misses this spelling; Wine runs the program all the same.
        Launch{"DummyPathInCapitals", 8, true, "FLIGHT.EXE"}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace qu4rn
