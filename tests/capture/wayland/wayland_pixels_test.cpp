// The pure parts of Wayland capture: buffer formats, cutting a monitor out of a desktop image,
// file URIs, portal request paths, and the removal of service files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/wayland/capture_wayland_image.hpp"
#include "capture/wayland/portal_screenshot.hpp"
#include "capture/wayland/screencopy_pixels.hpp"
#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

// A 2x2 frame with one pixel of each kind, laid out in memory as format stores it, in rows of
// stride bytes. Colours: red, green / blue, grey. 10-bit formats hold each colour widened as
// compositors widen 8 bits (the top 2 bits repeated below).
std::vector<std::uint8_t> frame_bytes(ShmFormat format, std::uint32_t stride) {
  // Pixels run left to right, then down, so index 2 is the first pixel of the second row. The
  // three channels of the last one all differ, so a swap of any two shows up in the result.
  const std::uint8_t rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
  // The filler also covers the padding after each row when stride exceeds 8, so a conversion that
  // ignored the stride would pick up 0xee instead of a colour.
  std::vector<std::uint8_t> bytes(stride * 2, 0xee);
  // Format names list the channels from the high bits of a little-endian word down, so the formats
  // ending in "bgr" with 8 bits have red in the lowest byte, which comes first in memory.
  const bool red_first = format == ShmFormat::abgr8888 || format == ShmFormat::xbgr8888;
  const bool ten_bit = format == ShmFormat::argb2101010 || format == ShmFormat::xrgb2101010 ||
                       format == ShmFormat::abgr2101010 || format == ShmFormat::xbgr2101010;
  const bool red_low = format == ShmFormat::abgr2101010 || format == ShmFormat::xbgr2101010;
  for (std::size_t i = 0; i < 4; ++i) {
    // Row is i / 2 and column i % 2: with a stride of 12, pixel 3 starts at byte 12 + 4 = 16.
    std::uint8_t* pixel = &bytes[(i / 2) * stride + (i % 2) * 4];
    if (ten_bit) {
      // Widening 255 gives 1020 | 3 = 1023, and 10 gives 40 | 0 = 40. Dropping the low 2 bits
      // restores the 8-bit value, which lets the test demand exact colours from the 10-bit formats
      // too.
      auto widen = [](std::uint32_t c) { return c << 2 | c >> 6; };
      const std::uint32_t red = widen(rgb[i][0]);
      const std::uint32_t blue = widen(rgb[i][2]);
      // The 2 high bits, X or a transparent alpha, are 0: a screen is opaque all the same.
      const std::uint32_t word =
          (red_low ? blue : red) << 20 | widen(rgb[i][1]) << 10 | (red_low ? red : blue);
      // Shifting the word out lowest byte first gives the little-endian layout whatever the byte
      // order of the machine running the test.
      for (std::size_t byte = 0; byte < 4; ++byte) {
        pixel[byte] = static_cast<std::uint8_t>(word >> (8 * byte));
      }
      continue;
    }
    pixel[0] = red_first ? rgb[i][0] : rgb[i][2];
    pixel[1] = rgb[i][1];
    pixel[2] = red_first ? rgb[i][2] : rgb[i][0];
    pixel[3] = 0x00;  // X or a transparent alpha: a screen is opaque all the same
  }
  return bytes;
}

// One memory layout to convert. The stride is in bytes and must be at least 8, two pixels of 4
// bytes; whatever exceeds that is padding at the end of each row.
struct FrameCase {
  const char* label;
  ShmFormat format;
  std::uint32_t stride;
  bool y_invert;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes a failing case show its label.
void PrintTo(const FrameCase& param, std::ostream* out) { *out << param.label; }

class ShmFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ShmFrameTest, GivesRgbaRowsTopFirst) {
  const FrameCase& param = GetParam();
  const auto bytes = frame_bytes(param.format, param.stride);
  ShmFrame frame{bytes, param.format, 2, 2, param.stride, false};
  // An inverted frame stores the bottom row first.
  std::vector<std::uint8_t> stored = bytes;
  if (param.y_invert) {
    // The rows swap places together with their padding: with a stride of 12, bytes 12 to 23 move
    // to the front and bytes 0 to 11 behind them. The expected image stays the same, because
    // y_invert tells the conversion to undo the swap.
    std::copy(bytes.begin() + param.stride, bytes.end(), stored.begin());
    std::copy(bytes.begin(), bytes.begin() + param.stride, stored.begin() + param.stride);
    frame.bytes = stored;
    frame.y_invert = true;
  }
  RgbaImage image;
  image.pixels.assign(100, 1);  // a reused buffer of the wrong size
  convert_shm_frame(frame, image);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  // Tightly packed RGBA, 16 bytes for four pixels, whatever the stride was. Every alpha is 255
  // although the frames store 0 there.
  const PictureBytes expected = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255};
  EXPECT_EQ(image.pixels, expected);
}

