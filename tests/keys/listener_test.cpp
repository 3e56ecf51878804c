// The real binary on a private Xvfb, driven by xdotool: the Home key, the screenshots it takes, and
// a listener that cannot be set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <random>

#include "screenshot_test_util.hpp"
#include "support.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace qu4rn {
namespace {

using namespace testing;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";

std::string json_text(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// A working directory with a config.json for one game, and the companion running in it.
class CompanionOnDisplay {
 public:
  struct Settings {
    std::string game_exe = "zqs-nothing-runs";
    std::string photo_key = "Home";
    // Relative to the working directory unless absolute.
    std::string screenshot_path = "shots";
    EnvPairs env;
    std::vector<std::string> unset_env;
    std::vector<std::string> wrapper;
    bool relayed_stdout = false;
  };

  CompanionOnDisplay(const Xvfb* xvfb, Settings settings)
      : xvfb_(xvfb), settings_(std::move(settings)) {
    write_file(cwd_ / "config.json",
               "{\"companion\": {\"qu4rn_wineprefix\": " + json_text((cwd_ / "prefix").string()) +
                   ", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": " +
                   json_text(tag_file().string()) +
                   ", \"screenshot_path\": " + json_text(settings_.screenshot_path) +
                   ", \"photo_key\": " + json_text(settings_.photo_key) +
                   "}, \"games\": [{\"name\": \"Test Game\", \"quarn_id\": \"77\", \"exe_name\": " +
                   json_text(settings_.game_exe) +
                   ", \"path_to_dummy\": \"C:\\\\Dummy\\\\Flight.exe\"}]}");
    Companion::Options options{.cwd = cwd_.path(),
                               .set_env = settings_.env,
                               .unset_env = settings_.unset_env,
                               .wrapper = settings_.wrapper,
                               .close_stdout = false,
                               .broken_stdout = false,
                               .relayed_stdout = settings_.relayed_stdout};
    if (xvfb_ != nullptr) options.set_env.push_back(xvfb_->env());
    companion_.emplace(options);
  }

  Companion& companion() { return *companion_; }
  std::filesystem::path shots() const { return cwd_ / settings_.screenshot_path; }
  std::string out() const { return companion_->out(); }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_checked(args, {xvfb_->env()});
  }

  // Whether the listener answered Home in time. Presses made before it recorded are never
  // answered; a press it did see may be answered late, the answer coming in the press's turn: a
  // while for every press made to be answered, so that none is left to meet a game started next.
  bool wait_until_listening() {
    std::size_t presses = 0;
    const bool answered = companion_->press_until_answered(
        [&] {
          ++presses;
          xdotool({"key", "Home"});
        },
        kGoing);
    wait_until([&] { return occurrences(out(), kNoGame) >= presses; }, std::chrono::seconds(5));
    return answered;
  }

  // Waits until standard output holds the line times; events are handled in order, so every
  // event sent before the last of them has been handled too.
  bool wait_for_count(std::string_view line, std::size_t times) {
    return wait_until([&] { return occurrences(out(), line) >= times; }, std::chrono::seconds(15));
  }

 private:
  const Xvfb* xvfb_;
  Settings settings_;
  TempDir cwd_;
  std::optional<Companion> companion_;
};

TEST(KeyListener, OnlyPressesOfThePhysicalHomeKeyTrigger) {
  Xvfb xvfb;
  CompanionOnDisplay::Settings settings;
  settings.photo_key = "End";
  CompanionOnDisplay run(&xvfb, settings);
  ASSERT_TRUE(run.wait_until_listening()) << run.out() << run.companion().err();
  ASSERT_TRUE(run.wait_for_count(kNoGame, 1));
  const std::size_t start = occurrences(run.out(), kGoing);

  // None of these is a press of Home.
  run.xdotool({"keyup", "Home"});
  run.xdotool({"key", "KP_Home"});  // keycode 79
  run.xdotool({"key", "End"});      // the configured photo_key does nothing
  run.xdotool({"click", "1"});
  run.xdotool({"click", "2"});
  run.xdotool({"click", "3"});
  for (const char* wheel : {"4", "5", "6", "7"}) run.xdotool({"click", wheel});
  run.xdotool({"mousemove", "5", "5"});
  run.xdotool({"mousemove", "100", "60"});
  // The Home symbol on another key does not make it the Home key.
  run_checked({"xmodmap", "-e", "keycode 38 = Home"}, {xvfb.env()});
  run.xdotool({"key", "38"});
  // One real press with release: exactly one more line, and nothing from the events before it.
  // By keycode: xdotool would now type the Home symbol with keycode 38.
  run.xdotool({"key", "110"});
  ASSERT_TRUE(run.wait_for_count(kGoing, start + 1)) << run.out();
  ASSERT_TRUE(run.wait_for_count(kNoGame, start + 1)) << run.out();

  // Modifiers are not consulted, and the physical key counts whatever symbol it carries.
  run.xdotool({"key", "ctrl+110"});
  run.xdotool({"key", "shift+110"});
  run.xdotool({"key", "alt+110"});
  run_checked({"xmodmap", "-e", "keycode 110 = a"}, {xvfb.env()});
  run.xdotool({"key", "110"});
  ASSERT_TRUE(run.wait_for_count(kNoGame, start + 5)) << run.out();

  const std::string out = run.out();
  EXPECT_EQ(occurrences(out, kGoing), start + 5) << out;
  // Each announcement is followed by its answer, nothing else is printed.
  const std::string lines = out.substr(out.find(kGoing));
  std::string expected;
  for (std::size_t i = 0; i < start + 5; ++i) expected.append(kGoing).append(kNoGame);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(run.companion().err(), "");
  EXPECT_FALSE(std::filesystem::exists(run.shots()));
  EXPECT_TRUE(run.companion().running());
}

TEST(KeyListener, NoDisplayIsAKeyboardError) {
  CompanionOnDisplay::Settings settings;
  settings.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  CompanionOnDisplay run(nullptr, settings);
  EXPECT_TRUE(run.companion().wait_for_out("Error : KeyboardError\n")) << run.out();
  EXPECT_EQ(occurrences(run.out(), "Error : "), 1u);
  EXPECT_EQ(run.companion().err(), "");
}

TEST(KeyListener, ServerWithoutRecordIsAnXRecordExtensionError) {
  Xvfb xvfb(Xvfb::Options{.width = 320,
                          .height = 200,
                          .depth = 24,
                          .disabled_extensions = {"RECORD"},
                          .extra_args = {}});
  CompanionOnDisplay run(&xvfb, CompanionOnDisplay::Settings{});
  EXPECT_TRUE(run.companion().wait_for_out("Error : XRecordExtensionError\n")) << run.out();
  EXPECT_EQ(run.companion().err(), "");
}

// Random pixels do not compress: the PNG is as large as the screen's pixels.
RgbaImage noise_picture(std::uint32_t width, std::uint32_t height) {
  RgbaImage noise{width, height, PictureBytes(std::size_t{width} * height * 4)};
  std::mt19937 random(7);
  for (auto& byte : noise.pixels) byte = static_cast<std::uint8_t>(random());
  return noise;
}

// Screenshots during a game: a fake game process that detection finds, then Home. The game is
// declared before the companion, so the companion is killed first and never runs pkill.
class GameScreenshots : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 320;
  static constexpr std::uint32_t kHeight = 180;
  static constexpr std::string_view kSaved = "Photo taken! Saved on shots\n";

