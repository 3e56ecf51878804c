// The Wayland capture paths against a real headless sway with two outputs (one at scale 2):
// screencopy, the desktop portal through a private session bus, GNOME Shell's service played by
// a stand-in, and the fall-through from refused paths. Captures run as the desktop's user.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

// Where the wlroots portal has grim write the whole desktop before it answers.
const fs::path kPortalFile = "/tmp/out.png";

std::string monitor_arg(const OutputSpec& output, std::size_t index) {
  return "XWAYLAND" + std::to_string(index) + ':' + std::to_string(output.logical_width()) + 'x' +
         std::to_string(output.logical_height()) + '+' + std::to_string(output.x) + '+' +
         std::to_string(output.y);
}

// One desktop for all tests of a suite: they only read what it shows, and stop what they start.
template <std::vector<OutputSpec> (*kOutputs)(), bool kWithBus>
class DesktopSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    desktop_ = start_suite_desktop(kOutputs(), kWithBus, setup_error_);
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(desktop_) << setup_error_;
    if (kWithBus) {
      // Left by another run, it would stop the portal's grim (or pass for its work).
      fs::remove(kPortalFile);
    }
    probe = desktop_->runnable_copy(WAYLAND_CAPTURE_PROBE);
    fs::remove(shot);
  }
  void TearDown() override {
    if (gnome_ == 0) return;
    desktop_->stop(gnome_);
    // The next test may expect nobody to own the shell's name.
    EXPECT_TRUE(wait_until([&] {
      return desktop_
                 ->run({"dbus-send", "--bus=" + desktop_->bus_address(), "--print-reply",
                        "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.gnome.Shell.Screenshot"})
                 .out.find("boolean false") != std::string::npos;
    }));
  }

  // Captures output index through path; the image is in shot.
  HeadlessSway::RunResult capture(const std::string& path, std::size_t index,
                                  const EnvPairs& env = {}) {
    std::vector<std::string> argv = {probe.string(), path, shot.string(),
                                     monitor_arg(desktop_->outputs()[index], index)};
    for (std::size_t i = 0; i < desktop_->outputs().size(); ++i) {
      argv.push_back(monitor_arg(desktop_->outputs()[i], i));
    }
    fs::remove(shot);
    return desktop_->run(argv, env);
  }

  // The GNOME Shell stand-in, answering deny or grab; returns its log.
  fs::path start_gnome_stand_in(const std::string& mode) {
    const fs::path log =
        desktop_->home() / ("gnome-" + mode + "-" + std::to_string(++stand_ins_) + ".log");
    gnome_ = desktop_->start_program(
        {desktop_->runnable_copy(WAYLAND_GNOME_STAND_IN).string(), mode, log.string()});
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("ready") != std::string::npos; }))
        << desktop_->logs();
    return log;
  }

  HeadlessSway& desktop() { return *desktop_; }
  fs::path probe;
  fs::path shot = desktop_ ? desktop_->home() / "shot.png" : fs::path();

 private:
  static inline std::unique_ptr<HeadlessSway> desktop_;
  static inline std::string setup_error_;
  static inline int stand_ins_ = 0;
  pid_t gnome_ = 0;
};

using WaylandCaptureTest = DesktopSuite<two_outputs, false>;
using WaylandBusCaptureTest = DesktopSuite<two_outputs, true>;

// Each output's image as the desktop shows it, in physical pixels.
template <typename Suite>
void expect_screencopy_of_each_output(Suite& test) {
  for (std::size_t i = 0; i < test.desktop().outputs().size(); ++i) {
    const OutputSpec& output = test.desktop().outputs()[i];
    const auto result = test.capture("screencopy", i);
    ASSERT_EQ(result.status, 0) << result.err << test.desktop().logs();
    EXPECT_EQ(result.out, "screencopy\n");
    const auto image = try_read_png(test.shot);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, output.image_width()) << output.name;
    EXPECT_EQ(image->height, output.image_height()) << output.name;
    EXPECT_EQ(pattern_mismatch(*image, output.pattern), "") << output.name;
  }
}

TEST_F(WaylandCaptureTest, ScreencopyGivesEachOutputsPhysicalPixels) {
  expect_screencopy_of_each_output(*this);
}

