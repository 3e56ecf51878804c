// The real binary on a real headless KWin, run as the desktop's user, with one output, two, and
// two at scale 1.5 (whose logical sizes KWin and Xwayland round apart): Home on Xwayland saves
// one file per monitor equal to KWin's own CaptureScreen of that monitor's output, without the
// pointer, writing nothing into ~/Pictures and needing no ~/Pictures. Without a desktop file that
// grants KWin's interface the portal still saves the picture: it needs ~/Pictures and draws the
// pointer in. KWin's way alone says why it cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "headless_kwin.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";
constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
constexpr std::string_view kGame = "Kde Game";

struct XMonitor {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

KWinLayout one_output() { return {1280, 720, 1, 1, {}}; }
KWinLayout two_outputs() { return {1280, 720, 2, 1, {}}; }
// 2561x1440 at 1.5, where KWin says 1707 pixels wide and Xwayland 1704.
KWinLayout two_scaled_outputs() { return {1707, 960, 2, 1.5, {}}; }

// One KWin for the tests of a suite; each test has its own folder, game and companion.
template <KWinLayout (*kLayout)()>
class KdeSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = std::make_unique<HeadlessKWin>(kLayout());
      // The companion as make install leaves it: our own desktop file names the program.
      companion_ = desktop_->runnable_copy(companion_binary(), "granted");
      std::string entry = read_file(source_dir() / "data/qu4rn-companion.desktop.in");
      entry.replace(entry.find("@QU4RN_DESKTOP_EXEC@"), 20, companion_.string());
      desktop_->install_desktop_file("qu4rn-companion.desktop", entry);
      // The same program where no desktop file names it, as a build run from its folder.
      ungranted_ = desktop_->runnable_copy(companion_binary(), "ungranted");
      // KWin's way alone, granted by a file of its own, and not.
      probe_ = desktop_->runnable_copy(KWIN_CAPTURE_PROBE, "probe");
      desktop_->install_desktop_file(
          "kwin-capture-probe.desktop",
          "[Desktop Entry]\nType=Application\nName=Probe\nExec=" + probe_.string() +
              "\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n");
      ungranted_probe_ = desktop_->runnable_copy(KWIN_CAPTURE_PROBE, "probe-ungranted");
      desktop_->start();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
      desktop_.reset();
    }
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_) << setup_error_;
    desktop().set_pictures(false);
    work = desktop().make_user_dir("work-" + std::to_string(++tests_));
  }
  void TearDown() override {
    companion.reset();
    game.reset();
  }

  HeadlessKWin& desktop() const { return *desktop_; }

  // Starts program in work with the desktop's environment and waits until it listens and its
  // game is active.
  void start(const fs::path& program) {
    const fs::path tags = work / "tags.cfg";
    fs::copy_file(tag_file(), tags);
    write_file(work / "config.json",
               "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
                   "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
                   tags.string() +
                   "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
                   "[{\"name\": \"" +
                   std::string(kGame) + "\", \"quarn_id\": \"7\", \"exe_name\": \"" + game_name +
                   "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
    Companion::Options options;
    options.cwd = work;
    options.binary = program;
    options.wrapper = desktop().user().wrapper;
    options.set_env = desktop().client_env();
    companion.emplace(options);
    const bool listening = companion->press_until_answered(
        [&] {
          desktop().run({"xdotool", "key", "Home"});
        },
        kNoGame);
    ASSERT_TRUE(listening) << companion->out() << companion->err() << desktop().logs();
    game.emplace(game_name);
    ASSERT_TRUE(companion->wait_for_out("Deploying dummie window for Kde Game\n", 20s))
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

  // The screenshot files in the order they were written, from index on.
  std::vector<fs::path> shots(std::size_t from = 0) const {
    std::vector<std::string> names = files_in(work / "shots");
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const auto x = parse_screenshot_name(a, kGame);
      const auto y = parse_screenshot_name(b, kGame);
      return std::pair(x->time, x->attempt) < std::pair(y->time, y->attempt);
    });
    std::vector<fs::path> paths;
    for (std::size_t i = from; i < names.size(); ++i) paths.push_back(work / "shots" / names[i]);
    return paths;
  }

  // Xwayland's monitors in RandR's order, as xrandr lists them.
  std::vector<XMonitor> x_monitors() const {
    const auto listed = desktop().run({"xrandr", "--listmonitors"});
    std::vector<XMonitor> monitors;
    for (const std::string& line : split_lines(listed.out)) {
      char name[64] = {};
      XMonitor monitor;
      if (std::sscanf(line.c_str(), " %*d: %*[+*]%63s %u/%*dx%u/%*d%d%d", name, &monitor.width,
                      &monitor.height, &monitor.x, &monitor.y) == 5) {
        monitor.name = name;
        monitors.push_back(monitor);
      }
    }
    return monitors;
  }

  // Each file shows its monitor's output exactly as KWin's own CaptureScreen does, with the
  // pointer or without; and it shows that output's pattern.
  void expect_kwins_pictures(const std::vector<fs::path>& files, bool pointer) const {
    const KWinLayout& layout = desktop().layout();
    const auto monitors = x_monitors();
    ASSERT_EQ(monitors.size(), layout.outputs);
    ASSERT_EQ(files.size(), monitors.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // KWin lays its outputs side by side, Virtual-0 first, in logical pixels.
      const std::size_t output = static_cast<std::size_t>(monitors[i].x) / layout.width;
      ASSERT_EQ(monitors[i].x, desktop().output_x(output)) << monitors[i].name;
      std::string why;
      const auto kwin = desktop().reference_capture(output, pointer, &why);
      ASSERT_TRUE(kwin) << why;
      const auto saved = try_read_png(files[i]);
      ASSERT_TRUE(saved) << files[i];
      EXPECT_EQ(saved->width, layout.native_width()) << files[i];
      EXPECT_EQ(saved->height, layout.native_height()) << files[i];
      EXPECT_EQ(pattern_mismatch(*saved, kwin_pattern(output)), "") << files[i];
      EXPECT_TRUE(saved->pixels == kwin->pixels)
          << files[i] << " differs from KWin's CaptureScreen of "
          << HeadlessKWin::output_name(output) << " in "
          << std::inner_product(saved->pixels.begin(), saved->pixels.end(), kwin->pixels.begin(),
                                std::size_t{0}, std::plus<>(), std::not_equal_to<>())
          << " bytes";
    }
  }

  // The granted companion through KWin: one file per monitor without the pointer, with
  // ~/Pictures missing and then present, and nothing ever written there.
  void expect_presses_through_kwin() {
    start(companion_);
    press_home();
    expect_kwins_pictures(shots(), false);
    desktop().set_pictures(true);
    press_home();
    expect_kwins_pictures(shots(desktop().layout().outputs), false);
    EXPECT_EQ(files_in(desktop().pictures()), std::vector<std::string>{});
    EXPECT_EQ(companion->err(), "") << desktop().logs();
  }

  static inline std::unique_ptr<HeadlessKWin> desktop_;
  static inline std::string setup_error_;
  static inline fs::path companion_;
  static inline fs::path ungranted_;
  static inline fs::path probe_;
  static inline fs::path ungranted_probe_;
  static inline int tests_ = 0;
  fs::path work;
  std::string game_name = unique_game_name();
  // The game outlives the companion, which therefore never sees it end.
  std::optional<FakeGame> game;
  std::optional<Companion> companion;
};

