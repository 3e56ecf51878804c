// The press in-process: a real Xvfb, a real slot, real files and the real exiftool; the save
// worker is drained by letting the press go, so each test sees every line of its presses.
#include "screenshot/press.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "capture/x11/capture_x11.hpp"
#include "config/active_game_slot.hpp"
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

std::string twice(std::string_view going, std::string_view answer) {
  return std::string(going).append(answer);
}

class Press : public ::testing::Test {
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

  Press() {
    config_.companion.screenshot_path = (dir_ / "shots/deeper").string();
    config_.companion.exiftool_quarnconfig = tag_file().string();
    paint_root(xvfb_->display(), picture_);
    slot_.replace(game_);
  }

  PressSettings settings() const {
    PressSettings settings;
    settings.open_capture = [] { return open_x11_capture(xvfb_->display().c_str()); };
    return settings;
  }

  // presses(press) on a press of its own, then every save done: what they printed.
  CapturedOutput presses(const std::function<void(ScreenshotPress&)>& body,
                         const PressSettings& with) {
    return capture_output([&] {
      ScreenshotPress press(config_, slot_, quiet_, with);
      body(press);
    });
  }
  CapturedOutput presses(const std::function<void(ScreenshotPress&)>& body) {
    return presses(body, settings());
  }
  CapturedOutput pass() {
    return presses([](ScreenshotPress& press) { press.press(); });
  }