  GameScreenshots() { paint_root(xvfb_.display(), picture_); }

  // Starts the companion, waits until it listens, then starts the game and waits for detection.
  void start(CompanionOnDisplay::Settings settings = {}) {
    settings.game_exe = game_name_;
    run_.emplace(&xvfb_, settings);
    ASSERT_TRUE(run_->wait_until_listening()) << run_->out() << run_->companion().err();
    game_.emplace(game_name_);
    ASSERT_TRUE(run_->companion().wait_for_out("Deploying dummie window for Test Game\n",
                                               std::chrono::seconds(15)))
        << run_->out() << run_->companion().err();
  }

  void press_home() { run_->xdotool({"key", "110"}); }

  void expect_picture(const std::filesystem::path& path, std::uint32_t x, std::uint32_t width) {
    const RgbaImage png = read_png(path);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, kHeight);
    EXPECT_TRUE(png.pixels == expected_rgba(picture_, x, 0, width, kHeight)) << path << " differs";
  }

  Xvfb xvfb_{Xvfb::Options{.width = kWidth,
                           .height = kHeight,
                           .depth = 24,
                           .disabled_extensions = {},
                           .extra_args = {}}};
  RgbaImage picture_ = test_picture(kWidth, kHeight);
  std::string game_name_ = unique_game_name();
  std::optional<FakeGame> game_;
  std::optional<CompanionOnDisplay> run_;
};