using KdeOneOutputTest = KdeSession<one_output>;
using KdeTwoOutputsTest = KdeSession<two_outputs>;
using KdeScaledTest = KdeSession<two_scaled_outputs>;

TEST_F(KdeOneOutputTest, HomeSavesKWinsPictureWithoutThePointer) { expect_presses_through_kwin(); }

TEST_F(KdeTwoOutputsTest, HomeSavesEachOutputsPicture) { expect_presses_through_kwin(); }

TEST_F(KdeScaledTest, HomeSavesEachOutputAtItsNativeSize) { expect_presses_through_kwin(); }

TEST_F(KdeTwoOutputsTest, WithoutTheDesktopFileThePortalSavesThePictureWithThePointer) {
  // The KDE portal saves into ~/Pictures first, and draws the pointer as KWin does when asked.
  desktop().set_pictures(true);
  start(ungranted_);
  press_home();
  EXPECT_EQ(companion->err(), "");
  expect_kwins_pictures(shots(), true);
  // Its file is removed once read.
  EXPECT_EQ(files_in(desktop().pictures()), std::vector<std::string>{});
}

TEST_F(KdeTwoOutputsTest, KWinsWayAloneSaysWhyItCannot) {
  const std::string out = (work / "shot.png").string();
  const struct {
    fs::path probe;
    std::vector<std::string> monitors;
    std::string error;
  } cases[] = {
      {ungranted_probe_,
       {},
       "KWin's screenshot service (org.kde.KWin.ScreenShot2): CaptureScreen of Virtual-0: "
       "org.kde.KWin.ScreenShot2.Error.NoAuthorized: "},
      {probe_,
       {"XWAYLAND0:1280x720+0+0", "FAR:640x480+5000+0"},
       "KWin's screenshot service (org.kde.KWin.ScreenShot2): no screen of KWin lies at "
       "640x480+5000+0 (monitor FAR)\n"},
      {probe_, {"XWAYLAND0:1280x720+0+0"}, ""},
  };
  for (const auto& each : cases) {
    std::vector<std::string> argv = {each.probe.string(), "capture", out};
    argv.insert(argv.end(), each.monitors.begin(), each.monitors.end());
    const auto result = desktop().run(argv);
    EXPECT_EQ(result.status, each.error.empty() ? 0 : 2) << result.err;
    EXPECT_EQ(result.err.substr(0, each.error.size()), each.error);
  }
  // Without a round trip: our desktop file names the companion, not the probe.
  const auto unavailable = desktop().run({probe_.string(), "unavailable"});
  EXPECT_NE(unavailable.out.find("qu4rn-companion.desktop names " + companion_.string() +
                                 ", not this program (" + probe_.string() + ")"),
            std::string::npos)
      << unavailable.out;
}

}  // namespace
}  // namespace qu4rn::testing
