// Starting the dummy window under a stand-in wine64, and the stop without pkill on PATH.
#include "detection/dummy_window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::capture_output;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kPathToDummy = "C:\\Games\\My Dummy\\dummy window.exe";

struct LaunchCase {
  const char* label;
  // "{dir}" stands for the test's folder.
  std::string program;
  // Empty when the launch works, else the report on standard error.
  std::string report;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LaunchCase& value, std::ostream* out) { *out << value.label; }

// Lines of the stand-in's log that begin with prefix, without it.
std::vector<std::string> log_values(const std::string& log, std::string_view prefix) {
  std::vector<std::string> values;
  for (const std::string& line : testing::split_lines(log)) {
    // For the prefix "argv=", the line "argv=wine64" gives "wine64". The order of the log is kept,
    // so the values can be compared with a whole argument list.
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

// Lays out one program for each way a launch can go: a link in a folder with a blank, a link to be
// found through PATH, a text file that may not be executed, and an executable file that is no
// program.
class DeployDummyWindow : public ::testing::TestWithParam<LaunchCase> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "proton dir");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "logs");
    fs::create_symlink(QU4RN_FAKE_WINE64, dir_ / "proton dir" / "wine64");
    fs::create_symlink(QU4RN_FAKE_WINE64, dir_ / "bin" / "qu4rn-wine64");
    testing::write_file(dir_ / "plain.txt", "not a program\n");
    // The length is given because the literal has 10 bytes and 11 are written: its closing zero
    // goes into the file as well.
    testing::write_file(dir_ / "garbage", std::string("\x7f\x01garbage\xff", 11));
    // With execute permission the launch gets past the access check and fails on the content.
    // execvp would hand such a file to a shell, but the NotAProgram case expects the error itself.
    fs::permissions(dir_ / "garbage", fs::perms::owner_all);
  }

  std::string program() const {
    std::string text = GetParam().program;
    // The parameters are made before the test's folder exists, so its path is put in here. Texts
    // without the mark stay as they are, which the PATH names and the empty program need.
    if (const std::size_t at = text.find("{dir}"); at != std::string::npos) {
      text.replace(at, 5, dir_.path().string());
    }
    return text;
  }

  TempDir dir_;
};

TEST_P(DeployDummyWindow, StartsWine64OrReportsWhyNot) {
  const ScopedEnv log_dir("QU4RN_STUB_LOG_DIR", (dir_ / "logs").string());
  // Differs from the configured prefix, so a child that merely inherited it would be caught by the
  // log check.
  const ScopedEnv inherited("WINEPREFIX", "/inherited/prefix");
  // Only bin holds the name qu4rn-wine64, so the bare name can start only by a PATH search.
  const ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  const CompanionConfig companion{"/home/me/Qu4rn Bottle", program(), "tags.cfg", "shots", "Home"};
  const GamesConfig game{"My Game", "1234", "mygame.exe", kPathToDummy};

  ChildReaper reaper;
  std::optional<pid_t> pid;
  const auto output = capture_output([&] { pid = deploy_dummy_window(companion, game, reaper); });

  // A failed launch prints its reason and nothing else, returns no pid and leaves the reaper
  // empty, so a caller has nothing to clean up.
  if (!GetParam().report.empty()) {
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, GetParam().report);
    EXPECT_FALSE(pid);
    EXPECT_EQ(reaper.size(), 0u);
    return;
  }
  EXPECT_EQ(output.out, "Deploying dummie window for My Game\n");
  EXPECT_EQ(output.err, "");
  // An assertion that stops the test, as pid is dereferenced from here on.
  ASSERT_TRUE(pid);
  const fs::path log = dir_ / "logs" / ("launch-" + std::to_string(*pid));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(log); }));
  const std::string text = testing::read_file(log);
  // The first argument is the program as configured: qu4rn-wine64 stays the bare name and is not
  // replaced by the path found for it.
  EXPECT_EQ(log_values(text, "argv="), (std::vector<std::string>{program(), kPathToDummy}));
  // Exactly one value: the configured prefix replaces the inherited one and is not added beside
  // it.
  EXPECT_EQ(log_values(text, "WINEPREFIX="), std::vector<std::string>{"/home/me/Qu4rn Bottle"});
  // Set for the child only.
  EXPECT_STREQ(std::getenv("WINEPREFIX"), "/inherited/prefix");

  ::kill(*pid, SIGKILL);
  // SIGKILL takes effect a little after kill returns, so reap is repeated until the reaper has let
  // go of the child.
  EXPECT_TRUE(testing::wait_until([&] {
    reaper.reap();
    return reaper.size() == 0;
  }));
}