TEST_F(GameScreenshots, HomeTakesOneTaggedPngOfTheScreen) {
  start();
  const auto before = std::chrono::system_clock::now();
  press_home();
  ASSERT_TRUE(run_->wait_for_count(kSaved, 1)) << run_->out() << run_->companion().err();
  const auto after = std::chrono::system_clock::now();
  const auto files = files_in(run_->shots());
  ASSERT_EQ(files.size(), 1u);
  const auto name = parse_screenshot_name(files[0], "Test Game");
  ASSERT_TRUE(name && name->attempt == 1) << files[0];
  EXPECT_GE(name->time, std::chrono::system_clock::to_time_t(before));
  EXPECT_LE(name->time, std::chrono::system_clock::to_time_t(after));
  expect_picture(run_->shots() / files[0], 0, kWidth);
  const auto tags = read_tags(run_->shots() / files[0]);
  EXPECT_TRUE(is_upper_v4_guid(tags.at("GUID"))) << tags.at("GUID");
  EXPECT_EQ(tags.at("GameID"), "77");
  EXPECT_EQ(tags.at("GameName"), "Test Game");
  EXPECT_EQ(tags.at("ScreenshotTimestamp"), std::to_string(name->time));
  EXPECT_EQ(run_->companion().err(), "");
}

TEST_F(GameScreenshots, KilledWhileWritingLeavesNoFileUnderAScreenshotsName) {
  paint_root(xvfb_.display(), noise_picture(kWidth, kHeight));
  CompanionOnDisplay::Settings settings;
  // The write that crosses 50,000 bytes ends the process (SIGXFSZ), in the middle of the PNG.
  settings.wrapper = {"prlimit", "--fsize=50000", "--core=0"};
  start(settings);
  press_home();
  EXPECT_EQ(run_->companion().wait_exit(std::chrono::seconds(15)), 128 + SIGXFSZ);
  EXPECT_EQ(files_in(run_->shots()), std::vector<std::string>{});
}

TEST_F(GameScreenshots, StandardOutputWhoseReaderWentIsReportedOnceAndPressesGoOn) {
  CompanionOnDisplay::Settings settings;
  settings.relayed_stdout = true;
  start(settings);
  run_->companion().end_stdout_reader();
  const std::string report =
      "Failed to write to standard output: Broken pipe (os error 32, BrokenPipe)\n";
  // Nothing on standard output tells that a press is done: its file is tagged then.
  auto tagged_files = [&] {
    std::size_t tagged = 0;
    for (const auto& name : files_in(run_->shots())) {
      if (name.ends_with(".png") && read_tags(run_->shots() / name).count("GameName") == 1)
        ++tagged;
    }
    return tagged;
  };
  press_home();
  ASSERT_TRUE(run_->companion().wait_for_err(report)) << run_->companion().err();
  ASSERT_TRUE(wait_until([&] { return tagged_files() == 1; }));
  press_home();
  ASSERT_TRUE(wait_until([&] { return tagged_files() == 2; }));
  for (const auto& name : files_in(run_->shots())) expect_picture(run_->shots() / name, 0, kWidth);
  EXPECT_EQ(run_->companion().err(), report);
  // Both workers still run beside the main thread.
  const auto tasks = std::filesystem::directory_iterator(
      "/proc/" + std::to_string(run_->companion().pid()) + "/task");
  EXPECT_GE(std::distance(tasks, std::filesystem::directory_iterator()), 3);
}