  std::filesystem::path shots() const { return config_.companion.screenshot_path; }
  // The screenshots by capture time, then by their number within the second: in press order.
  std::vector<std::string> screenshots() const {
    std::vector<std::string> files = files_in(shots());
    auto key = [](const std::string& name) {
      const auto parsed = parse_screenshot_name(name, "My Game");
      return parsed ? std::pair(parsed->time, parsed->attempt) : std::pair(std::int64_t{0}, 0u);
    };
    std::sort(files.begin(), files.end(),
              [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return files;
  }
  std::string saved_line() const { return "Photo taken! Saved on " + shots().string() + "\n"; }
  std::string saved() const { return twice("Going to take a screenshot!\n", saved_line()); }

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

  void expect_picture(const std::string& name, std::uint32_t x, std::uint32_t width,
                      const RgbaImage* picture = nullptr) {
    const RgbaImage png = read_png(shots() / name);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, kHeight);
    EXPECT_TRUE(png.pixels == expected_rgba(picture ? *picture : picture_, x, 0, width, kHeight))
        << name << " differs";
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  RgbaImage picture_ = test_picture(kWidth, kHeight);
  TempDir dir_;
  MainConfig config_;
  ActiveGameSlot slot_;
  GamesConfig game_{"My Game", "4711", "zqs.exe", "C:\\Dummy\\Flight.exe"};
  // The sound and the notifications have tests of their own, with a desktop to give them.
  Feedback quiet_{{.shutter_sound = false, .failure_notices = false}};
};

TEST_F(Press, TwoMonitorsGiveTwoFilesWithTheirOwnHalvesAndGuids) {
  set_two_monitors();
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, saved());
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

TEST_F(Press, EveryMonitorShowsTheMomentOfThePressAndTheSaveYieldsToTheGame) {
  set_two_monitors();
  const RepaintingExiftool exiftool(xvfb_->display());
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, saved());
  EXPECT_EQ(output.err, "");

  // Both halves as they were at the press, though the screen was red before the second file.
  expect_two_halves();
  const RgbaImage now = std::move(open_x11_capture(xvfb_->display().c_str())
                                      ->capture_all({Monitor{"B", 160, 0, 160, 180}})
                                      .at(0)
                                      .image);
  EXPECT_EQ((std::vector<std::uint8_t>(now.pixels.begin(), now.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}))
      << "the stand-in did not repaint";

  // exiftool (and the encoding it follows) ran in the idle class, at nice 0; the pressing thread
  // kept its priority.
  const std::string lowered = "0 " + std::to_string(SCHED_IDLE) + "\n";
  EXPECT_EQ(read_file(exiftool.log()), lowered + lowered);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 0);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

TEST_F(Press, MonitorOffTheScreenIsReportedAndTheOthersAreStoredThroughX11) {
  run_checked({"xrandr", "--setmonitor", "A", "160/1x180/1+0+0", "screen"}, {xvfb_->env()});
  run_checked({"xrandr", "--setmonitor", "PAST", "160/1x180/1+400+0", "none"}, {xvfb_->env()});
  // The facility of a plain X session: a BadMatch here must not send it to the compositor.
  ScopedEnv display("DISPLAY", xvfb_->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  PressSettings plain_session;
  const CapturedOutput output = presses(
      [](ScreenshotPress& press) {
        press.press();
        press.press();
      },
      plain_session);
  EXPECT_EQ(output.out, saved() + saved());
  const std::string off =
      "Unexpected error while taking the screenshot: monitor PAST (160x180+400+0) lies "
      "outside the screen (320x180)\n";
  EXPECT_EQ(output.err, off + off);
  const auto files = files_in(shots());
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& name : files) expect_picture(name, 0, 160);
}

// A WAYLAND_DISPLAY left from an earlier login (a user manager keeps it) names no compositor
// here: the session's facility still reads the X server first, and through it.
TEST_F(Press, StaleWaylandDisplayLeavesTheXServerToCapture) {
  set_two_monitors();
  const ScopedEnv display("DISPLAY", xvfb_->display());
  const ScopedEnv wayland("WAYLAND_DISPLAY", (dir_ / "wayland-0").string());
  const CapturedOutput output = presses([](ScreenshotPress& press) { press.press(); }, {});
  EXPECT_EQ(output.out, saved());
  EXPECT_EQ(output.err, "");
  expect_two_halves();
}

TEST_F(Press, NoActiveGameSaysSoAndTouchesNothing) {
  slot_.replace(std::nullopt);
  const CapturedOutput output = pass();
  EXPECT_EQ(output.out, "Going to take a screenshot!\nNo active game. No screenshot was taken\n");
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shots"));
}

TEST_F(Press, ExistingFilesAreLeftAloneAndQuickPressesEachGetAFile) {
  std::filesystem::create_directories(shots());
  // Whatever second the presses land in, its plain name is taken already.
  const std::int64_t now = unix_now();
  for (std::int64_t t = now - 1; t <= now + 30; ++t) {
    write_file(shots() / ("My Game-" + std::to_string(t) + ".png"), "not ours");
  }
  const auto before = files_in(shots());
  const CapturedOutput output = presses([](ScreenshotPress& press) {
    press.press();
    press.press();
  });
  EXPECT_EQ(output.out, saved() + saved());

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

TEST_F(Press, FolderThatCannotBeCreatedIsReportedAndTheNextPassWorks) {
  write_file(dir_ / "plain-file", "");
  const std::string good = config_.companion.screenshot_path;
  config_.companion.screenshot_path = (dir_ / "plain-file/shots").string();
  const CapturedOutput failed = pass();
  EXPECT_EQ(failed.out, "Going to take a screenshot!\n");
  EXPECT_EQ(failed.err,
            "Unexpected error while taking the screenshot: Not a directory (os error 20, "
            "NotADirectory)\n");

  config_.companion.screenshot_path = good;
  EXPECT_EQ(pass().out, saved());
  EXPECT_EQ(files_in(shots()).size(), 1u);
}

TEST_F(Press, FailedWriteLeavesNoFileAndTheNextPassWorks) {
  // Files of this process may not grow beyond 100 bytes: the PNG write fails after its header.
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_limit;
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const CapturedOutput failed = pass();
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed.out, "Going to take a screenshot!\n");
  EXPECT_EQ(failed.err.rfind("Unexpected error while taking the screenshot: ", 0), 0u)
      << failed.err;
  EXPECT_NE(failed.err.find("File too large (os error 27, FileTooLarge)"), std::string::npos)
      << failed.err;
  EXPECT_TRUE(files_in(shots()).empty());

  EXPECT_EQ(pass().out, saved());
  EXPECT_EQ(files_in(shots()).size(), 1u);
}

TEST_F(Press, MissingExiftoolIsReportedTheFileStaysAndTheNextPassWorks) {
  TempDir empty;
  std::optional<ScopedEnv> path(std::in_place, "PATH", empty.path().string());
  const CapturedOutput failed = pass();
  path.reset();
  EXPECT_EQ(failed.out, "Going to take a screenshot!\n");
  EXPECT_EQ(failed.err,
            "Failed to run exiftool: No such file or directory (os error 2, NotFound)\n");
  const auto files = files_in(shots());
  ASSERT_EQ(files.size(), 1u);
  expect_picture(files[0], 0, kWidth);
  EXPECT_EQ(read_tags(shots() / files[0]).count("GUID"), 0u);

  EXPECT_EQ(pass().out, saved());
  EXPECT_EQ(files_in(shots()).size(), 2u);
}

TEST_F(Press, ExiftoolThatClosesItsOutputAndHangsIsReportedAtItsLimitAndTheNextPressWorks) {
  TempDir bin;
  // Hangs once, in the first run only.
  write_file(bin / "exiftool", "#!/bin/sh\nif mkdir '" + (bin / "hung").string() +
                                   "' 2>/dev/null; then exec sleep 1000 >&- 2>&-; fi\nexec '" +
                                   real_exiftool().string() + "' \"$@\"\n");
  std::filesystem::permissions(bin / "exiftool", std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  // Long enough for the real exiftool of the next press on a busy machine.
  PressSettings limited = settings();
  limited.exiftool_time_limit = std::chrono::seconds(10);
  const CapturedOutput output = presses(
      [](ScreenshotPress& press) {
        press.press();
        press.press();
      },
      limited);
  EXPECT_EQ(output.out, saved() + saved());
  const auto files = screenshots();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(output.err, "Failed to tag " + (shots() / files[0]).string() +
                            ": exiftool did not finish within 10 s\n");
  EXPECT_EQ(read_tags(shots() / files[0]).count("GUID"), 0u);
  EXPECT_EQ(read_tags(shots() / files[1]).at("GameName"), "My Game");
}

TEST_F(Press, SavesWaitUntilThePressesPause) {
  TempDir bin;
  // Notes when each run starts, in nanoseconds of the real-time clock.
  write_file(bin / "exiftool", "#!/bin/sh\ndate +%s%N >> '" + (bin / "starts").string() +
                                   "'\nexec '" + real_exiftool().string() + "' \"$@\"\n");
  std::filesystem::permissions(bin / "exiftool", std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  PressSettings settled = settings();
  settled.save_settle = std::chrono::milliseconds(400);
  std::chrono::system_clock::time_point before_second;
  const CapturedOutput output = presses(
      [&](ScreenshotPress& press) {
        press.press();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        before_second = std::chrono::system_clock::now();
        press.press();
      },
      settled);
  EXPECT_EQ(output.out, saved() + saved());
  EXPECT_EQ(output.err, "");
  // The second press put off the first save: it began a whole pause after the second press.
  std::istringstream starts(read_file(bin / "starts"));
  long long first_ns = 0;
  ASSERT_TRUE(starts >> first_ns);
  const auto first = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(first_ns)));
  EXPECT_GE(first - before_second, std::chrono::milliseconds(400));
}

TEST_F(Press, OutcomesKeepThePressOrderAcrossALostServer) {
  // The first save held in its tagging: the facility stays open while its queue is not empty.
  HeldExiftool exiftool;
  const ScopedEnv path(exiftool.path_env().first, exiftool.path_env().second);
  const CapturedOutput output = presses([&](ScreenshotPress& press) {
    press.press();
    ASSERT_TRUE(exiftool.wait_for_runs(1));
    slot_.replace(std::nullopt);
    press.press();
    slot_.replace(game_);
    xvfb_ = std::make_unique<Xvfb>(screen(kWidth, kHeight));
    // The facility still holds the dead connection: this press fails and drops it.
    press.press();
    paint_root(xvfb_->display(), picture_);
    press.press();
    exiftool.release();
  });
  EXPECT_EQ(output.out, saved() +
                            "Going to take a screenshot!\nNo active game. No screenshot was "
                            "taken\nGoing to take a screenshot!\n" +
                            saved());
  EXPECT_EQ(output.err.rfind("Unexpected error while taking the screenshot: ", 0), 0u)
      << output.err;
  EXPECT_EQ(occurrences(output.err, "\n"), 1u) << output.err;
  EXPECT_EQ(files_in(shots()).size(), 2u);
}

TEST_F(Press, PressBeyondTheBoundWaitsForRoomAndIsCapturedThen) {
  HeldExiftool exiftool;
  const ScopedEnv path(exiftool.path_env().first, exiftool.path_env().second);
  // Room for the pictures of one press only.
  PressSettings bounded = settings();
  bounded.queued_picture_bytes = std::size_t{kWidth} * kHeight * 4;
  const RgbaImage later = test_picture(kWidth, kHeight, true);
  const CapturedOutput output = presses(
      [&](ScreenshotPress& press) {
        press.press();
        ASSERT_TRUE(exiftool.wait_for_runs(1));
        // The first press's picture still waits for its save: the second press waits for room.
        std::jthread second([&press] { press.press(); });
        paint_root(xvfb_->display(), later);
        exiftool.release();
      },
      bounded);
  EXPECT_EQ(output.out, saved() + saved());
  EXPECT_EQ(output.err, "");
  const auto files = screenshots();
  ASSERT_EQ(files.size(), 2u);
  expect_picture(files[0], 0, kWidth);
  expect_picture(files[1], 0, kWidth, &later);
}

}  // namespace
}  // namespace qu4rn