// A stride of 8 leaves no padding, 12 leaves 4 bytes per row and 16 leaves 8. The labels become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ShmFrameTest,
    ::testing::Values(FrameCase{"xrgb", ShmFormat::xrgb8888, 8, false},
                      FrameCase{"argb", ShmFormat::argb8888, 8, false},
                      FrameCase{"xbgr", ShmFormat::xbgr8888, 8, false},
                      FrameCase{"abgr", ShmFormat::abgr8888, 8, false},
                      FrameCase{"padded_rows", ShmFormat::xrgb8888, 12, false},
                      FrameCase{"y_invert", ShmFormat::xrgb8888, 8, true},
                      FrameCase{"y_invert_padded_bgr", ShmFormat::xbgr8888, 16, true},
                      FrameCase{"xrgb10", ShmFormat::xrgb2101010, 8, false},
                      FrameCase{"argb10", ShmFormat::argb2101010, 8, false},
                      FrameCase{"xbgr10", ShmFormat::xbgr2101010, 8, false},
                      FrameCase{"abgr10", ShmFormat::abgr2101010, 8, false},
                      FrameCase{"y_invert_padded_xrgb10", ShmFormat::xrgb2101010, 12, true}),
    [](const auto& test) { return std::string(test.param.label); });

// One way an output can be turned, with the size and content expected after conversion. Quarter
// turns swap the sides, so the 3x2 buffer becomes a 2x3 image.
struct TransformCase {
  OutputTransform transform;
  std::uint32_t width;
  std::uint32_t height;
  const char* rows;  // the upright image, by the letters of the buffer's pixels
};

void PrintTo(const TransformCase& param, std::ostream* out) {
  *out << static_cast<int>(param.transform);
}

class OutputTransformTest : public ::testing::TestWithParam<TransformCase> {};

// The buffer "abc/def" lies as the panel does; the image is what the desktop shows.
TEST_P(OutputTransformTest, TurnsTheBufferUpright) {
  const TransformCase& param = GetParam();
  std::vector<std::uint8_t> bytes;
  for (char letter : std::string("abcdef")) {
    // The letter travels in the red channel, which is the third byte in memory for xrgb8888 and
    // the first byte of each converted pixel. That is where the loop below reads it back.
    bytes.insert(bytes.end(), {0, 0, static_cast<std::uint8_t>(letter), 0});  // B, G, R, X
  }
  RgbaImage image;
  convert_shm_frame({bytes, ShmFormat::xrgb8888, 3, 2, 12, false, param.transform}, image);
  std::string rows;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // A slash goes before the first pixel of each row but the first: with a width of 2 it precedes
    // pixels 2 and 4, giving strings such as "da/eb/fc".
    if (i != 0 && (i / 4) % image.width == 0) rows.push_back('/');
    rows.push_back(static_cast<char>(image.pixels[i]));
  }
  EXPECT_EQ(image.width, param.width);
  EXPECT_EQ(image.height, param.height);
  EXPECT_EQ(rows, param.rows);
}

// For rotated_90 the buffer's first column, read from the bottom up, becomes the top row:
// "abc/def" turns into "da/eb/fc". Each flipped case is the plain turn by the same angle with its
// rows mirrored, so "da/eb/fc" becomes "ad/be/cf".
INSTANTIATE_TEST_SUITE_P(
    Transforms, OutputTransformTest,
    ::testing::Values(TransformCase{OutputTransform::normal, 3, 2, "abc/def"},
                      TransformCase{OutputTransform::rotated_90, 2, 3, "da/eb/fc"},
                      TransformCase{OutputTransform::rotated_180, 3, 2, "fed/cba"},
                      TransformCase{OutputTransform::rotated_270, 2, 3, "cf/be/ad"},
                      TransformCase{OutputTransform::flipped, 3, 2, "cba/fed"},
                      TransformCase{OutputTransform::flipped_90, 2, 3, "ad/be/cf"},
                      TransformCase{OutputTransform::flipped_180, 3, 2, "def/abc"},
                      TransformCase{OutputTransform::flipped_270, 2, 3, "fc/eb/da"}));