TEST_F(GameScreenshots, RelativeFolderBeginningWithADashIsTagged) {
  CompanionOnDisplay::Settings settings;
  settings.screenshot_path = "-shots";
  start(settings);
  press_home();
  ASSERT_TRUE(run_->wait_for_count("Photo taken! Saved on -shots\n", 1))
      << run_->out() << run_->companion().err();
  EXPECT_EQ(run_->companion().err(), "");
  const auto files = files_in(run_->shots());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_tags(run_->shots() / files[0]).at("GameName"), "Test Game");
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Presses on an 8K screen, whose saves take long enough to press again meanwhile, with an
// exiftool that holds the first save until the test lets it go.
class EightKScreenshots : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 7680;
  static constexpr std::uint32_t kHeight = 4320;
  static constexpr long kPictureKb = long{kWidth} * kHeight * 4 / 1024;
  static constexpr std::string_view kSaved = "Photo taken! Saved on shots\n";

  void start() {
    CompanionOnDisplay::Settings settings;
    settings.game_exe = game_name_;
    settings.env = {exiftool_.path_env()};
    run_.emplace(&xvfb_, settings);
    ASSERT_TRUE(run_->wait_until_listening()) << run_->out() << run_->companion().err();
    game_.emplace(game_name_);
    ASSERT_TRUE(run_->companion().wait_for_out("Deploying dummie window for Test Game\n",
                                               std::chrono::seconds(15)))
        << run_->out() << run_->companion().err();
  }

  void paint(const char* colour) { run_checked({"xsetroot", "-solid", colour}, {xvfb_.env()}); }
  long companion_kb(std::string_view field) { return status_kb(run_->companion().pid(), field); }
  bool wait_for_saved(std::size_t presses) const {
    return wait_until([&] { return occurrences(run_->out(), kSaved) >= presses; },
                      std::chrono::minutes(4));
  }
  // What standard output shows once the game is found: a pair of lines per press.
  std::string lines_of_presses() const {
    const std::string out = run_->out();
    const std::string found = "Deploying dummie window for Test Game\n";
    return out.substr(out.find(found) + found.size());
  }
  // The screenshots in press order: by capture time, then by their number within the second.
  std::vector<std::pair<std::string, ScreenshotName>> screenshots() const {
    std::vector<std::pair<std::string, ScreenshotName>> found;
    for (const std::string& file : files_in(run_->shots())) {
      const auto name = parse_screenshot_name(file, "Test Game");
      if (!name) ADD_FAILURE() << file;
      if (name) found.emplace_back(file, *name);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.time, a.second.attempt) <
             std::pair(b.second.time, b.second.attempt);
    });
    return found;
  }
  // Whether the file shows the whole screen in one colour, and its tags its own second.
  void expect_screenshot(const std::pair<std::string, ScreenshotName>& file,
                         std::array<std::uint8_t, 3> colour) const {
    const RgbaImage png = read_png(run_->shots() / file.first);
    EXPECT_EQ(png.width, kWidth);
    EXPECT_EQ(png.height, kHeight);
    std::size_t other = 0;
    for (std::size_t i = 0; i < png.pixels.size(); i += 4) {
      if (png.pixels[i] != colour[0] || png.pixels[i + 1] != colour[1] ||
          png.pixels[i + 2] != colour[2]) {
        ++other;
      }
    }
    EXPECT_EQ(other, 0u) << file.first;
    const auto tags = read_tags(run_->shots() / file.first);
    EXPECT_EQ(tags.at("ScreenshotTimestamp"), std::to_string(file.second.time)) << file.first;
    EXPECT_TRUE(is_upper_v4_guid(tags.at("GUID"))) << file.first;
  }

  Xvfb xvfb_{Xvfb::Options{.width = kWidth,
                           .height = kHeight,
                           .depth = 24,
                           .disabled_extensions = {},
                           .extra_args = {}}};
  HeldExiftool exiftool_;
  std::string game_name_ = unique_game_name();
  std::optional<FakeGame> game_;
  std::optional<CompanionOnDisplay> run_;
};

