// The screenshot pass in-process: a real Xvfb, a real slot, real files and the real exiftool.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture.hpp"
#include "capture/x11/capture_x11.hpp"
#include "config/active_game_slot.hpp"
#include "screenshot/callback.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace qu4rn {
namespace {

using namespace testing;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Xvfb::Options screen(std::uint32_t width, std::uint32_t height) {
  return {
      .width = width, .height = height, .depth = 24, .disabled_extensions = {}, .extra_args = {}};
}

class ScreenshotPass : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 320;
  static constexpr std::uint32_t kHeight = 180;

  // One server for the suite: each test paints it afresh and takes away the monitors it adds.
  static void SetUpTestSuite() { xvfb_ = std::make_unique<Xvfb>(screen(kWidth, kHeight)); }
  static void TearDownTestSuite() { xvfb_.reset(); }

  // The monitors that tests set on the shared server; removing one that is not set does no harm.
  void TearDown() override {
    for (const char* name : {"A", "B", "PAST"}) {
      run_command({"xrandr", "--delmonitor", name}, {xvfb_->env()});
    }
  }

  ScreenshotPass() {
    config_.companion.screenshot_path = (dir_ / "shots/deeper").string();
    config_.companion.exiftool_quarnconfig = tag_file().string();
    paint_root(xvfb_->display(), picture_);
    slot_.replace(game_);
  }

  CapturedOutput pass() {
    return capture_output([&] { take_screenshot(config_, slot_, capture_, quiet_); });
  }

  std::filesystem::path shots() const { return config_.companion.screenshot_path; }
  std::string saved_line() const { return "Photo taken! Saved on " + shots().string() + "\n"; }

  // Monitor A on the left half of the screen, B on the right.
  void set_two_monitors() const {
    run_checked({"xrandr", "--setmonitor", "A", "160/1x180/1+0+0", "screen"}, {xvfb_->env()});
    run_checked({"xrandr", "--setmonitor", "B", "160/1x180/1+160+0", "none"}, {xvfb_->env()});
  }

  // The two files of a pass over A and B: A's, the plain name, and B's, the next of the sequence.
  // Each shows its half of the picture.
  std::pair<std::string, std::string> expect_two_halves() {
    const auto files = files_in(shots());
    if (files.size() != 2) {
      ADD_FAILURE() << files.size() << " files";
      return {};
    }
    const std::string first = files[0].size() < files[1].size() ? files[0] : files[1];
    const std::string second = first == files[0] ? files[1] : files[0];
    expect_picture(first, 0, 160);
    expect_picture(second, 160, 160);
    return {first, second};
  }

  void expect_picture(const std::string& name, std::uint32_t x, std::uint32_t width) {
    const RgbaImage png = read_png(shots() / name);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, kHeight);
    EXPECT_TRUE(png.pixels == expected_rgba(picture_, x, 0, width, kHeight)) << name << " differs";
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  RgbaImage picture_ = test_picture(kWidth, kHeight);
  TempDir dir_;
  MainConfig config_;
  ActiveGameSlot slot_;
  GamesConfig game_{"My Game", "4711", "zqs.exe", "C:\\Dummy\\Flight.exe"};
  LazyCapture capture_{[this] { return open_x11_capture(xvfb_->display().c_str()); }};
  // The sound and the notifications have tests of their own, with a desktop to give them.
  Feedback quiet_{{.shutter_sound = false, .failure_notices = false}};
};

TEST_F(ScreenshotPass, TwoMonitorsGiveTwoFilesWithTheirOwnHalvesAndGuids) {
  set_two_monitors();
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, saved_line());
  EXPECT_EQ(output.err, "");

  const auto [first, second] = expect_two_halves();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(second, first.substr(0, first.size() - 4) + "-2.png");
  EXPECT_NE(read_tags(shots() / first).at("GUID"), read_tags(shots() / second).at("GUID"));
}