// Portrait monitors, one of them scaled and mirrored, and one upside down.
std::vector<OutputSpec> turned_outputs() {
  auto outputs = two_outputs();
  outputs.push_back({"HEADLESS-3",
                     0,
                     0,
                     800,
                     600,
                     1,
                     {{120, 30, 60}, {60, 200, 160}, {250, 120, 10}},
                     "normal",
                     {}});
  outputs[0].transform = "270";
  outputs[1].transform = "flipped-90";
  outputs[2].transform = "180";
  outputs[1].x = static_cast<std::int32_t>(outputs[0].logical_width());
  outputs[2].x = outputs[1].x + static_cast<std::int32_t>(outputs[1].logical_width());
  return outputs;
}

using WaylandTurnedCaptureTest = DesktopSuite<turned_outputs, false>;

TEST_F(WaylandTurnedCaptureTest, ScreencopyTurnsEachOutputUpright) {
  expect_screencopy_of_each_output(*this);
}

// Fractional scales, whose logical sizes Xwayland and sway round apart (2560 at 1.5: 1706 in
// sway), side by side with another output.
struct ScaledLayout {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  double scale;
  std::uint32_t second_width;
  std::uint32_t second_height;
  double second_scale;
  friend std::ostream& operator<<(std::ostream& out, const ScaledLayout& l) {
    return out << l.name;
  }
};

std::vector<OutputSpec> scaled_outputs(const ScaledLayout& layout) {
  auto outputs = two_outputs();
  outputs[0].width = layout.width;
  outputs[0].height = layout.height;
  outputs[0].scale = layout.scale;
  outputs[1].x = static_cast<std::int32_t>(outputs[0].logical_width());
  outputs[1].width = layout.second_width;
  outputs[1].height = layout.second_height;
  outputs[1].scale = layout.second_scale;
  return outputs;
}

// Where grim's picture of an output is not ours: empty when it is ours, pixel for pixel, but
// where grim resamples it. grim renders an output at one scale taken from its width (2560 /
// 1706 at 1.5), so a height that the scale does not fit (960 x 1.50059 = 1440.56 rows) is
// squeezed into the output's 1440 rows: each of grim's rows is a blend of the same and the
// neighbouring rows of ours, and its top and bottom rows take in some of the transparent space
// beyond the output (the top one shows it as an alpha of 253). Ours is the compositor's frame
// untouched; so wherever ours has the same value in three rows running, grim's must be that
// value too, give or take rounding, and everywhere grim's must lie among the values of ours
// in those rows.
std::string grim_resampling_mismatch(const RgbaImage& ours, const RgbaImage& grim) {
  if (ours.width != grim.width || ours.height != grim.height) return "another size";
  std::size_t differing = 0;
  std::string first;
  for (std::uint32_t y = 0; y < ours.height; ++y) {
    const bool edge = y == 0 || y + 1 == ours.height;
    for (std::uint32_t x = 0; x < ours.width; ++x) {
      const std::size_t at = (std::size_t{y} * ours.width + x) * 4;
      const bool translucent = grim.pixels[at + 3] != 255;
      for (std::size_t c = 0; c < 3; ++c) {
        int low = 255;
        int high = 0;
        for (std::uint32_t row = y == 0 ? 0 : y - 1; row <= std::min(y + 1, ours.height - 1);
             ++row) {
          const int value = ours.pixels[(std::size_t{row} * ours.width + x) * 4 + c];
          low = std::min(low, value);
          high = std::max(high, value);
        }
        const int seen = grim.pixels[at + c];
        const int own = ours.pixels[at + c];
        if (seen != own) ++differing;
        // Give or take rounding; down to nothing where the space beyond the output came in.
        const bool blended = seen >= (edge && translucent ? 0 : low - 1) && seen <= high + 1;
        if (!blended && first.empty()) {
          first = "pixel " + std::to_string(x) + ',' + std::to_string(y) + " channel " +
                  std::to_string(c) + ": grim " + std::to_string(seen) + ", ours " +
                  std::to_string(own) + " among " + std::to_string(low) + ".." +
                  std::to_string(high);
        }
      }
    }
  }
  return first.empty() ? "" : first + " (" + std::to_string(differing) + " values differ)";
}

// A desktop of its own for each layout.
class WaylandScaledCaptureTest : public ::testing::TestWithParam<ScaledLayout> {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<HeadlessSway>(scaled_outputs(GetParam()));
    ASSERT_TRUE(desktop_->wait_until_drawn()) << desktop_->logs();
    probe = desktop_->runnable_copy(WAYLAND_CAPTURE_PROBE);
    shot = desktop_->home() / "shot.png";
  }

  std::unique_ptr<HeadlessSway> desktop_;
  fs::path probe;
  fs::path shot;
};

