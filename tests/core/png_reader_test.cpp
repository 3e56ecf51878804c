// read_png: pictures decoded exactly from an open file, and files that are no whole PNG refused.
#include "core/png_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/unique_fd.hpp"
#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

// Seven by three, every pixel its own colour and alpha.
RgbaImage small_picture() {
  RgbaImage picture{7, 3, {}};
  // 7 * 3 * 4 gives 84 bytes. Each is 37 more than the last, modulo 256: 11, 48, 85, 122 and so
  // on. As 37 is odd, no value comes twice within 84 steps, so swapped channels, pixels or rows
  // show up.
  for (std::uint32_t i = 0; i < picture.width * picture.height * 4; ++i) {
    picture.pixels.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
  return picture;
}

UniqueFd open_file(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(PngReaderTest, DecodesEveryPixelAndLeavesTheFileOpen) {
  testing::TempDir dir;
  const RgbaImage picture = small_picture();
  testing::save_png(dir / "small.png", picture);
  const UniqueFd file = open_file(dir / "small.png");
  // Starts with another size and old pixels, so a reader that appended to the image or kept its
  // size would fail the comparisons.
  RgbaImage image{1, 1, {1, 2, 3, 4}};
  qu4rn::read_png(file.get(), image);
  EXPECT_EQ(image.width, 7u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.pixels, picture.pixels);
  // F_GETFD gives -1 on a closed descriptor, so this holds only if read_png left the caller's
  // descriptor open.
  EXPECT_GE(::fcntl(file.get(), F_GETFD), 0);
}

struct Broken {
  // Also becomes the end of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  std::string name;
  // What the file holds, made from a whole PNG's bytes.
  std::string (*bytes)(const std::string& png);
};

class PngReaderRefuses : public ::testing::TestWithParam<Broken> {};

TEST_P(PngReaderRefuses, FilesThatAreNoWholePng) {
  testing::TempDir dir;
  testing::save_png(dir / "whole.png", small_picture());
  // The broken file is derived from a PNG that was just written, so CutShort begins as a valid
  // picture and fails only because its end is missing.
  testing::write_file(dir / "broken.png", GetParam().bytes(testing::read_file(dir / "whole.png")));
  const UniqueFd file = open_file(dir / "broken.png");
  RgbaImage image;
  EXPECT_THROW(qu4rn::read_png(file.get(), image), std::runtime_error);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Broken.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngReaderRefuses,
    ::testing::Values(Broken{"Empty", [](const std::string&) { return std::string(); }},
                      Broken{"Text", [](const std::string&) { return std::string("no png"); }},
                      Broken{"CutShort",
                             [](const std::string& png) { return png.substr(0, png.size() / 2); }}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace qu4rn