// A tagging stand-in that paints the whole screen red each time it runs, and notes the nice
// value and scheduling policy it runs at.
class RepaintingExiftool {
 public:
  explicit RepaintingExiftool(const std::string& display) {
    write_file(bin_ / "exiftool", "#!/bin/sh\nawk '{print $19, $41}' /proc/$$/stat >> '" +
                                      log().string() + "'\nexec xsetroot -solid '#ff0000'\n");
    std::filesystem::permissions(bin_ / "exiftool", std::filesystem::perms::owner_all);
    path_.emplace("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
    display_.emplace("DISPLAY", display);
  }
  std::filesystem::path log() const { return bin_ / "runs.log"; }

 private:
  TempDir bin_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> display_;
};

TEST_F(ScreenshotPass, EveryMonitorShowsTheMomentOfThePressAndTaggingYieldsToTheGame) {
  set_two_monitors();
  const RepaintingExiftool exiftool(xvfb_->display());
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, saved_line());
  EXPECT_EQ(output.err, "");

  // Both halves as they were at the press, though the screen was red before the second file.
  expect_two_halves();
  RgbaImage now;
  open_x11_capture(xvfb_->display().c_str())->capture(Monitor{"B", 160, 0, 160, 180}, now);
  EXPECT_EQ((std::vector<std::uint8_t>(now.pixels.begin(), now.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}))
      << "the stand-in did not repaint";

  // exiftool (and the encoding it follows) ran at nice 10 as batch work (policy 3); the
  // listener's own thread kept its priority.
  EXPECT_EQ(read_file(exiftool.log()), "10 3\n10 3\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 0);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

TEST_F(ScreenshotPass, MonitorOffTheScreenIsReportedAndTheOthersAreStoredThroughX11) {
  run_checked({"xrandr", "--setmonitor", "A", "160/1x180/1+0+0", "screen"}, {xvfb_->env()});
  run_checked({"xrandr", "--setmonitor", "PAST", "160/1x180/1+400+0", "none"}, {xvfb_->env()});
  // The facility of a plain X session: a BadMatch here must not send it to the compositor.
  ScopedEnv display("DISPLAY", xvfb_->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  capture_ = LazyCapture();
  for (std::size_t press = 1; press <= 2; ++press) {
    const CapturedOutput output = pass();
    EXPECT_EQ(output.out, saved_line());
    EXPECT_EQ(output.err,
              "Unexpected error while taking the screenshot: monitor PAST (160x180+400+0) lies "
              "outside the screen (320x180)\n");
    const auto files = files_in(shots());
    ASSERT_EQ(files.size(), press);
    for (const std::string& name : files) expect_picture(name, 0, 160);
  }
}

TEST_F(ScreenshotPass, NoActiveGameSaysSoAndTouchesNothing) {
  slot_.replace(std::nullopt);
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, "No active game. No screenshot was taken\n");
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shots"));
}

TEST_F(ScreenshotPass, ExistingFilesAreLeftAloneAndQuickPassesEachGetAFile) {
  std::filesystem::create_directories(shots());
  // Whatever second the passes land in, its plain name is taken already.
  const std::int64_t now = unix_now();
  for (std::int64_t t = now - 1; t <= now + 30; ++t) {
    write_file(shots() / ("My Game-" + std::to_string(t) + ".png"), "not ours");
  }
  const auto before = files_in(shots());
  EXPECT_EQ(pass().out, saved_line());
  EXPECT_EQ(pass().out, saved_line());

  const auto after = files_in(shots());
  ASSERT_EQ(after.size(), before.size() + 2);
  for (const std::string& name : before) EXPECT_EQ(read_file(shots() / name), "not ours") << name;
  for (const std::string& name : after) {
    if (std::find(before.begin(), before.end(), name) != before.end()) continue;
    const auto parsed = parse_screenshot_name(name, "My Game");
    EXPECT_TRUE(parsed && (parsed->attempt == 2 || parsed->attempt == 3)) << name;
    expect_picture(name, 0, kWidth);
  }
}

TEST_F(ScreenshotPass, FolderThatCannotBeCreatedIsReportedAndTheNextPassWorks) {
  write_file(dir_ / "plain-file", "");
  const std::string good = config_.companion.screenshot_path;
  config_.companion.screenshot_path = (dir_ / "plain-file/shots").string();
  const CapturedOutput failed = pass();
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "Unexpected error while taking the screenshot: Not a directory (os error 20, "
            "NotADirectory)\n");

  config_.companion.screenshot_path = good;
  EXPECT_EQ(pass().out, saved_line());
  EXPECT_EQ(files_in(shots()).size(), 1u);
}

TEST_F(ScreenshotPass, FailedWriteLeavesNoFileAndTheNextPassWorks) {
  // Files of this process may not grow beyond 100 bytes: the PNG write fails after its header.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const CapturedOutput failed = pass();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("Unexpected error while taking the screenshot: ", 0), 0u)
      << failed.err;
  EXPECT_NE(failed.err.find("File too large (os error 27, FileTooLarge)"), std::string::npos)
      << failed.err;
  EXPECT_TRUE(files_in(shots()).empty());

  EXPECT_EQ(pass().out, saved_line());
  EXPECT_EQ(files_in(shots()).size(), 1u);
}

TEST_F(ScreenshotPass, MissingExiftoolIsReportedTheFileStaysAndTheNextPassWorks) {
  TempDir empty;
  std::optional<ScopedEnv> path(std::in_place, "PATH", empty.path().string());
  const CapturedOutput failed = pass();
  path.reset();
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "Failed to run exiftool: No such file or directory (os error 2, NotFound)\n");
  const auto files = files_in(shots());
  ASSERT_EQ(files.size(), 1u);
  expect_picture(files[0], 0, kWidth);
  EXPECT_EQ(read_tags(shots() / files[0]).count("GUID"), 0u);

