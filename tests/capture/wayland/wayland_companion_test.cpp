// The real binary on a headless sway desktop, run as the desktop's user: Home on Xwayland writes
// one file per monitor with that monitor's pixels, through screencopy or, when screencopy and
// GNOME Shell refuse, through the portal, while the faster ways are asked again every time; a
// pass that no way can serve is reported and listening goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";
constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
constexpr std::string_view kGame = "Wl Game";
// Where the wlroots portal has grim write the whole desktop before it answers.
const fs::path kPortalFile = "/tmp/out.png";

// One desktop for all tests of a suite: each test has its own folder, game and companion.
template <bool kWithBus>
class CompanionOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = start_suite_desktop(two_outputs(), kWithBus, setup_error_);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_) << setup_error_;
    if (kWithBus) fs::remove(kPortalFile);
    work = desktop_->make_user_dir("work-" + std::to_string(++tests_));
  }
  void TearDown() override {
    companion.reset();
    game.reset();
    fs::remove(desktop_->home() / "wayland-0");
  }

  // Starts the companion in a folder of the desktop's user, with the desktop's environment
  // changed by env and without unset_env, and waits until it listens and its game is active.
  void start(const EnvPairs& env = {}, const std::vector<std::string>& unset_env = {}) {
    const fs::path tags = work / "tags.cfg";
    fs::copy_file(tag_file(), tags);
    write_file(work / "config.json",
               "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
                   "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
                   tags.string() +
                   "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
                   "[{\"name\": \"" +
                   std::string(kGame) +
                   "\", \"quarn_id\": \"5\", "
                   "\"exe_name\": \"" +
                   game_name + "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
    Companion::Options options;
    options.cwd = work;
    options.binary = desktop().runnable_copy(companion_binary());
    options.wrapper = desktop().user().wrapper;
    options.set_env = desktop().client_env();
    for (const auto& [name, value] : env) {
      std::erase_if(options.set_env, [&](const auto& entry) { return entry.first == name; });
      options.set_env.emplace_back(name, value);
    }
    for (const auto& name : unset_env) {
      std::erase_if(options.set_env, [&](const auto& entry) { return entry.first == name; });
    }
    options.unset_env = unset_env;
    companion.emplace(options);

    // While no game runs, so that the presses take no screenshot.
    const bool listening = companion->press_until_answered(
        [&] {
          desktop().run({"xdotool", "key", "Home"});
        },
        kNoGame);
    ASSERT_TRUE(listening) << companion->out() << companion->err() << desktop().logs();
    game.emplace(game_name);
    ASSERT_TRUE(companion->wait_for_out("Deploying dummie window for Wl Game\n", 20s))
        << companion->out() << companion->err();
  }

  // One press of Home during the game; waits until its pass has ended either way.
  void press_home() {
    const std::size_t before = occurrences(companion->out(), kGoing);
    const std::size_t ended =
        occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed);
    ASSERT_EQ(desktop().run({"xdotool", "key", "Home"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return occurrences(companion->out(), kGoing) > before; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] {
          return occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed) >
                 ended;
        },
        120s))
        << companion->out() << companion->err();
  }

  // The screenshot files in the order they were written.
  std::vector<fs::path> shots() const {
    std::vector<std::string> names = files_in(work / "shots");
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const auto x = parse_screenshot_name(a, kGame);
      const auto y = parse_screenshot_name(b, kGame);
      return std::pair(x->time, x->attempt) < std::pair(y->time, y->attempt);
    });
    std::vector<fs::path> paths;
    for (const auto& name : names) paths.push_back(work / "shots" / name);
    return paths;
  }

  void expect_monitor(const fs::path& file, std::size_t output, std::uint32_t width,
                      std::uint32_t height) const {
    const auto image = try_read_png(file);
    ASSERT_TRUE(image) << file;
    EXPECT_EQ(image->width, width) << file;
    EXPECT_EQ(image->height, height) << file;
    EXPECT_EQ(pattern_mismatch(*image, desktop().outputs()[output].pattern), "") << file;
  }

  // One press, and a file for each monitor with its pixels at its physical size, as screencopy
  // takes them: XWAYLAND0 and XWAYLAND1 in RandR's order.
  void expect_one_press_through_screencopy() {
    press_home();
    EXPECT_EQ(companion->err(), "");
    const auto files = shots();
    ASSERT_EQ(files.size(), 2u);
    expect_monitor(files[0], 0, 1280, 720);
    expect_monitor(files[1], 1, 1600, 1200);
  }

  static inline std::unique_ptr<HeadlessSway> desktop_;
  static inline std::string setup_error_;
  static inline int tests_ = 0;
  HeadlessSway& desktop() const { return *desktop_; }
  fs::path work;
  std::string game_name = unique_game_name();
  // The game outlives the companion, which therefore never sees it end.
  std::optional<FakeGame> game;
  std::optional<Companion> companion;
};