// A program with a slash is taken as a path from the current folder and one without is searched
// for on PATH. So bin/qu4rn-wine64 fails although the test's bin folder has that link. Executing a
// folder is refused with EACCES, the same error as for a file without execute permission.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeployDummyWindow,
    ::testing::Values(
        LaunchCase{"PathWithBlank", "{dir}/proton dir/wine64", ""},
        LaunchCase{"NameLookedUpInPath", "qu4rn-wine64", ""},
        LaunchCase{"RelativePathNotLookedUp", "bin/qu4rn-wine64",
                   "Failed to launch the dummie window: No such file or directory (os error 2, "
                   "NotFound)\n"},
        LaunchCase{"NameNotInPath", "qu4rn-no-such-wine64",
                   "Failed to launch the dummie window: No such file or directory (os error 2, "
                   "NotFound)\n"},
        LaunchCase{"Missing", "{dir}/missing/wine64",
                   "Failed to launch the dummie window: No such file or directory (os error 2, "
                   "NotFound)\n"},
        LaunchCase{"Empty", "",
                   "Failed to launch the dummie window: No such file or directory (os error 2, "
                   "NotFound)\n"},
        LaunchCase{"NotExecutable", "{dir}/plain.txt",
                   "Failed to launch the dummie window: Permission denied (os error 13, "
                   "PermissionDenied)\n"},
        LaunchCase{"Folder", "{dir}/proton dir",
                   "Failed to launch the dummie window: Permission denied (os error 13, "
                   "PermissionDenied)\n"},
        LaunchCase{"NotAProgram", "{dir}/garbage",
                   "Failed to launch the dummie window: Exec format error (os error 8, "
                   "ExecFormatError)\n"}),
    [](const auto& test) { return std::string(test.param.label); });

// Without pkill on PATH, what ends the dummy window is the signal to our own wine64 child, so no
// process of another test or of the player can be touched.
TEST(KillDummyWindow, AnnouncesTheStopAndEndsOurOwnDummyEvenWhenPkillCannotStart) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  const ScopedEnv log_dir("QU4RN_STUB_LOG_DIR", (dir / "logs").string());
  // The logs folder holds no programs, so the search for pkill finds nothing.
  const ScopedEnv path("PATH", (dir / "logs").string());
  const CompanionConfig companion{"/prefix", QU4RN_FAKE_WINE64, "tags.cfg", "shots", "Home"};
  // Letter case that pkill -f Flight.exe would miss.
  const GamesConfig game{"My Game", "1234", "mygame.exe", "C:\\Games\\FLIGHT.EXE"};
  ChildReaper reaper;
  std::optional<pid_t> pid;
  capture_output([&] { pid = deploy_dummy_window(companion, game, reaper); });
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::exists(dir / "logs" / ("launch-" + std::to_string(*pid))); }));

  const auto output = capture_output([&] { kill_dummy_window(pid, reaper); });
  EXPECT_EQ(output.out, "killing dummie window\n");
  // A pkill that cannot start is passed over without a report.
  EXPECT_EQ(output.err, "");
  int status = 0;
  // Collected here and not by the reaper, because the test needs the wait status to see that
  // SIGTERM ended the child.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The waitpid above has already taken the child, so the reaper finds none to wait for and must
  // still drop its entry.
  reaper.reap();
  EXPECT_EQ(reaper.size(), 0u);

  // Once reaped, the pid may be another process's: it is not signalled again.
  const auto again = capture_output([&] { kill_dummy_window(pid, reaper); });
  EXPECT_EQ(again.out, "killing dummie window\n");
  // Signal 0 sends nothing and only asks. The answer is false because the reaper no longer holds
  // this pid, whatever process may have it by now.
  EXPECT_FALSE(reaper.signal(*pid, 0));
}

}  // namespace
}  // namespace qu4rn