  EXPECT_EQ(pass().out, saved_line());
  EXPECT_EQ(files_in(shots()).size(), 2u);
}

TEST_F(ScreenshotPass, LostServerIsReportedAndTheNextPassConnectsAgain) {
  EXPECT_EQ(pass().out, saved_line());
  xvfb_ = std::make_unique<Xvfb>(screen(kWidth, kHeight));
  const CapturedOutput failed = pass();
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("Unexpected error while taking the screenshot: ", 0), 0u)
      << failed.err;
  // The facility was dropped with its dead connection; this pass opens the new server.
  paint_root(xvfb_->display(), picture_);
  EXPECT_EQ(pass().out, saved_line());
  EXPECT_EQ(files_in(shots()).size(), 2u);
}

TEST(Callback, OnlyAPressOfHomeTriggers) {
  TempDir dir;
  MainConfig config;
  config.companion.screenshot_path = (dir / "shots").string();
  ActiveGameSlot slot;
  Feedback quiet({.shutter_sound = false, .failure_notices = false});
  int opened = 0;
  LazyCapture capture([&opened]() -> std::unique_ptr<CaptureFacility> {
    ++opened;
    throw CaptureError("no display in this test");
  });
  auto event = [](EventKind kind, Key key) {
    InputEvent e;
    e.kind = kind;
    e.key = key;
    return e;
  };
  const CapturedOutput ignored = capture_output([&] {
    for (const InputEvent& e :
         {event(EventKind::key_release, Key::home), event(EventKind::key_press, Key::kp7),
          event(EventKind::key_press, Key::end), event(EventKind::key_press, Key::unknown),
          event(EventKind::button_press, Key::home), event(EventKind::wheel, Key::unknown),
          event(EventKind::pointer_motion, Key::unknown)}) {
      callback(e, config, slot, capture, quiet);
    }
  });
  EXPECT_EQ(ignored.out, "");
  EXPECT_EQ(ignored.err, "");
  EXPECT_EQ(opened, 0);

  const CapturedOutput home = capture_output(
      [&] { callback(event(EventKind::key_press, Key::home), config, slot, capture, quiet); });
  EXPECT_EQ(home.out, "Going to take a screenshot!\n");
  EXPECT_EQ(home.err, "Unexpected error while taking the screenshot: no display in this test\n");
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace qu4rn
