// Screenshot file names, and files that carry a name only once they are complete.
#include "screenshot/screenshot_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "core/failure.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

using testing::files_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One row holds the four arguments of screenshot_file_path and the path they must give. The stream
// operator lets gtest name a failing row by its expected path instead of dumping raw bytes.
struct PathCase {
  const char* dir;
  const char* name;
  std::int64_t time;
  // Counts from 1. The first attempt gives the plain name, and from 2 on the number is appended:
  // Game-1700000000.png, then Game-1700000000-2.png.
  unsigned attempt;
  const char* path;
  friend std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.path; }
};

class ScreenshotPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ScreenshotPath, IsBuiltAsWritten) {
  const PathCase& c = GetParam();
  EXPECT_EQ(screenshot_file_path(c.dir, c.name, c.time, c.attempt), c.path);
}

// The rows pin plain joining with no tidying: the folder, one slash, then the name. So "/pics/"
// yields a double slash and an empty folder yields a path at the root. A time before 1970 keeps
// its minus sign: time -1 with attempt 3 becomes "Game--1-3.png".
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

TEST(ScreenshotFile, TakesTheFirstFreeNameWhenCompleteAndNeverTouchesExistingOnes) {
  TempDir dir;
  const std::string base = dir.path().string();
  // Attempts 1 and 2 are taken by plain files and attempt 3 by the symlink below, so the first
  // free name for time 100 is G-100-4.png.
  write_file(dir / "G-100.png", "older screenshot");
  write_file(dir / "G-100-2.png", "another one");
  // A symlink to a file outside: following it would overwrite that file.
  write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "G-100-3.png");
  const auto before = files_in(dir.path());

  // Both files are open at once for the same game and second, so they compete for the same names
  // when kept.
  ScreenshotFile file = ScreenshotFile::create("words", base, "G", 100);
  ScreenshotFile other = ScreenshotFile::create("words", base, "G", 100);
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  ASSERT_EQ(::write(other.fd(), "other", 5), 5);
  // Nothing carries a name while it is written.
  EXPECT_EQ(files_in(dir.path()), before);
  // The name is taken when the file is complete: the one kept first gets the first free name.
  EXPECT_EQ(other.keep("words"), base + "/G-100-4.png");
  // Created first but kept second: attempt 4 now belongs to the other file, so the search moves on
  // to 5.
  EXPECT_EQ(file.keep("words"), base + "/G-100-5.png");

  EXPECT_EQ(read_file(dir / "G-100.png"), "older screenshot");
  EXPECT_EQ(read_file(dir / "G-100-2.png"), "another one");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_EQ(read_file(dir / "G-100-4.png"), "other");
  EXPECT_EQ(read_file(dir / "G-100-5.png"), "new");
}

TEST(ScreenshotFile, NewFilesGet0666LessTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process. It is put back before the assertions, because a
  // failing ASSERT returns at once and would leave it changed for later tests.
  const mode_t old_mask = ::umask(027);
  {
    ScreenshotFile file = ScreenshotFile::create("words", dir.path().string(), "G", 1);
    file.keep("words");
  }
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "G-1.png").c_str(), &info), 0);
  // 0666 without the bits of 027 is 0640. Masking with 0777 drops the file type bits that st_mode
  // also holds.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ScreenshotFile, NothingIsLeftUnlessKept) {
  TempDir dir;
  {
    ScreenshotFile file = ScreenshotFile::create("words", dir.path().string(), "G", 1);
    ASSERT_EQ(::write(file.fd(), "half", 4), 4);
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
}