using WaylandCompanionTest = CompanionOnDesktop<false>;
using WaylandCompanionBusTest = CompanionOnDesktop<true>;

TEST_F(WaylandCompanionTest, HomeWritesEachMonitorsPixelsThroughScreencopy) {
  start();
  expect_one_press_through_screencopy();
}

TEST_F(WaylandCompanionTest, XwaylandsRefusalTurnsToTheCompositor) {
  // No WAYLAND_DISPLAY: the X capture is tried, Xwayland refuses it, and screencopy finds the
  // compositor at its default socket.
  fs::create_symlink(desktop().wayland_display(), desktop().home() / "wayland-0");
  start({}, {"WAYLAND_DISPLAY"});
  expect_one_press_through_screencopy();
}

TEST_F(WaylandCompanionBusTest, RefusedWaysFallThroughToThePortalWhichIsNotKept) {
  // Screencopy finds no compositor and GNOME Shell refuses, as it does ordinary callers.
  const fs::path gnome_log = desktop().home() / "gnome.log";
  desktop().start_program(
      {desktop().runnable_copy(WAYLAND_GNOME_STAND_IN).string(), "deny", gnome_log.string()});
  ASSERT_TRUE(wait_until([&] { return read_file(gnome_log) == "ready\n"; }));
  start({{"WAYLAND_DISPLAY", (desktop().home() / "no-compositor").string()}});

  press_home();
  EXPECT_EQ(companion->err(), "");
  auto files = shots();
  ASSERT_EQ(files.size(), 2u);
  // The portal pictures the whole desktop at the highest scale, 2.
  expect_monitor(files[0], 0, 2560, 1440);
  expect_monitor(files[1], 1, 1600, 1200);
  EXPECT_FALSE(fs::exists(kPortalFile));

  press_home();
  files = shots();
  ASSERT_EQ(files.size(), 4u);
  expect_monitor(files[2], 0, 2560, 1440);
  expect_monitor(files[3], 1, 1600, 1200);
  EXPECT_FALSE(fs::exists(kPortalFile));
  // The portal serves only while nothing faster works: the shell was asked again at the second
  // press, each time for the first monitor, after which one picture served the whole press.
  const std::string calls = read_file(gnome_log);
  EXPECT_EQ(occurrences(calls, "ScreenshotArea"), 2u) << calls;
  EXPECT_EQ(occurrences(calls, "ScreenshotArea 0 0 1280 720 "), 2u) << calls;
}

TEST_F(WaylandCompanionTest, NoWayToThePixelsIsReportedAndListeningGoesOn) {
  const std::string nowhere = (desktop().home() / "nothing").string();
  start({{"WAYLAND_DISPLAY", nowhere}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere}});
  press_home();
  press_home();
  // Each press: one line that names every way tried with its own reason; the other thread is
  // untouched.
  const std::vector<std::string> lines = split_lines(companion->err());
  ASSERT_EQ(lines.size(), 2u) << companion->err();
  EXPECT_EQ(lines[0], lines[1]);
  const std::string bus_refused =
      "cannot connect to the session bus (unix:path=" + nowhere + "): No such file or directory";
  std::size_t at = 0;
  for (const std::string& part :
       {std::string(kFailed) + "X server: the X server will not read the screen",
        "; screencopy: cannot connect to the Wayland display " + nowhere + ": ",
        "; GNOME Shell: GNOME Shell's screenshot service (org.gnome.Shell.Screenshot): " +
            bus_refused,
        "; desktop portal: the desktop portal's Screenshot (org.freedesktop.portal.Screenshot): " +
            bus_refused}) {
    at = lines[0].find(part, at);
    EXPECT_NE(at, std::string::npos) << part << " in\n" << lines[0];
  }
  EXPECT_TRUE(companion->running());
  EXPECT_EQ(files_in(work / "shots"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qu4rn::testing