// A plain test beside the parameterised ones of the same name. Those are registered with the
// prefix "Formats/", so the two kinds count as separate suites and may use different fixtures.
TEST(ShmFrameTest, ReadsTheEightAndTenBitFormats) {
  // The wl_shm protocol gives these two formats the small numbers 0 and 1 and uses DRM format
  // codes for the others, so the lookup has to accept both kinds.
  EXPECT_EQ(readable_shm_format(0), ShmFormat::argb8888);
  EXPECT_EQ(readable_shm_format(1), ShmFormat::xrgb8888);
  EXPECT_EQ(readable_shm_format(0x34324258), ShmFormat::xbgr8888);
  EXPECT_EQ(readable_shm_format(0x34324241), ShmFormat::abgr8888);
  EXPECT_EQ(readable_shm_format(0x30335258), ShmFormat::xrgb2101010);
  EXPECT_EQ(readable_shm_format(0x30335241), ShmFormat::argb2101010);
  EXPECT_EQ(readable_shm_format(0x30334258), ShmFormat::xbgr2101010);
  EXPECT_EQ(readable_shm_format(0x30334241), ShmFormat::abgr2101010);
  // A format that cannot be converted yields an empty optional, which leaves the caller to decide
  // what to do.
  EXPECT_EQ(readable_shm_format(0x36314752), std::nullopt);  // RGB565
}

// A desktop image whose every pixel tells its own coordinates: red = x, green = y.
RgbaImage coordinate_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, PictureBytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 4];
      // Coordinates are stored in one byte each, so an image must stay within 256 pixels a side to
      // keep them unique. The largest one used here is 120 wide.
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = 7;
      pixel[3] = 255;
    }
  }
  return image;
}

// The layout is in logical units and may start anywhere, while the expected rectangle counts from
// the top left pixel of the desktop image. The field monitor is an index into layout.
struct CropCase {
  const char* label;
  std::vector<Monitor> layout;
  std::uint32_t desktop_width;
  std::uint32_t desktop_height;
  std::size_t monitor;
  std::uint32_t x, y, width, height;  // expected, in desktop pixels
};

void PrintTo(const CropCase& param, std::ostream* out) { *out << param.label; }

class CropTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropTest, CutsTheMonitorAtTheDesktopsScale) {
  const CropCase& param = GetParam();
  const RgbaImage desktop = coordinate_image(param.desktop_width, param.desktop_height);
  RgbaImage image;
  // The scale follows from the image size against the bounds of the whole layout. In
  // "scaled_right" the bounds are 60x30 and the image 120x60, so the scale is 2 and the monitor
  // 20x10 at 40,0 is cut as 40x20 at 80,0.
  crop_monitor(desktop, layout_bounds(param.layout), param.layout[param.monitor], image);
  // The size checks must stop the test on failure, since the corner lookups below index the pixels
  // by the expected size.
  ASSERT_EQ(image.width, param.width);
  ASSERT_EQ(image.height, param.height);
  // The corners show where the cut was made.
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* pixel = &image.pixels[(std::size_t{y} * image.width + x) * 4];
    return std::vector<std::uint32_t>{pixel[0], pixel[1]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<std::uint32_t>{param.x, param.y}));
  // The last pixel lies inside the cut, hence the minus 1: for "scaled_right" it is 80 + 40 - 1 =
  // 119 across and 0 + 20 - 1 = 19 down.
  EXPECT_EQ(at(param.width - 1, param.height - 1),
            (std::vector<std::uint32_t>{param.x + param.width - 1, param.y + param.height - 1}));
}

