// A headless sway whose outputs render at 10 bits a channel (screencopy then offers only
// XRGB2101010): the session's facility gives 8-bit pictures equal to grim's within a rounding
// step per channel, and to what the outputs show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "headless_sway.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

// Every level of every channel somewhere: red across, green down, blue along the diagonals.
RgbaImage levels(std::uint32_t width, std::uint32_t height) {
  RgbaImage picture{width, height, PictureBytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
      pixel[3] = 255;
    }
  }
  return picture;
}

// Where a and b differ by more than tolerance in a colour channel: empty when nowhere.
std::string difference(const RgbaImage& a, const RgbaImage& b, int tolerance) {
  if (a.width != b.width || a.height != b.height) {
    return "sizes " + std::to_string(a.width) + 'x' + std::to_string(a.height) + " and " +
           std::to_string(b.width) + 'x' + std::to_string(b.height);
  }
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 != 3 && std::abs(a.pixels[i] - b.pixels[i]) > tolerance) {
      const std::size_t pixel = i / 4;
      std::ostringstream text;
      text << "pixel " << pixel % a.width << ',' << pixel / a.width << " channel " << i % 4 << ": "
           << int{a.pixels[i]} << " against " << int{b.pixels[i]};
      return text.str();
    }
  }
  return {};
}

class WaylandTenBitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pictures_ = std::make_unique<TempDir>();
    auto outputs = two_outputs();
    for (OutputSpec& output : outputs) {
      output.render_bit_depth = 10;
      output.background = pictures_->path() / (output.name + ".png");
      save_png(output.background, levels(output.image_width(), output.image_height()));
    }
    desktop_ = start_suite_desktop(outputs, false, setup_error_);
  }
  static void TearDownTestSuite() {
    desktop_.reset();
    pictures_.reset();
  }
  void SetUp() override { ASSERT_TRUE(desktop_) << setup_error_; }

  static inline std::unique_ptr<TempDir> pictures_;
  static inline std::unique_ptr<HeadlessSway> desktop_;
  static inline std::string setup_error_;
};

TEST_F(WaylandTenBitTest, EachOutputAsGrimSeesItAndAsItIsShown) {
  HeadlessSway& desktop = *desktop_;
  const fs::path probe = desktop.runnable_copy(WAYLAND_CAPTURE_PROBE);
  const fs::path shot = desktop.home() / "shot.png";
  const auto result = desktop.run({probe.string(), "facility", shot.string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err << desktop.logs();

  for (std::size_t i = 0; i < desktop.outputs().size(); ++i) {
    const OutputSpec& output = desktop.outputs()[i];
    const fs::path grim_file = desktop.home() / ("grim-" + output.name + ".png");
    ASSERT_EQ(desktop.run({"grim", "-o", output.name, grim_file.string()}).status, 0);
    const auto grim = try_read_png(grim_file);
    const auto ours = try_read_png(shot.string() + "." + std::to_string(i));
    ASSERT_TRUE(grim && ours) << output.name << '\n' << result.out;
    EXPECT_EQ(difference(*ours, *grim, 1), "") << output.name;
    EXPECT_EQ(difference(*ours, levels(output.image_width(), output.image_height()), 0), "")
        << output.name;
  }
}

}  // namespace
}  // namespace qu4rn::testing