TEST_F(EightKScreenshots, PressWhileAnotherSavesIsCapturedAtItsOwnInstant) {
  start();
  paint("#ff0000");
  const std::int64_t first_from = unix_now();
  run_->xdotool({"key", "110"});
  // Written, and held in its tagging.
  ASSERT_TRUE(exiftool_.wait_for_runs(1, std::chrono::minutes(2))) << run_->companion().err();
  const std::int64_t first_to = unix_now();

  paint("#00ff00");
  const long before = companion_kb("RssAnon");
  const std::int64_t second_from = unix_now();
  run_->xdotool({"key", "110"});
  // Captured: its picture waits in the companion's memory for its turn.
  ASSERT_TRUE(wait_until([&] { return companion_kb("RssAnon") > before + kPictureKb * 3 / 4; },
                         std::chrono::minutes(2)));
  const std::int64_t second_to = unix_now();
  // Once a later second has begun, a press captured only after the first save would show it.
  ASSERT_TRUE(wait_until([&] { return unix_now() > second_to; }));
  paint("#0000ff");
  exiftool_.release();

  ASSERT_TRUE(wait_for_saved(2)) << run_->out() << run_->companion().err();
  EXPECT_EQ(lines_of_presses(),
            std::string(kGoing) + std::string(kSaved) + std::string(kGoing) + std::string(kSaved));
  EXPECT_EQ(run_->companion().err(), "");
  const auto files = screenshots();
  ASSERT_EQ(files.size(), 2u);
  expect_screenshot(files[0], {255, 0, 0});
  EXPECT_GE(files[0].second.time, first_from);
  EXPECT_LE(files[0].second.time, first_to);
  expect_screenshot(files[1], {0, 255, 0});
  EXPECT_GE(files[1].second.time, second_from);
  EXPECT_LE(files[1].second.time, second_to);
}

TEST_F(EightKScreenshots, BurstBeyondTheMemoryBoundWaitsAndLosesNothing) {
  if (kThreadSanitizer) GTEST_SKIP() << "a gigabyte of pictures is too much for its shadow memory";
  start();
  paint("#204060");
  const long baseline = companion_kb("RssAnon");
  const long resident = companion_kb("VmRSS");
  constexpr std::size_t kPresses = 12;
  run_->xdotool({"key", "--repeat", std::to_string(kPresses), "--delay", "20", "110"});
  ASSERT_TRUE(exiftool_.wait_for_runs(1, std::chrono::minutes(2))) << run_->companion().err();
  // The first press is held in its tagging, its picture written and freed but still counted;
  // seven more fill the gigabyte, the others wait for room.
  ASSERT_TRUE(wait_until([&] { return companion_kb("RssAnon") >= baseline + 13 * kPictureKb / 2; },
                         std::chrono::minutes(2)))
      << companion_kb("RssAnon") - baseline << " kB more";
  exiftool_.release();

  ASSERT_TRUE(wait_for_saved(kPresses)) << run_->out() << run_->companion().err();
  std::string pairs;
  for (std::size_t i = 0; i < kPresses; ++i) pairs.append(kGoing).append(kSaved);
  EXPECT_EQ(lines_of_presses(), pairs);
  EXPECT_EQ(run_->companion().err(), "");
  const auto files = screenshots();
  ASSERT_EQ(files.size(), kPresses);
  for (const auto& file : files) expect_screenshot(file, {0x20, 0x40, 0x60});
  // Seven pictures waiting and the shared segment of the capture, where all twelve would not
  // fit; the sanitizers keep freed memory aside for a while, so only a plain build's peak tells.
  if (!kSanitizer) {
    EXPECT_LT(companion_kb("VmHWM"), resident + 10 * kPictureKb);
  }
}

TEST_F(GameScreenshots, WithoutADisplayDetectionGoesOn) {
  CompanionOnDisplay::Settings settings;
  settings.game_exe = game_name_;
  settings.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::optional<FakeGame> game;
  CompanionOnDisplay run(nullptr, settings);
  ASSERT_TRUE(run.companion().wait_for_out("Error : KeyboardError\n")) << run.out();
  game.emplace(game_name_);
  EXPECT_TRUE(run.companion().wait_for_out("Deploying dummie window for Test Game\n",
                                           std::chrono::seconds(15)))
      << run.out() << run.companion().err();
  EXPECT_TRUE(run.companion().running());
}

}  // namespace
}  // namespace qu4rn