// In "negative_origin" the bounds run from -40,-10 to 20,30, so monitor A at -40,0 starts at pixel
// 0,10. In "below" the lower monitor is narrower than the desktop, so the cut must not take in the
// uncovered space beside it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CropTest,
    ::testing::Values(
        CropCase{"single", {{"A", 0, 0, 40, 30}}, 40, 30, 0, 0, 0, 40, 30},
        CropCase{
            "right_of_two", {{"A", 0, 0, 40, 30}, {"B", 40, 0, 20, 10}}, 60, 30, 1, 40, 0, 20, 10},
        // Everything at the highest scale, 2: the unscaled monitor comes out doubled.
        CropCase{
            "scaled_left", {{"A", 0, 0, 40, 30}, {"B", 40, 0, 20, 10}}, 120, 60, 0, 0, 0, 80, 60},
        CropCase{
            "scaled_right", {{"A", 0, 0, 40, 30}, {"B", 40, 0, 20, 10}}, 120, 60, 1, 80, 0, 40, 20},
        CropCase{"below", {{"A", 0, 0, 40, 30}, {"B", 10, 30, 20, 10}}, 40, 40, 1, 10, 30, 20, 10},
        // Layouts need not start at the origin.
        CropCase{"negative_origin",
                 {{"A", -40, 0, 40, 30}, {"B", 0, -10, 20, 20}},
                 60,
                 40,
                 0,
                 0,
                 10,
                 40,
                 30},
        // 1.5: 40x30 logical in 60x45 pixels, a monitor at 10,10 of 20x20 starts at pixel 15.
        CropCase{
            "fractional", {{"A", 0, 0, 40, 30}, {"B", 10, 10, 20, 20}}, 60, 45, 1, 15, 15, 30, 30}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(CropTest, RefusesADesktopImageOfOtherProportions) {
  const std::vector<Monitor> layout = {{"A", 0, 0, 40, 30}, {"B", 40, 0, 20, 10}};
  RgbaImage image;
  try {
    // The 60x60 image would mean a scale of 1 across and 2 down for a 60x30 layout. No single
    // scale fits, so the crop has to throw instead of cutting at a wrong place.
    crop_monitor(coordinate_image(60, 60), layout_bounds(layout), layout[1], image);
    FAIL() << "no error";
  } catch (const CaptureError& error) {
    EXPECT_STREQ(error.what(),
                 "the desktop image of 60x60 does not fit monitor B at 20x10+40+0 in a layout of "
                 "60x30+0+0");
  }
  // Without monitors there are no bounds to compute, and that is an error, not an empty rectangle.
  EXPECT_THROW(layout_bounds({}), CaptureError);
}

TEST(FileUriTest, GivesLocalPathsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///tmp/out.png", "/tmp/out.png"},
      {"file://localhost/tmp/out.png", "/tmp/out.png"},
      {"file:///home/me/Pictures/Screenshot%20from%202024.png",
       "/home/me/Pictures/Screenshot from 2024.png"},
      {"file:///tmp/%C3%A9t%c3%A9.png", "/tmp/\xC3\xA9t\xC3\xA9.png"},
      {"file://otherhost/tmp/out.png", std::nullopt},
      {"https://example.org/out.png", std::nullopt},
      {"/tmp/out.png", std::nullopt},
      {"file:///tmp/bad%2", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/nul%00.png", std::nullopt},
      {"file:///tmp/out.png?x=1", std::nullopt},
  };
  // Escapes are decoded with hex digits of either case. An incomplete or non-hex escape, an
  // encoded NUL, a query, a foreign host or another scheme gives no path at all, never a partly
  // decoded one.
  for (const auto& [uri, path] : cases) {
    const auto got = path_from_file_uri(uri);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, path) << uri;
  }
}

TEST(PortalRequestTest, PathFollowsTheSendersName) {
  // The leading colon of the bus name is dropped and its dots become underscores. As the path can
  // be worked out in advance, a caller can subscribe to the answer before it sends the request.
  EXPECT_EQ(portal_request_path(":1.42", "qu4rn_screenshot"),
            "/org/freedesktop/portal/desktop/request/1_42/qu4rn_screenshot");
  EXPECT_EQ(portal_request_path(":1.3.7", "t"), "/org/freedesktop/portal/desktop/request/1_3_7/t");
}

// A file a portal named in its answer, and whether it is removed once read.
struct ServiceFileCase {
  // The defaults describe a valid picture, freshly written by the test's own user, that must be
  // kept. A case therefore spells out just what differs from that.
  const char* label;
  const char* named;  // the file named, under a test folder whose "portal" is where it writes
  bool png = true;
  const char* link_to = nullptr;  // the named file is a link to this one
  bool another_user = false;
  bool old = false;  // last written an hour before the portal was asked
  bool removed = false;
};

void PrintTo(const ServiceFileCase& param, std::ostream* out) { *out << param.label; }

class ServiceFileTest : public ::testing::TestWithParam<ServiceFileCase> {};

