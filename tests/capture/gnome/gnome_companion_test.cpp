// The real binary on a real headless GNOME Shell (two monitors, each covered by a window of known
// colours), run as the desktop's user with the environment a GNOME session gives a service: the
// start-up line while the portal's screenshot permission is missing, presses through the portal
// with it, and a press while the permission dialog waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "headless_gnome.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";
constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
const std::string kDesktopPortal =
    "the desktop portal's Screenshot (org.freedesktop.portal.Screenshot): ";
constexpr std::string_view kNeedsPermission = "Screenshots need a one-time permission: ";
constexpr std::string_view kGrant =
    "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore --object-path "
    "/org/freedesktop/impl/portal/PermissionStore --method "
    "org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' "
    "\"['yes']\"";
constexpr std::string_view kGame = "Gnome Game";
// Evdev keycodes: the access dialog's first button is Deny, Tab moves to Allow.
constexpr std::uint32_t kTab = 15;
constexpr std::uint32_t kReturn = 28;

std::vector<GnomeMonitor> two_monitors() {
  const auto outputs = two_outputs();
  return {{1280, 720, outputs[0].pattern}, {800, 600, outputs[1].pattern}};
}

// Every file and folder below dir, as paths relative to it.
std::set<std::string> entries_below(const fs::path& dir) {
  std::set<std::string> entries;
  std::error_code error;
  // The document portal's mount in the runtime folder is closed to other users.
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.insert(it->path().lexically_relative(dir).string());
  }
  return entries;
}

std::string added(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string names;
  for (const auto& name : after) {
    if (!before.contains(name)) names += name + " ";
  }
  return names;
}

class GnomeCompanionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = std::make_unique<HeadlessGnome>(two_monitors());
      if (!desktop_->show_patterns()) {
        throw std::runtime_error("the patterns do not show:\n" + desktop_->logs());
      }
    } catch (const std::exception& error) {
      setup_error_ = error.what();
      desktop_.reset();
    }
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_) << setup_error_;
    work = desktop_->make_user_dir("work-" + std::to_string(++tests_));
  }
  void TearDown() override {
    companion.reset();
    game.reset();
  }

  HeadlessGnome& desktop() const { return *desktop_; }

  // Starts the companion in its own folder with the session's environment and waits until it
  // listens; with_game, also until its game is active.
  void start(bool with_game) {
    const fs::path tags = work / "tags.cfg";
    fs::copy_file(tag_file(), tags, fs::copy_options::overwrite_existing);
    write_file(work / "config.json",
               "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
                   "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
                   tags.string() +
                   "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
                   "[{\"name\": \"" +
                   std::string(kGame) + "\", \"quarn_id\": \"43\", \"exe_name\": \"" + game_name +
                   "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
    companion.reset();
    Companion::Options options;
    options.cwd = work;
    options.binary = desktop().runnable_copy(companion_binary());
    options.wrapper = desktop().user().wrapper;
    options.set_env = desktop().client_env();
    companion.emplace(options);
    // Long steps: a press answered after its step ends would be answered during the game.
    const bool listening = wait_until(
        [&] {
          desktop().run({"xdotool", "key", "Home"});
          return companion->wait_for_out(kNoGame, 3s);
        },
        60s);
    ASSERT_TRUE(listening) << companion->out() << companion->err() << desktop().logs();
    ASSERT_TRUE(wait_until([&] {
      return occurrences(companion->out(), kGoing) == occurrences(companion->out(), kNoGame);
    }));
    if (!with_game) return;
    game.emplace(game_name);
    ASSERT_TRUE(companion->wait_for_out("Deploying dummie window for Gnome Game\n", 20s))
        << companion->out() << companion->err();
  }

  // Presses Home during the game and waits until the pass has ended either way; returns how
  // long that took from the key.
  std::chrono::milliseconds press_home(std::chrono::milliseconds timeout = 60s) {
    const std::size_t going = occurrences(companion->out(), kGoing);
    const std::size_t ended =
        occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed);
    const auto pressed = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop().run({"xdotool", "key", "Home"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return occurrences(companion->out(), kGoing) > going; }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
          return occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed) >
                 ended;
        },
        timeout))
        << companion->out() << companion->err();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 pressed);
  }

  std::vector<fs::path> shots() const {
    std::vector<fs::path> paths;
    for (const auto& name : files_in(work / "shots")) paths.push_back(work / "shots" / name);
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
      const auto x = parse_screenshot_name(a.filename().string(), kGame);
      const auto y = parse_screenshot_name(b.filename().string(), kGame);
      return std::pair(x->time, x->attempt) < std::pair(y->time, y->attempt);
    });
    return paths;
  }

  static inline std::unique_ptr<HeadlessGnome> desktop_;
  static inline std::string setup_error_;
  static inline int tests_ = 0;
  fs::path work;
  std::string game_name = unique_game_name();
  std::optional<FakeGame> game;
  std::optional<Companion> companion;
};

