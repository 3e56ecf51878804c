// gamescope's picture: where each monitor lies in it, and which files are taken as the picture
// (read, then removed) and which are left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/x11/gamescope_screenshot.hpp"
#include "png_file.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;

// The test walks layout and reads expected at the same index, so both lists need the same length
// and order.
struct Placing {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  std::vector<Monitor> layout;
  std::vector<PictureRect> expected;  // one per monitor of layout
};

class PlaceInPicture : public ::testing::TestWithParam<Placing> {};

// Each call gets the whole layout besides the one monitor, because scale and bars follow from the
// area that all monitors cover together.
TEST_P(PlaceInPicture, GivesEachMonitorItsPart) {
  const Placing& placing = GetParam();
  for (std::size_t i = 0; i < placing.layout.size(); ++i) {
    EXPECT_EQ(place_in_picture(placing.width, placing.height, placing.layout, placing.layout[i]),
              placing.expected[i])
        << placing.layout[i].name;
  }
}

// The numbers are x, y, width and height. LEFT and RIGHT meet at x = 640 and cover 1280x400; LEFT
// and BELOW meet at y = 400 and cover 640x800.
const Monitor kLeft{"LEFT", 0, 0, 640, 400};
const Monitor kRight{"RIGHT", 640, 0, 640, 400};
const Monitor kBelow{"BELOW", 0, 400, 640, 400};

// The layout keeps its proportions and is centred. Letterboxed puts 1280x400 into 1280x800: the
// width allows a scale of 1, so 400 rows are left over, 200 of them above. Pillarboxed puts
// 640x800 there and leaves 640 columns, 320 on each side. OffsetLayout starts at (-640, 100), and
// that corner lands on (0, 0) of the picture.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceInPicture,
    ::testing::Values(
        // gamescope scales what it shows to its output: one monitor is the whole picture.
        Placing{"OneMonitorAtAnyScale", 1280, 800, {kLeft}, {{0, 0, 1280, 800}}},
        Placing{"SideBySide", 1280, 400, {kLeft, kRight}, {{0, 0, 640, 400}, {640, 0, 640, 400}}},
        Placing{"SideBySideAtTwice",
                2560,
                800,
                {kLeft, kRight},
                {{0, 0, 1280, 800}, {1280, 0, 1280, 800}}},
        // Bars above and below, or left and right, where the proportions differ.
        Placing{
            "Letterboxed", 1280, 800, {kLeft, kRight}, {{0, 200, 640, 400}, {640, 200, 640, 400}}},
        Placing{
            "Pillarboxed", 1280, 800, {kLeft, kBelow}, {{320, 0, 640, 400}, {320, 400, 640, 400}}},
        Placing{"OffsetLayout",
                1280,
                400,
                {{"A", -640, 100, 640, 400}, {"B", 0, 100, 640, 400}},
                {{0, 0, 640, 400}, {640, 0, 640, 400}}}),
    [](const auto& test) { return test.param.name; });

// EMPTY lies within the 1280x400 that the other two cover, so its zero width is the one thing to
// refuse.
TEST(PlaceInPictureTest, AMonitorWithoutAreaIsRefused) {
  const std::vector<Monitor> layout{kLeft, kRight, {"EMPTY", 100, 100, 0, 400}};
  EXPECT_THROW(place_in_picture(1280, 400, layout, layout[2]), CaptureError);
}

// Linux commonly stamps files from this coarse clock, which can lag a tick behind the precise one.
// With a precise time as the request, a file written right after it could carry an earlier stamp
// and pass for old.
timespec now_coarse() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Sets access and modification time, of a link itself rather than its target. A failed ASSERT
// returns from this helper only; the case that called it runs on.
void set_mtime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// 3 x 2 pixels of 4 bytes make the 24 values 0, 10 to 230. All differ, and the alpha bytes (30 for
// the first pixel) are not opaque, so a changed channel, row or alpha shows in the comparison.
RgbaImage small_picture() {
  RgbaImage picture{3, 2, {}};
  for (std::uint8_t i = 0; i < 24; ++i) picture.pixels.push_back(static_cast<std::uint8_t>(i * 10));
  return picture;
}

struct FileCase {
  std::string name;
  // Puts something at path, a request having been made at requested; elsewhere is a folder of
  // the test's own.
  std::function<void(const fs::path& path, const fs::path& elsewhere, const timespec& requested)>
      make;
  // A text that is not empty must contain {}, because the test replaces it without checking that
  // it was found.
  std::string error;  // how the error begins, {} standing for the path; empty: taken
};