TEST_P(ServiceFileTest, IsRemovedOnlyWhenItIsThePortalsPictureForTheRequest) {
  const ServiceFileCase& param = GetParam();
  // Changing a file's owner normally needs privileges, so this case is skipped where the test user
  // lacks them.
  if (param.another_user && !testing::can_give_files_away()) {
    GTEST_SKIP() << "no file can be given away here";
  }
  const testing::TempDir dir;
  std::filesystem::create_directories(dir / "portal" / "Screenshots");
  std::filesystem::create_directories(dir / "elsewhere");
  const auto named = dir / param.named;
  // The file that holds the content: the link's target when there is a link, otherwise the named
  // file itself. Owner and age are changed on this one.
  const auto written = param.link_to != nullptr ? dir / param.link_to : named;
  if (param.png) {
    testing::save_png(written, RgbaImage{1, 1, {1, 2, 3, 255}});
  } else {
    testing::write_file(written, "not a png");
  }
  if (param.link_to != nullptr) std::filesystem::create_symlink(written, named);
  if (param.another_user) {
    ASSERT_EQ(::chown(written.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  }
  if (param.old) {
    std::filesystem::last_write_time(
        written, std::filesystem::last_write_time(written) - std::chrono::hours(1));
  }

  RgbaImage image;
  {
    // The file was written moments before this time is taken, yet "in_its_folder" expects removal,
    // so the age check has to tolerate a small lead. An hour lies beyond it. The block ends the
    // object's life before the checks on what is left on disk.
    ServiceFile file(named, {dir / "portal"}, std::chrono::system_clock::now());
    if (param.png) {
      // Reading must succeed for every valid picture, including those that are kept: the
      // conditions decide about removal, not about reading.
      file.read_png(image);
      EXPECT_EQ(image.pixels, (PictureBytes{1, 2, 3, 255}));
    } else {
      EXPECT_THROW(file.read_png(image), CaptureError);
    }
  }
  // The exists call follows links, so in "link_to_a_picture" this fails if either the link or the
  // picture behind it is gone.
  EXPECT_EQ(std::filesystem::exists(named), !param.removed);
  EXPECT_TRUE(std::filesystem::exists(written) || param.removed);
}

// The path in "climbing_out" begins with the portal's folder but leads outside it, so comparing
// the text of the paths would not be enough. Subfolders of the portal's folder do count as its
// own.
INSTANTIATE_TEST_SUITE_P(
    Files, ServiceFileTest,
    ::testing::Values(
        ServiceFileCase{.label = "in_its_folder", .named = "portal/out.png", .removed = true},
        ServiceFileCase{
            .label = "below_its_folder", .named = "portal/Screenshots/s.png", .removed = true},
        ServiceFileCase{.label = "not_a_png", .named = "portal/out.png", .png = false},
        ServiceFileCase{.label = "elsewhere", .named = "elsewhere/out.png"},
        ServiceFileCase{.label = "climbing_out", .named = "portal/../elsewhere/out.png"},
        ServiceFileCase{
            .label = "link_to_a_picture", .named = "portal/out.png", .link_to = "elsewhere/p.png"},
        ServiceFileCase{.label = "another_users", .named = "portal/out.png", .another_user = true},
        ServiceFileCase{.label = "older_than_the_request", .named = "portal/out.png", .old = true}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(ScratchDirTest, GoesWithItsContents) {
  std::filesystem::path scratch;
  {
    // The path is copied out because the object is gone by the time it is checked. The file inside
    // makes sure that a folder which is not empty is removed as well.
    const ScratchDir folder;
    scratch = folder.path();
    testing::write_file(scratch / "screenshot.png", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST(ReadPngFileTest, NamesTheFileThatCannotBeRead) {
  testing::TempDir dir;
  RgbaImage image;
  try {
    read_png_file(dir / "missing.png", image);
    // FAIL returns from the test instead of throwing, so the handler below cannot mistake it for
    // the expected error.
    FAIL() << "no error";
  } catch (const CaptureError& error) {
    EXPECT_EQ(std::string(error.what()), "cannot open the screenshot " +
                                             (dir / "missing.png").string() +
                                             ": No such file or directory (os error 2, NotFound)");
  }
  testing::write_file(dir / "text.png", "not a png");
  // Here the file opens but its content cannot be decoded, a different failure that must surface
  // as the same exception type.
  EXPECT_THROW(read_png_file(dir / "text.png", image), CaptureError);
}

}  // namespace
}  // namespace qu4rn
