// The real binary on weston 10, headless with Xwayland, run as the desktop's user and without a
// session bus: no way of capturing serves (Xwayland will not read the screen, weston offers no
// screencopy, the desktop services need the bus). Each press names every way tried with its own
// reason on one line, and listening goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "headless_sway.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr const char* kSocket = "wayland-weston";

// weston in a process group of its own, as the desktop's user, for the whole suite.
class Weston {
 public:
  Weston() : user_(DesktopUser::for_tests()) {
    give(runtime_.path());
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    // Xwayland's socket folder, as an X server made by root leaves it, should none have run yet.
    if (::geteuid() == 0 && !fs::exists("/tmp/.X11-unix")) {
      ::mkdir("/tmp/.X11-unix", 01777);
      ::chmod("/tmp/.X11-unix", 01777);
    }
    const UniqueFd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ProcessLaunch launch;
    launch.argv = user_.wrapper;
    for (const char* arg : {"weston", "--backend=headless-backend.so", "--xwayland", "--width=1024",
                            "--height=768"}) {
      launch.argv.emplace_back(arg);
    }
    launch.argv.push_back(std::string("--socket=") + kSocket);
    launch.set_env = base_env();
    launch.only_env = true;
    launch.out = log.get();
    launch.err = log.get();
    launch.group = 0;
    group_ = start_process(launch);
    // Xwayland starts at its first client, on the display weston names.
    const std::string listening = "xserver listening on display ";
    if (!wait_until([&] { return read_file(log_path()).find(listening) != std::string::npos; },
                    20s)) {
      throw std::runtime_error("weston did not start:\n" + read_file(log_path()));
    }
    const std::string text = read_file(log_path());
    const auto at = text.find(listening) + listening.size();
    x_display_ = text.substr(at, text.find('\n', at) - at);
  }
  ~Weston() {
    ::kill(-group_, SIGTERM);
    if (!wait_until([&] { return ::waitpid(group_, nullptr, WNOHANG) == group_; }, 5s)) {
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, 0);
    }
    // Xwayland and weston's helpers, should any outlive it.
    ::kill(-group_, SIGKILL);
  }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  const DesktopUser& user() const { return user_; }
  const fs::path& home() const { return runtime_.path(); }
  fs::path log_path() const { return logs_ / "weston.log"; }
  void give(const fs::path& path) const {
    if (::geteuid() == 0 && ::chown(path.c_str(), user_.uid, user_.gid) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " to the desktop's user");
    }
  }
  EnvPairs base_env() const {
    return {{"PATH", std::getenv("PATH")},
            {"HOME", home().string()},
            {"XDG_RUNTIME_DIR", home().string()},
            {"LANG", "C.UTF-8"}};
  }
  // No DBUS_SESSION_BUS_ADDRESS, and no bus in the runtime folder: the session has none.
  EnvPairs client_env() const {
    EnvPairs env = base_env();
    env.emplace_back("WAYLAND_DISPLAY", kSocket);
    env.emplace_back("DISPLAY", x_display_);
    return env;
  }
  // Presses Home on Xwayland, as the desktop's user (Xwayland lets only that user in).
  void press_home() const {
    std::vector<std::string> argv = user_.wrapper;
    argv.insert(argv.end(), {"xdotool", "key", "Home"});
    run_checked(argv, client_env());
  }

 private:
  DesktopUser user_;
  TempDir runtime_;
  TempDir logs_;
  pid_t group_ = -1;
  std::string x_display_;
};

class WestonCompanionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      weston_ = std::make_unique<Weston>();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { weston_.reset(); }
  void SetUp() override { ASSERT_TRUE(weston_) << setup_error_; }

  static inline std::unique_ptr<Weston> weston_;
  static inline std::string setup_error_;
};

TEST_F(WestonCompanionTest, EveryPressNamesEveryWayWithItsReasonAndListeningGoesOn) {
  const Weston& weston = *weston_;
  const fs::path work = weston.home() / "work";
  fs::create_directory(work);
  weston.give(work);
  fs::copy_file(tag_file(), work / "tags.cfg");
  const std::string game_name = unique_game_name();
  write_file(work / "config.json",
             "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
                 "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
                 (work / "tags.cfg").string() +
                 "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
                 "[{\"name\": \"Weston Game\", \"quarn_id\": \"9\", \"exe_name\": \"" +
                 game_name + "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
  Companion::Options options;
  options.cwd = work;
  options.wrapper = weston.user().wrapper;
  options.set_env = weston.client_env();
  options.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
  Companion companion(options);
  ASSERT_TRUE(companion.press_until_answered([&] { weston.press_home(); }, kNoGame))
      << companion.out() << companion.err() << read_file(weston.log_path());
  const FakeGame game(game_name);
  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for Weston Game\n", 20s))
      << companion.out() << companion.err();

  for (std::size_t presses = 1; presses <= 2; ++presses) {
    weston.press_home();
    ASSERT_TRUE(wait_until([&] { return occurrences(companion.err(), kFailed) == presses; }, 60s))
        << companion.out() << companion.err();
  }
  const std::vector<std::string> lines = split_lines(companion.err());
  ASSERT_EQ(lines.size(), 2u) << companion.err();
  EXPECT_EQ(lines[0], lines[1]);
  const std::string no_bus = "cannot connect to the session bus (" + weston.home().string() +
                             "/bus): No such file or directory";
  std::size_t at = 0;
  for (const std::string& part :
       {std::string(kFailed) + "X server: the X server will not read the screen",
        std::string("; screencopy: the Wayland compositor on ") + kSocket +
            " offers no screencopy (zwlr_screencopy_manager_v1)",
        "; GNOME Shell: GNOME Shell's screenshot service (org.gnome.Shell.Screenshot): " + no_bus,
        "; desktop portal: the desktop portal's Screenshot (org.freedesktop.portal.Screenshot): " +
            no_bus}) {
    at = lines[0].find(part, at);
    EXPECT_NE(at, std::string::npos) << part << " in\n" << lines[0];
  }
  EXPECT_TRUE(companion.running());
  EXPECT_FALSE(fs::exists(work / "shots") && !files_in(work / "shots").empty());
}

}  // namespace
}  // namespace qu4rn::testing