class TakeOwnPicture : public ::testing::TestWithParam<FileCase> {};

TEST_P(TakeOwnPicture, ReadsAndRemovesOnlyAFreshFileOfOurs) {
  const FileCase& file_case = GetParam();
  // Changing a file's owner takes privilege, and the message expected in this case names the
  // current user as 0.
  if (file_case.name == "AnotherUsers" && !testing::can_give_files_away()) {
    GTEST_SKIP() << "no file can be given away here";
  }
  testing::TempDir dir;
  const fs::path path = dir / "gamescope.png";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(elsewhere);
  // Taken before the file is made, so that a file written by make counts as newer than the
  // request.
  const timespec requested = now_coarse();
  file_case.make(path, elsewhere, requested);
  struct stat before {};
  // lstat looks at the link, not its target, so the comparison at the end is about what lies at
  // path itself. It fails for the Missing case, which must then still have nothing there.
  const bool existed = ::lstat(path.c_str(), &before) == 0;

  RgbaImage image;
  if (file_case.error.empty()) {
    take_own_picture(path, requested, image);
    EXPECT_EQ(image.pixels, small_picture().pixels);
    // symlink_status does not follow links, so even a dangling link left at path would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    return;
  }
  try {
    take_own_picture(path, requested, image);
    FAIL() << "taken";
  } catch (const CaptureError& error) {
    std::string expected = file_case.error;
    expected.replace(expected.find("{}"), 2, path.string());
    // Only the beginning is compared: the NoPng text stops where the reason given by the PNG
    // reader follows.
    EXPECT_TRUE(std::string_view(error.what()).starts_with(expected)) << error.what();
    // Only an old file of ours may be the answer to an earlier request, and worth another.
    EXPECT_EQ(dynamic_cast<const OldPicture*>(&error) != nullptr, file_case.name == "Old");
  }
  // Left as it was.
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after) == 0, existed);
  if (existed) {
    // An equal inode number shows that the file was not replaced by a new one of the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeOwnPicture,
    ::testing::Values(
        FileCase{"FreshAndOurs",
                 [](const fs::path& path, const fs::path&, const timespec&) {
                   testing::save_png(path, small_picture());
                 },
                 ""},
        FileCase{"Missing", [](const fs::path&, const fs::path&, const timespec&) {},
                 "gamescope wrote no picture to {}"},
        FileCase{"Old",
                 [](const fs::path& path, const fs::path&, const timespec& requested) {
                   testing::save_png(path, small_picture());
                   // The request's whole second less one, with no nanoseconds: a request at 1000.3
                   // gives 999.0, which is older at any clock resolution.
                   set_mtime(path, requested.tv_sec - 1);
                 },
                 "{} was written before the request: an old picture; left alone"},
        FileCase{"SymbolicLink",
                 [](const fs::path& path, const fs::path& elsewhere, const timespec&) {
                   // The target is a fresh and readable picture, so the link alone is the reason
                   // for the refusal.
                   testing::save_png(elsewhere / "target.png", small_picture());
                   fs::create_symlink(elsewhere / "target.png", path);
                 },
                 "{} is a symbolic link; left alone"},
        FileCase{"Folder",
                 [](const fs::path& path, const fs::path&, const timespec&) {
                   fs::create_directory(path);
                 },
                 "{} is not a regular file; left alone"},
        FileCase{"Fifo",
                 [](const fs::path& path, const fs::path&, const timespec&) {
                   // Nobody writes to this FIFO. A plain blocking open for reading would wait for
                   // a writer, and the test would hang instead of failing.
                   ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                 },
                 "{} is not a regular file; left alone"},
        FileCase{"AnotherUsers",
                 [](const fs::path& path, const fs::path&, const timespec&) {
                   testing::save_png(path, small_picture());
                   ASSERT_EQ(::chown(path.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
                 },
                 "{} belongs to user 65534, not to this one (0); left alone"},
        FileCase{"NoPng",
                 [](const fs::path& path, const fs::path&, const timespec&) {
                   // This file is fresh, regular and ours, so it gets as far as decoding; it must
                   // stay in place when that fails.
                   testing::write_file(path, "not a picture");
                 },
                 "cannot read {}: "}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace qu4rn
