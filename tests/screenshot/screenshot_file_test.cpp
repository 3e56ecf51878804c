// Screenshot file names, exclusive creation and removal of files whose write failed.
#include "screenshot/screenshot_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct PathCase {
  const char* dir;
  const char* name;
  std::int64_t time;
  unsigned attempt;
  const char* path;
  friend std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.path; }
};

class ScreenshotPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ScreenshotPath, IsBuiltAsWritten) {
  const PathCase& c = GetParam();
  EXPECT_EQ(screenshot_file_path(c.dir, c.name, c.time, c.attempt), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScreenshotPath,
    ::testing::Values(PathCase{"/pics", "Game", 1700000000, 1, "/pics/Game-1700000000.png"},
                      PathCase{"/pics", "Game", 1700000000, 2, "/pics/Game-1700000000-2.png"},
                      PathCase{"/pics", "Game", 1700000000, 13, "/pics/Game-1700000000-13.png"},
                      PathCase{"/pics/", "Game", 5, 1, "/pics//Game-5.png"},
                      PathCase{"", "Game", 5, 1, "/Game-5.png"},
                      PathCase{"shots", "My Game \"2\"", 0, 1, "shots/My Game \"2\"-0.png"},
                      PathCase{"/p", "sub/Game", 7, 1, "/p/sub/Game-7.png"},
                      PathCase{"/p", "Game", -86400, 1, "/p/Game--86400.png"},
                      PathCase{"/p", "Game", -1, 3, "/p/Game--1-3.png"}));

TEST(ScreenshotFile, TakesTheFirstFreeNameAndNeverTouchesExistingOnes) {
  TempDir dir;
  const std::string base = dir.path().string();
  write_file(dir / "G-100.png", "older screenshot");
  write_file(dir / "G-100-2.png", "another one");
  // A symlink to a file outside: following it would overwrite that file.
  write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "G-100-3.png");

  ScreenshotFile file = ScreenshotFile::create("words", base, "G", 100);
  EXPECT_EQ(file.path(), base + "/G-100-4.png");
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  file.keep("words");

  EXPECT_EQ(read_file(dir / "G-100.png"), "older screenshot");
  EXPECT_EQ(read_file(dir / "G-100-2.png"), "another one");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_EQ(read_file(dir / "G-100-4.png"), "new");

  ScreenshotFile next = ScreenshotFile::create("words", base, "G", 100);
  EXPECT_EQ(next.path(), base + "/G-100-5.png");
}

TEST(ScreenshotFile, NewFilesGet0666LessTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(027);
  {
    ScreenshotFile file = ScreenshotFile::create("words", dir.path().string(), "G", 1);
    file.keep("words");
  }
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "G-1.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ScreenshotFile, IsRemovedUnlessKept) {
  TempDir dir;
  {
    ScreenshotFile file = ScreenshotFile::create("words", dir.path().string(), "G", 1);
    ASSERT_EQ(::write(file.fd(), "half", 4), 4);
    ASSERT_TRUE(std::filesystem::exists(dir / "G-1.png"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "G-1.png"));
}

TEST(ScreenshotFile, CreationFailureCarriesWordsAndOsError) {
  TempDir dir;
  try {
    ScreenshotFile::create("Fixed words", (dir / "missing").string(), "G", 1);
    FAIL() << "created a file in a missing directory";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Fixed words: No such file or directory (os error 2, NotFound)");
  }
}

TEST(ScreenshotDirectory, CreatesMissingParentsWith0777LessTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  create_screenshot_directory("words", (dir / "a/b/c").string());
  create_screenshot_directory("words", (dir / "a/b/c").string());  // already there: fine
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
}

TEST(ScreenshotDirectory, EmptyPathDoesNothing) {
  EXPECT_NO_THROW(create_screenshot_directory("words", ""));
}

TEST(ScreenshotDirectory, FileInTheWayIsAFailureWithTheOsError) {
  TempDir dir;
  write_file(dir / "file", "x");
  try {
    create_screenshot_directory("Fixed words", (dir / "file/sub").string());
    FAIL() << "created a directory under a file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.words(), "Fixed words");
    EXPECT_NE(failure.description().find("os error"), std::string::npos) << failure.description();
  }
}

}  // namespace
}  // namespace qu4rn
