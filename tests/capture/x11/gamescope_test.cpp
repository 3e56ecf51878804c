// The real binary on a real gamescope, nested on Xvfb and run as the desktop's user: Home saves
// one tagged PNG per monitor with what gamescope shows and leaves no gamescope.png behind; a
// /tmp/gamescope.png that is old, another user's or a link is neither read nor removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11/gamescope_screenshot.hpp"
#include "nested_gamescope.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";
constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
constexpr std::string_view kGame = "Handheld Game";

// One gamescope for the program; each test has its own folder, game and companion.
class GamescopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      gamescope_ = std::make_unique<NestedGamescope>();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { gamescope_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(gamescope_) << setup_error_;
    work = gamescope().make_user_dir("work-" + std::to_string(++tests_));
  }
  void TearDown() override {
    companion.reset();
    game.reset();
    std::error_code ignored;
    fs::remove(kGamescopeScreenshotFile, ignored);
  }

  static NestedGamescope& gamescope() { return *gamescope_; }

  // Starts the companion as the desktop's user on gamescope's Xwayland and waits until it
  // listens and its game is active.
  void start() {
    const fs::path tags = work / "tags.cfg";
    fs::copy_file(tag_file(), tags);
    write_file(work / "config.json",
               "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
                   "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
                   tags.string() +
                   "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
                   "[{\"name\": \"" +
                   std::string(kGame) + "\", \"quarn_id\": \"5\", \"exe_name\": \"" + game_name +
                   "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
    Companion::Options options;
    options.cwd = work;
    options.binary = gamescope().runnable_copy(companion_binary());
    options.wrapper = gamescope().user().wrapper;
    options.set_env = gamescope().client_env();
    companion.emplace(options);
    // While no game runs, so that the presses take no screenshot.
    ASSERT_TRUE(companion->press_until_answered([&] { press(); }, kNoGame))
        << companion->out() << companion->err() << gamescope().logs();
    game.emplace(game_name);
    ASSERT_TRUE(companion->wait_for_out("Deploying dummie window for Handheld Game\n", 20s))
        << companion->out() << companion->err();
  }

  void press() const { gamescope().run({"xdotool", "key", "Home"}); }

  // One press of Home during the game; waits until its pass has ended either way.
  void press_home() {
    const std::size_t before = occurrences(companion->out(), kGoing);
    const std::size_t ended =
        occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed);
    press();
    ASSERT_TRUE(wait_until([&] { return occurrences(companion->out(), kGoing) > before; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] {
          return occurrences(companion->out(), kTaken) + occurrences(companion->err(), kFailed) >
                 ended;
        },
        60s))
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

  // file holds the columns x to x + width of what gamescope shows, and the game's tags.
  void expect_shows(const fs::path& file, std::uint32_t x, std::uint32_t width) const {
    const auto image = try_read_png(file);
    ASSERT_TRUE(image) << file;
    const RgbaImage& picture = gamescope().picture();
    ASSERT_EQ(image->width, width) << file;
    ASSERT_EQ(image->height, picture.height) << file;
    EXPECT_TRUE(image->pixels == expected_rgba(picture, x, 0, width, picture.height)) << file;
    const auto tags = read_tags(file);
    EXPECT_EQ(tags.count("GameName") == 1 ? tags.at("GameName") : "", kGame) << file;
    EXPECT_EQ(tags.count("GameID") == 1 ? tags.at("GameID") : "", "5") << file;
  }

  static inline std::unique_ptr<NestedGamescope> gamescope_;
  static inline std::string setup_error_;
  static inline int tests_ = 0;
  fs::path work;
  std::string game_name = unique_game_name();
  // The game outlives the companion, which therefore never sees it end.
  std::optional<FakeGame> game;
  std::optional<Companion> companion;
};

TEST_F(GamescopeTest, HomeSavesWhatGamescopeShowsAndLeavesNoFileBehind) {
  start();
  for (std::size_t presses = 1; presses <= 2; ++presses) {
    press_home();
    EXPECT_EQ(companion->err(), "");
    const auto files = shots();
    ASSERT_EQ(files.size(), presses);
    expect_shows(files.back(), 0, gamescope().picture().width);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kGamescopeScreenshotFile)));
  }
}