TEST_F(GnomeCompanionTest, StartupLineGivesTheCommandThatGrantsThePermission) {
  desktop().set_screenshot_permission(false);
  start(false);
  EXPECT_EQ(companion->err(), std::string(kNeedsPermission) + std::string(kGrant) + "\n");

  // The command as printed, as the player would paste it.
  const auto granted = desktop().run({"sh", "-c", std::string(kGrant)});
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(desktop().screenshot_permission(), "yes");

  start(false);
  EXPECT_EQ(companion->err(), "");
}

TEST_F(GnomeCompanionTest, WithThePermissionEachMonitorIsSavedTaggedAndNothingIsLeftBehind) {
  desktop().set_screenshot_permission(true);
  start(true);
  const auto home_before = entries_below(desktop().home());
  const auto runtime_before = entries_below(desktop().runtime_dir());

  press_home();
  EXPECT_EQ(added(home_before, entries_below(desktop().home())), "");
  EXPECT_EQ(added(runtime_before, entries_below(desktop().runtime_dir())), "");
  EXPECT_EQ(companion->err(), "");
  const auto files = shots();
  ASSERT_EQ(files.size(), 2u);
  // What the Shell's own screenshot shows of each monitor, pixel for pixel.
  std::optional<RgbaImage> desktop_picture;
  ASSERT_TRUE(wait_until([&] {
    desktop_picture = desktop().screenshot();
    return desktop_picture && desktop().patterns_mismatch(*desktop_picture).empty();
  })) << desktop().logs();
  const auto layout = desktop().layout();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto image = try_read_png(files[i]);
    ASSERT_TRUE(image) << files[i];
    const auto& monitor = layout[i];
    ASSERT_EQ(image->width, monitor.width) << files[i];
    ASSERT_EQ(image->height, monitor.height) << files[i];
    EXPECT_EQ(pattern_mismatch(*image, desktop().monitors()[i].pattern), "") << files[i];
    EXPECT_TRUE(image->pixels == expected_rgba(*desktop_picture, std::uint32_t(monitor.x),
                                               std::uint32_t(monitor.y), monitor.width,
                                               monitor.height))
        << files[i] << " differs from the Shell's own screenshot";
    const auto tags = read_tags(files[i]);
    EXPECT_TRUE(is_upper_v4_guid(tags.at("GUID"))) << tags.at("GUID");
    EXPECT_EQ(tags.at("GameID"), "43");
    EXPECT_EQ(tags.at("GameName"), kGame);
    EXPECT_EQ(tags.at("ScreenshotTimestamp"),
              std::to_string(parse_screenshot_name(files[i].filename().string(), kGame)->time));
  }
}

TEST_F(GnomeCompanionTest, APressWhileTheDialogWaitsFailsAtOnceUntilItIsAnswered) {
  desktop().set_screenshot_permission(false);
  start(true);
  // The portal asks the player; nobody answers within the 30 s the press waits.
  ASSERT_EQ(desktop().run({"xdotool", "key", "Home"}).status, 0);
  ASSERT_TRUE(companion->wait_for_err("desktop portal: " + kDesktopPortal +
                                          "no answer within 30 s (a permission dialog may be "
                                          "waiting)\n",
                                      60s))
      << companion->err();
  ASSERT_FALSE(desktop().patterns_mismatch(*desktop().screenshot()).empty())
      << "no dialog on screen";

  // A press that queued behind the dialog would wait 30 s more.
  const std::string still_waiting = "desktop portal: " + kDesktopPortal +
                                    "a permission dialog is still waiting for an answer since an "
                                    "earlier press; allow it, then press again\n";
  const std::size_t failed = occurrences(companion->err(), still_waiting);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(desktop().run({"xdotool", "key", "Home"}).status, 0);
  ASSERT_TRUE(
      wait_until([&] { return occurrences(companion->err(), still_waiting) > failed; }, 15s))
      << companion->err();
  std::cout << "a press while the dialog waits failed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - pressed)
                   .count()
            << " ms\n";
  EXPECT_TRUE(files_in(work / "shots").empty());

  // Answered, the dialog goes, and the next press asks again; allowed in time, it is saved and
  // the permission kept.
  desktop().type_keycodes({kTab, kReturn});
  ASSERT_TRUE(wait_until([&] {
    const auto picture = desktop().screenshot();
    return picture && desktop().patterns_mismatch(*picture).empty();
  })) << "the dialog stays";
  ASSERT_EQ(desktop().run({"xdotool", "key", "Home"}).status, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto picture = desktop().screenshot();
        return picture && !desktop().patterns_mismatch(*picture).empty();
      },
      20s))
      << "no new dialog";
  desktop().type_keycodes({kTab, kReturn});
  ASSERT_TRUE(companion->wait_for_out(kTaken, 30s)) << companion->out() << companion->err();
  EXPECT_EQ(files_in(work / "shots").size(), 2u);
  EXPECT_EQ(desktop().screenshot_permission(), "yes");
  for (const auto& name : entries_below(desktop().home())) EXPECT_FALSE(name.ends_with(".png"));
}

}  // namespace
}  // namespace qu4rn::testing