TEST(ScreenshotFile, WriterKilledMidWriteLeavesNoFile) {
  TempDir dir;
  // The child reports through this pipe that half its file is written. Without it the kill could
  // land before the file exists, and the test would pass without showing anything.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ScreenshotFile file = ScreenshotFile::create("words", dir.path().string(), "G", 1);
    const std::string half(100'000, 'x');
    // The child is a copy of the test process, so it leaves by _exit: returning would run the rest
    // of the test and its destructors a second time.
    if (::write(file.fd(), half.data(), half.size()) != static_cast<ssize_t>(half.size())) {
      ::_exit(1);
    }
    // Stopped here, in the middle of the file, until killed.
    if (::write(ready[1], "w", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child exits early this read returns 0
  // instead of blocking forever.
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  // Checked after the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_EQ(got, 1) << "the writer did not reach the middle of its file";
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
}

TEST(ScreenshotFile, GivesUpAfterABoundedNumberOfNames) {
  TempDir dir;
  const std::string base = dir.path().string();
  // Takes each name that keep may try, from G-9.png for attempt 1 to G-9-1000.png for the last.
  for (unsigned attempt = 1; attempt <= kMaxScreenshotNames; ++attempt) {
    write_file(screenshot_file_path(base, "G", 9, attempt), "");
  }
  // Creation still succeeds with all names taken, since the search for a free one happens in keep.
  ScreenshotFile file = ScreenshotFile::create("Fixed words", base, "G", 9);
  try {
    file.keep("Fixed words");
    FAIL() << "kept under " << file.path();
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "Fixed words: no free file name from " + base +
                                               "/G-9.png to " + base + "/G-9-1000.png");
  }
  EXPECT_EQ(files_in(dir.path()).size(), kMaxScreenshotNames);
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

// A folder on a filesystem without unnamed files (FUSE, passed through to a temporary folder).
class WithoutUnnamedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    const std::filesystem::path mounted_at = mount_.path();
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::execl(PASSTHROUGH_FUSE, PASSTHROUGH_FUSE, source_.path().c_str(), mounted_at.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The fork returns before the folder is mounted, and a test that started now would use the
    // plain temporary folder beneath. The spaces around the path make it match a whole field, not
    // the start of a longer path.
    ASSERT_TRUE(testing::wait_until([&] {
      return read_file("/proc/self/mountinfo").find(" " + mounted_at.string() + " ") !=
             std::string::npos;
    }));
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed fork, when server_ is still -1. Passing -1 to
    // kill would signal every process this user may signal.
    if (server_ <= 0) return;
    ::pid_t unmount = ::fork();
    if (unmount == 0) {
      ::execlp("fusermount3", "fusermount3", "-u", mount_.path().c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(unmount, &status, 0);
    ::kill(server_, SIGTERM);
    ::waitpid(server_, &status, 0);
  }

  // Files are made through mount_ and show up here, so the tests check the results in this folder
  // without going through FUSE.
  TempDir source_;
  TempDir mount_;
  pid_t server_ = -1;
};

TEST_F(WithoutUnnamedFiles, FileIsCreatedUnderItsNameAndRemovedUnlessKept) {
  const std::string base = mount_.path().string();
  // Proves the precondition: if this filesystem accepted unnamed files, the test would not reach
  // the fallback.
  ASSERT_LT(::open(base.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  {
    ScreenshotFile file = ScreenshotFile::create("words", base, "G", 1);
    // Here the name is claimed at creation, so path() is known before keep, and the destructor has
    // to remove the file.
    EXPECT_EQ(file.path(), base + "/G-1.png");
    ASSERT_EQ(::write(file.fd(), "half", 4), 4);
  }
  EXPECT_EQ(files_in(source_.path()), std::vector<std::string>{});

  write_file(source_ / "G-1.png", "older screenshot");
  ScreenshotFile file = ScreenshotFile::create("words", base, "G", 1);
  ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  EXPECT_EQ(file.keep("words"), base + "/G-1-2.png");
  EXPECT_EQ(read_file(source_ / "G-1.png"), "older screenshot");
  EXPECT_EQ(read_file(source_ / "G-1-2.png"), "new");
}

TEST(ScreenshotDirectory, CreatesMissingParentsWith0777LessTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  // Three levels are missing. The mode is checked on the middle one, b, where 0777 without 022
  // gives 0755.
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
    // The parent is a regular file, so no directory can be made below it.
    create_screenshot_directory("Fixed words", (dir / "file/sub").string());
    FAIL() << "created a directory under a file";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.words(), "Fixed words");
    EXPECT_NE(failure.description().find("os error"), std::string::npos) << failure.description();
  }
}

// A dangling link at the folder or above it: mkdir alone would say "File exists".
TEST(ScreenshotDirectory, DanglingSymbolicLinkIsNamedWithItsMissingTarget) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "gone", dir / "link");
  // The empty suffix makes the link the requested folder itself; the other puts it two levels
  // above. Both must give the same message, naming the link and not the requested path.
  for (const std::string under : {"", "/sub/deeper"}) {
    try {
      create_screenshot_directory("Fixed words", (dir / "link").string() + under);
      FAIL() << "created a directory through a dangling link";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.description(), (dir / "link").string() + " is a symbolic link to " +
                                           (dir / "gone").string() + ", which does not exist");
    }
  }
  // The missing target must not be created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

}  // namespace
}  // namespace qu4rn
