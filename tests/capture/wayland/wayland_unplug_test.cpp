// Screencopy while an output goes away, against a sway nested in a headless sway: each inner
// output is a window of the outer one, and closing that window unplugs the output. The inner
// sway renders an output only once the outer one has shown its last frame, so a window on a
// hidden workspace holds that output's frames back for as long as the test needs: long enough
// to see every frame asked for before any arrives, and to unplug one output meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
const Rgb kFirstColour{200, 60, 20};
const Rgb kSecondColour{40, 80, 230};

class WaylandUnplugTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      start_desktops();
    } catch (const std::exception& error) {
      setup_error_ = error.what();
      outer_.reset();
    }
  }
  static void TearDownTestSuite() { outer_.reset(); }
  void SetUp() override { ASSERT_TRUE(outer_) << setup_error_; }

  static void start_desktops() {
    OutputSpec screen = two_outputs()[0];
    outer_ = std::make_unique<HeadlessSway>(std::vector<OutputSpec>{screen});
    // Each inner output: a borderless floating window of its mode's size.
    outer_->swaymsg({"for_window [app_id=\"wlroots\"] \"floating enable, border none\""});

    const fs::path dir = outer_->make_user_dir("inner");
    const fs::path ready = dir / "ready";
    std::ostringstream config;
    const std::string mode = std::to_string(kWidth) + 'x' + std::to_string(kHeight);
    config << "output WL-1 mode " << mode << " position 0 0 bg " << hex(kFirstColour)
           << " solid_color\n"
           << "output WL-2 mode " << mode << " position " << kWidth << " 0 bg "
           << hex(kSecondColour) << " solid_color\n"
           << "xwayland disable\n"
           << "exec sh -c 'printf \"%s\\n\" \"$WAYLAND_DISPLAY\" > " << ready.string()
           << ".tmp && mv " << ready.string() << ".tmp " << ready.string() << "'\n";
    write_file(dir / "sway.conf", config.str());
    outer_->start_program({"sway", "-c", (dir / "sway.conf").string()},
                          {{"WLR_BACKENDS", "wayland"},
                           {"WLR_RENDERER", "pixman"},
                           {"WLR_WL_OUTPUTS", "2"},
                           {"WLR_LIBINPUT_NO_DEVICES", "1"}});
    if (!wait_until([&] { return fs::exists(ready); }, 20s)) {
      throw std::runtime_error("the inner sway did not start:\n" + outer_->logs());
    }
    std::istringstream lines(read_file(ready));
    std::getline(lines, inner_display_);
    if (!wait_until([] { return inner_shows(1, kFirstColour) && inner_shows(2, kSecondColour); },
                    20s)) {
      throw std::runtime_error("the inner outputs do not show their colours:\n" + outer_->logs());
    }
  }

  static std::string hex(Rgb colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
    return text;
  }

  // Whether grim sees inner output WL-n at the test's size in colour.
  static bool inner_shows(int n, Rgb colour) {
    const fs::path shot = outer_->home() / "inner.png";
    fs::remove(shot);
    const std::string output = "WL-" + std::to_string(n);
    if (outer_->run({"grim", "-o", output, shot.string()}, inner_env()).status != 0) return false;
    const auto image = try_read_png(shot);
    return image && image->width == kWidth && image->height == kHeight &&
           rgb_at(*image, kWidth / 2, kHeight / 2) == colour;
  }

  static EnvPairs inner_env() { return {{"WAYLAND_DISPLAY", inner_display_}}; }

  // Moves the window of inner output WL-n to workspace.
  static void move_window(int n, const std::string& workspace) {
    outer_->swaymsg(
        {"[title=\"wlroots - WL-" + std::to_string(n) + "\"] move to workspace " + workspace});
  }

  // Leaves every inner output waiting for the outer sway to show its last frame, which it
  // never does on a hidden workspace: grim makes each render once if it has not yet.
  static void hold_inner_frames() {
    move_window(1, "hidden");
    move_window(2, "hidden");
    const pid_t grim =
        outer_->start_program({"grim", (outer_->home() / "held.png").string()}, inner_env());
    if (!outer_->wait_program(grim, 2s)) outer_->stop(grim);
  }

  static inline std::unique_ptr<HeadlessSway> outer_;
  static inline std::string setup_error_;
  static inline std::string inner_display_;
};

TEST_F(WaylandUnplugTest, EveryFrameIsAskedForAtOnceAndAnOutputUnpluggedMeanwhileFailsAlone) {
  const fs::path probe = outer_->runnable_copy(WAYLAND_CAPTURE_PROBE);
  const fs::path shot = outer_->home() / "shot.png";
  const fs::path log = outer_->log_of(probe.filename().string());
  auto monitor = [](int n) {
    return "WL-" + std::to_string(n) + ':' + std::to_string(kWidth) + 'x' +
           std::to_string(kHeight) + '+' +
           std::to_string(static_cast<std::uint32_t>(n - 1) * kWidth) + "+0";
  };
  // The log of this attempt's capture only.
  std::size_t from = 0;
  auto capture_log = [&] {
    const std::string all = read_file(log);
    return all.substr(std::min(from, all.size()));
  };

  // A frame already on its way when the windows were hidden still comes through: then the
  // capture starts again, now that every output has rendered once.
  pid_t capture = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    hold_inner_frames();
    from = read_file(log).size();
    capture = outer_->start_program(
        {probe.string(), "screencopy-all", shot.string(), monitor(1), monitor(2)},
        {{"WAYLAND_DISPLAY", inner_display_}, {"WAYLAND_DEBUG", "1"}});

    // Both frames are asked to be copied while neither can arrive yet.
    const bool both_asked = wait_until(
        [&] {
          return occurrences(capture_log(), "zwlr_screencopy_frame_v1@") > 0 &&
                 occurrences(capture_log(), ".copy(wl_buffer@") == 2;
        },
        20s);
    ASSERT_TRUE(both_asked) << capture_log();
    if (occurrences(capture_log(), ".ready(") == 0) break;
    outer_->stop(capture);
    capture = -1;
    for (const char* suffix : {".0", ".1"}) fs::remove(shot.string() + suffix);
  }
  ASSERT_NE(capture, -1) << "frames came through three times before the unplug:\n"
                         << read_file(log);

  // WL-2 is unplugged; then WL-1's frame is let through.
  outer_->swaymsg({"[title=\"wlroots - WL-2\"] kill"});
  ASSERT_TRUE(wait_until([&] { return occurrences(capture_log(), ".global_remove(") > 0; }, 20s))
      << capture_log();
  move_window(1, "1");
  const std::optional<int> status = outer_->wait_program(capture, 20s);
  ASSERT_TRUE(status) << capture_log();

  // WL-1 is saved, WL-2 reported; nothing else (ASan would have a word on a freed output).
  EXPECT_EQ(*status, 3) << capture_log();
  const std::string output = capture_log();
  EXPECT_NE(output.find("\nWL-2: output WL-2 went away during the capture\n"), std::string::npos)
      << output;
  const auto first = try_read_png(shot.string() + ".0");
  ASSERT_TRUE(first) << output;
  EXPECT_EQ(first->width, kWidth);
  EXPECT_EQ(first->height, kHeight);
  EXPECT_EQ(rgb_at(*first, kWidth / 2, kHeight / 2), kFirstColour);
  EXPECT_FALSE(fs::exists(shot.string() + ".1"));
}

}  // namespace
}  // namespace qu4rn::testing