// The session's facility lists the monitors from Xwayland and captures them all through
// screencopy (no bus runs, so no other path could): each output at its own size and colours,
// and as grim -o gives it but for grim's own resampling.
TEST_P(WaylandScaledCaptureTest, EveryOutputThroughScreencopyAtItsSize) {
  const auto result = desktop_->run({probe.string(), "facility", shot.string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err << desktop_->logs();
  const auto& outputs = desktop_->outputs();
  std::vector<RgbaImage> images;
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    auto image = try_read_png(shot.string() + "." + std::to_string(n));
    ASSERT_TRUE(image) << "monitor " << n << " of\n" << result.out;
    images.push_back(std::move(*image));
  }
  EXPECT_FALSE(fs::exists(shot.string() + "." + std::to_string(outputs.size()))) << result.out;
  for (const OutputSpec& output : outputs) {
    bool shown = false;
    for (const RgbaImage& image : images) {
      shown =
          shown || (image.width == output.image_width() && image.height == output.image_height() &&
                    pattern_mismatch(image, output.pattern).empty());
    }
    EXPECT_TRUE(shown) << output.name << " at scale " << output.scale << " is in no capture of\n"
                       << result.out;
  }
  // XWAYLAND0 and XWAYLAND1 in the outputs' order, each as grim -o sees that output.
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const fs::path grim = desktop_->home() / ("grim-" + outputs[n].name + ".png");
    ASSERT_EQ(desktop_->run({"grim", "-o", outputs[n].name, grim.string()}).status, 0);
    const auto seen = try_read_png(grim);
    ASSERT_TRUE(seen) << outputs[n].name;
    EXPECT_EQ(grim_resampling_mismatch(images[n], *seen), "") << outputs[n].name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WaylandScaledCaptureTest,
    ::testing::Values(ScaledLayout{"scale_1_25_beside_1_5", 1920, 1080, 1.25, 1920, 1080, 1.5},
                      ScaledLayout{"wqhd_at_1_5_beside_unscaled", 2560, 1440, 1.5, 800, 600, 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(WaylandCaptureTest, OneScreencopyCapturerServesOutputsOfEverySize) {
  // Its shared memory is kept: too small for the second output, larger than the third needs.
  const std::vector<std::size_t> order = {0, 1, 0};
  std::vector<std::string> argv = {probe.string(), "screencopy-each", shot.string()};
  for (std::size_t i : order) argv.push_back(monitor_arg(desktop().outputs()[i], i));
  const auto result = desktop().run(argv);
  ASSERT_EQ(result.status, 0) << result.err;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const OutputSpec& output = desktop().outputs()[order[n]];
    const auto image = try_read_png(shot.string() + "." + std::to_string(n));
    ASSERT_TRUE(image) << n;
    EXPECT_EQ(image->width, output.image_width()) << n;
    EXPECT_EQ(image->height, output.image_height()) << n;
    EXPECT_EQ(pattern_mismatch(*image, output.pattern), "") << n;
  }
}

TEST_F(WaylandCaptureTest, ScreencopyNamesWhatIsMissing) {
  auto result = desktop().run({probe.string(), "screencopy", shot.string(), "X:100x100+5+5"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "no output of the Wayland compositor on " + desktop().wayland_display() +
                            " lies at 100x100+5+5 (monitor X)\n");

  const std::string nowhere = (desktop().home() / "no-compositor").string();
  result = capture("screencopy", 0, {{"WAYLAND_DISPLAY", nowhere}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "cannot connect to the Wayland display " + nowhere +
                            ": No such file or directory (os error 2, NotFound)\n");
  EXPECT_FALSE(fs::exists(shot));
}

TEST_F(WaylandBusCaptureTest, PortalCutsEachMonitorFromTheDesktopAndRemovesItsFile) {
  // The portal's image holds the whole desktop at the highest scale, 2.
  for (std::size_t i = 0; i < desktop().outputs().size(); ++i) {
    const OutputSpec& output = desktop().outputs()[i];
    const auto result = capture("portal", i);
    ASSERT_EQ(result.status, 0) << result.err << desktop().logs();
    EXPECT_EQ(result.out, "desktop portal\n");
    const auto image = try_read_png(shot);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, output.logical_width() * 2) << output.name;
    EXPECT_EQ(image->height, output.logical_height() * 2) << output.name;
    EXPECT_EQ(pattern_mismatch(*image, output.pattern), "") << output.name;
    EXPECT_FALSE(fs::exists(kPortalFile));
  }
}

TEST_F(WaylandBusCaptureTest, GnomeShellAreaIsReadAndItsFileRemoved) {
  const fs::path log = start_gnome_stand_in("grab");
  const OutputSpec& output = desktop().outputs()[1];
  const auto result = capture("gnome", 1);
  ASSERT_EQ(result.status, 0) << result.err << desktop().logs();
  EXPECT_EQ(result.out, "GNOME Shell\n");
  const auto image = try_read_png(shot);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, output.width);
  EXPECT_EQ(image->height, output.height);
  EXPECT_EQ(pattern_mismatch(*image, output.pattern), "");

  // The shell was asked for the monitor's rectangle, into a file that is gone with its folder.
  const std::string calls = read_file(log);
  const std::string asked = "ScreenshotArea 1280 0 800 600 ";
  const auto at = calls.find(asked);
  ASSERT_NE(at, std::string::npos) << calls;
  const fs::path file = calls.substr(at + asked.size(), calls.find('\n', at) - at - asked.size());
  EXPECT_EQ(file.filename(), "screenshot.png");
  EXPECT_FALSE(fs::exists(file.parent_path())) << file;
}

// An owner of the shell's bus name that answers with a file outside the folder it was given,
// directly or by climbing out of it: that file is neither read nor removed.
class WaylandGnomeAnswerTest : public WaylandBusCaptureTest,
                               public ::testing::WithParamInterface<std::string> {};

TEST_P(WaylandGnomeAnswerTest, FileOutsideTheFolderItWasGivenIsLeftAlone) {
  const fs::path log = start_gnome_stand_in(GetParam());
  const auto result = capture("gnome", 1);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("GNOME Shell's screenshot service (org.gnome.Shell.Screenshot): the "
                             "answer names a file outside the folder it was given: ",
                             0),
            0u)
      << result.err;
  EXPECT_FALSE(fs::exists(shot));

  const std::string calls = read_file(log);
  const std::string asked_call = "ScreenshotArea 1280 0 800 600 ";
  const auto at = calls.find(asked_call);
  ASSERT_NE(at, std::string::npos) << calls;
  const fs::path asked =
      calls.substr(at + asked_call.size(), calls.find('\n', at) - at - asked_call.size());
  const fs::path outside = GetParam() == "elsewhere"
                               ? log.parent_path() / "outside.png"
                               : asked.parent_path().parent_path() / "outside.png";
  EXPECT_TRUE(try_read_png(outside)) << outside;
  fs::remove(outside);
}

INSTANTIATE_TEST_SUITE_P(Answers, WaylandGnomeAnswerTest, ::testing::Values("elsewhere", "climb"));

TEST_F(WaylandBusCaptureTest, GnomeShellRefusalsAreReported) {
  auto result = capture("gnome", 0);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err.rfind("GNOME Shell's screenshot service (org.gnome.Shell.Screenshot): "
                             "org.freedesktop.DBus.Error.ServiceUnknown: ",
                             0),
            0u)
      << result.err;

  start_gnome_stand_in("deny");
  result = capture("gnome", 0);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "GNOME Shell's screenshot service (org.gnome.Shell.Screenshot): "
            "org.freedesktop.DBus.Error.AccessDenied: Screenshot is not allowed\n");
}

// With every way at hand, Xwayland refuses and screencopy serves: each monitor at its physical
// size (the portal would give the first one at scale 2), and the shell is never asked.
TEST_F(WaylandBusCaptureTest, FacilityTakesScreencopyBeforeTheBusServices) {
  const fs::path log = start_gnome_stand_in("deny");
  const auto result = desktop().run({probe.string(), "facility", shot.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  for (std::size_t i = 0; i < desktop().outputs().size(); ++i) {
    const OutputSpec& output = desktop().outputs()[i];
    const auto image = try_read_png(shot.string() + "." + std::to_string(i));
    ASSERT_TRUE(image) << result.out;
    EXPECT_EQ(image->width, output.image_width()) << output.name;
    EXPECT_EQ(image->height, output.image_height()) << output.name;
  }
  EXPECT_EQ(read_file(log), "ready\n");
}

}  // namespace
}  // namespace qu4rn::testing