TEST_F(GamescopeTest, MonitorsShareTheOnePicture) {
  const std::uint32_t half = gamescope().picture().width / 2;
  const std::string size =
      std::to_string(half) + "/1x" + std::to_string(gamescope().picture().height) + "/1+";
  ASSERT_EQ(gamescope().run({"xrandr", "--setmonitor", "LEFT", size + "0+0", "XWAYLAND0"}).status,
            0);
  // Gone again after the test, whatever its end: the other tests share the gamescope.
  struct Joined {
    ~Joined() {
      gamescope().run({"xrandr", "--delmonitor", "LEFT"});
      gamescope().run({"xrandr", "--delmonitor", "RIGHT"});
    }
  } joined;
  ASSERT_EQ(
      gamescope()
          .run({"xrandr", "--setmonitor", "RIGHT", size + std::to_string(half) + "+0", "none"})
          .status,
      0);
  start();
  press_home();
  EXPECT_EQ(companion->err(), "");
  const auto files = shots();
  ASSERT_EQ(files.size(), 2u);
  expect_shows(files[0], 0, half);
  expect_shows(files[1], half, half);
}

TEST_F(GamescopeTest, AnyOtherXServerIsNoGamescope) {
  const GamescopeScreenshot way(gamescope().host_display().c_str());
  const auto why = way.unavailable();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why,
            "the X display is not gamescope's first Xwayland (its root window has no "
            "GAMESCOPE_FOCUSABLE_APPS)");
}

// A /tmp/gamescope.png that gamescope cannot write over, or writes through.
struct Planted {
  std::string name;
  std::function<void(const NestedGamescope&, const fs::path& elsewhere)> plant;
  std::string reason;  // after "/tmp/gamescope.png "
};

class GamescopeLeavesAlone : public GamescopeTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(GamescopeLeavesAlone, AFileThatIsNotTheFreshPictureOfThisUser) {
  const fs::path elsewhere = gamescope().make_user_dir("elsewhere-" + std::to_string(tests_));
  GetParam().plant(gamescope(), elsewhere);
  struct stat before {};
  ASSERT_EQ(::lstat(kGamescopeScreenshotFile.c_str(), &before), 0);
  const bool link = S_ISLNK(before.st_mode);
  const std::string content = link ? "" : read_file(kGamescopeScreenshotFile);

  start();
  press_home();
  EXPECT_NE(companion->err().find("; gamescope: " + kGamescopeScreenshotFile.string() + " " +
                                  GetParam().reason),
            std::string::npos)
      << companion->err();
  EXPECT_EQ(files_in(work / "shots"), std::vector<std::string>{});
  struct stat after {};
  ASSERT_EQ(::lstat(kGamescopeScreenshotFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  if (!link) {
    EXPECT_TRUE(read_file(kGamescopeScreenshotFile) == content);
  }
  EXPECT_TRUE(companion->running());
}

void plant_picture(const fs::path& path) { save_png(path, test_picture(4, 4)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, GamescopeLeavesAlone,
    ::testing::Values(
        // The user's own, but from an hour ago and not writable: gamescope cannot renew it.
        Planted{"Old",
                [](const NestedGamescope& session, const fs::path&) {
                  plant_picture(kGamescopeScreenshotFile);
                  ASSERT_EQ(::chown(kGamescopeScreenshotFile.c_str(), session.user().uid,
                                    session.user().gid),
                            0);
                  fs::permissions(kGamescopeScreenshotFile, fs::perms::owner_read);
                  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0},
                                                {::time(nullptr) - 3600, 0}};
                  ASSERT_EQ(::utimensat(AT_FDCWD, kGamescopeScreenshotFile.c_str(), hour_ago, 0),
                            0);
                },
                "was written before the request: an old picture; left alone"},
        Planted{"AnotherUsers",
                [](const NestedGamescope&, const fs::path&) {
                  plant_picture(kGamescopeScreenshotFile);
                },
                "belongs to user 0, not to this one"},
        // gamescope writes through it; the link and what it points at stay.
        Planted{"SymbolicLink",
                [](const NestedGamescope&, const fs::path& elsewhere) {
                  fs::create_symlink(elsewhere / "target.png", kGamescopeScreenshotFile);
                },
                "is a symbolic link; left alone"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace qu4rn::testing
