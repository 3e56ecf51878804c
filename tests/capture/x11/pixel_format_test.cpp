// Conversion of server image data of every supported layout to RGBA.
#include "capture/x11/pixel_format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qu4rn {
namespace {

struct ConversionCase {
  const char* name;
  PixelFormat format;
  std::size_t stride;              // bytes per row, padding included
  std::vector<std::uint8_t> data;  // two rows of two pixels
  std::vector<std::uint8_t> rgba;
  friend std::ostream& operator<<(std::ostream& out, const ConversionCase& c) {
    return out << c.name;
  }
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesRgbaWithOpaqueAlpha) {
  const ConversionCase& c = GetParam();
  ASSERT_TRUE(is_convertible(c.format));
  std::vector<std::uint8_t> out(2 * 2 * 4, 0x55);
  convert_to_rgba(c.data.data(), c.stride, c.format, 2, 2, out.data());
  EXPECT_EQ(out, c.rgba);
}

// Red, green / blue, a mixed colour: a swapped channel or a lost row shows at once.
const std::vector<std::uint8_t> kFullRgba = {0xff, 0, 0,    0xff, 0,    0xff, 0,    0xff,
                                             0,    0, 0xff, 0xff, 0x12, 0x34, 0x56, 0xff};

INSTANTIATE_TEST_SUITE_P(
    Layouts, Conversion,
    ::testing::Values(
        // x8r8g8b8, least significant byte first: b g r x, rows padded to 12 bytes.
        ConversionCase{"bgrx_lsb",
                       {32, false, 0xff0000, 0xff00, 0xff},
                       12,
                       {0,    0, 0xff, 0x99, 0,    0xff, 0,    0x99, 0xee, 0xee, 0xee, 0xee,
                        0xff, 0, 0,    0x99, 0x56, 0x34, 0x12, 0x99, 0xee, 0xee, 0xee, 0xee},
                       kFullRgba},
        ConversionCase{
            "xrgb_msb",
            {32, true, 0xff0000, 0xff00, 0xff},
            8,
            {0x99, 0xff, 0, 0, 0x99, 0, 0xff, 0, 0x99, 0, 0, 0xff, 0x99, 0x12, 0x34, 0x56},
            kFullRgba},
        ConversionCase{"xbgr_lsb",
                       {32, false, 0xff, 0xff00, 0xff0000},
                       8,
                       {0xff, 0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0xff, 0, 0x12, 0x34, 0x56, 0},
                       kFullRgba},
        ConversionCase{
            "packed24_lsb",
            {24, false, 0xff0000, 0xff00, 0xff},
            8,
            {0, 0, 0xff, 0, 0xff, 0, 0xee, 0xee, 0xff, 0, 0, 0x56, 0x34, 0x12, 0xee, 0xee},
            kFullRgba},
        // 2-10-10-10: the top 8 of 10 bits.
        ConversionCase{"deep30_lsb",
                       {32, false, 0x3ff00000, 0xffc00, 0x3ff},
                       8,
                       {0, 0, 0xf0, 0x3f, 0, 0xfc, 0x0f, 0, 0xff, 0x03, 0, 0,
                        // 0x12<<22 | 0x34<<12 | 0x56<<2, each 10-bit value being v << 2
                        0x58, 0x41, 0x83, 0x04},
                       kFullRgba},
        // r5g6b5: values spread to 8 bits by repeating their top bits.
        ConversionCase{
            "rgb565_lsb",
            {16, false, 0xf800, 0x07e0, 0x001f},
            4,
            {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0xa2, 0x11},
            {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff, 0x10, 0x34, 0x10, 0xff}},
        ConversionCase{
            "rgb565_msb",
            {16, true, 0xf800, 0x07e0, 0x001f},
            4,
            {0xf8, 0x00, 0x07, 0xe0, 0x00, 0x1f, 0x11, 0xa2},
            {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff, 0x10, 0x34, 0x10, 0xff}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Conversion, WideImageTakesTheFastPathCorrectly) {
  // Long enough rows for the vectorised loop and its tail.
  const std::uint32_t width = 37;
  std::vector<std::uint8_t> data(width * 4);
  std::vector<std::uint8_t> expected(width * 4);
  for (std::uint32_t i = 0; i < width; ++i) {
    data[4 * i + 0] = static_cast<std::uint8_t>(i);        // blue
    data[4 * i + 1] = static_cast<std::uint8_t>(i + 100);  // green
    data[4 * i + 2] = static_cast<std::uint8_t>(255 - i);  // red
    data[4 * i + 3] = 0;
    expected[4 * i + 0] = static_cast<std::uint8_t>(255 - i);
    expected[4 * i + 1] = static_cast<std::uint8_t>(i + 100);
    expected[4 * i + 2] = static_cast<std::uint8_t>(i);
    expected[4 * i + 3] = 0xff;
  }
  std::vector<std::uint8_t> out(width * 4);
  convert_to_rgba(data.data(), data.size(), PixelFormat{}, width, 1, out.data());
  EXPECT_EQ(out, expected);
}

TEST(Conversion, RejectsLayoutsItCannotRead) {
  EXPECT_TRUE(is_convertible({8, false, 0xe0, 0x1c, 0x03}));
  EXPECT_FALSE(is_convertible({4, false, 0x8, 0x4, 0x2}));
  EXPECT_FALSE(is_convertible({32, false, 0, 0xff00, 0xff}));
  EXPECT_FALSE(is_convertible({16, false, 0xff0000, 0xff00, 0xff}));  // mask beyond the pixel
  EXPECT_FALSE(is_convertible({32, false, 0xf0f000, 0xff00, 0xff}));  // mask with a hole
}

}  // namespace
}  // namespace qu4rn
