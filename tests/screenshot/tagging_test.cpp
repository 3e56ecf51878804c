// Tagging with the real exiftool and the project's tag file.
#include "screenshot/tagging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "core/failure.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn {
namespace {

using namespace testing;

// Children of this process, zombies included.
std::size_t child_count() {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const std::string children = read_file(task.path() / "children");
    count += static_cast<std::size_t>(std::count(children.begin(), children.end(), ' '));
  }
  return count;
}

TEST(Guid, IsVersion4UpperCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = new_guid();
    EXPECT_TRUE(is_upper_v4_guid(guid)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ExiftoolArguments, AFileThatWouldReadAsAnOptionGetsDotSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"-shots/G-1.png", "./-shots/G-1.png"}, {"-", "./-"},
      {"shots/-G-1.png", "shots/-G-1.png"},   {"/-shots/G-1.png", "/-shots/G-1.png"},
      {"./-G-1.png", "./-G-1.png"},
  };
  const GamesConfig game{"-G", "-1", "g.exe", "d"};
  for (const auto& [path, argument] : cases) {
    const auto arguments = exiftool_arguments(path, "-cfg", game, 1, "GUID");
    EXPECT_EQ(arguments.back(), argument) << path;
    // Every other argument stays as it was.
    EXPECT_EQ(arguments[2], "-cfg");
    EXPECT_EQ(arguments[5], "-GameName=-G");
  }
}

TEST(ExiftoolArguments, EightArgumentsEachValueWhole) {
  const GamesConfig game{"My \"Game\" 2", "", "game.exe", "C:\\Flight.exe"};
  EXPECT_EQ(exiftool_arguments("/p/My \"Game\" 2-7.png", "", game, -7, "GUID-1"),
            (std::vector<std::string>{
                "exiftool", "-config", "", "-GUID=GUID-1", "-GameID=", "-GameName=My \"Game\" 2",
                "-ScreenshotTimestamp=-7", "-overwrite_original", "/p/My \"Game\" 2-7.png"}));
}

// A real PNG to tag, and the tagging step's own output kept apart.
class Tagging : public ::testing::Test {
 protected:
  void SetUp() override {
    run_checked({"convert", "-size", "3x2", "xc:red", "PNG32:" + png_.string()});
  }
  TempDir dir_;
  std::filesystem::path png_ = dir_ / "Game-1700000000.png";
  GamesConfig game_{"My Game", "4711", "game.exe", "dummy.exe"};
};

TEST_F(Tagging, WritesTheFourTagsAndShowsNothing) {
  std::optional<Failure> failure;
  const CapturedOutput output = capture_output(
      [&] { failure = tag_screenshot(png_.string(), tag_file().string(), game_, 1700000000); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(failure);

  const auto tags = read_tags(png_);
  EXPECT_TRUE(is_upper_v4_guid(tags.at("GUID"))) << tags.at("GUID");
  EXPECT_EQ(tags.at("GameID"), "4711");
  EXPECT_EQ(tags.at("GameName"), "My Game");
  EXPECT_EQ(tags.at("ScreenshotTimestamp"), "1700000000");
  // -overwrite_original: no copy of the untagged file.
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"Game-1700000000.png"});
}

// The state letter of /proc/PID/stat ('R', 'S', 'T' ...), or 0 once the process is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// The pids of this process's children.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
  }
  return pids;
}

TEST_F(Tagging, InTurnsExiftoolIsStoppedForEachRestAndFinishes) {
  std::atomic<bool> done{false};
  std::atomic<bool> seen_stopped{false};
  std::thread watcher([&] {
    while (!done) {
      for (const pid_t pid : children()) {
        if (process_state(pid) == 'T') seen_stopped = true;
      }
    }
  });
  std::optional<Failure> failure;
  WorkSlices slices;
  const CapturedOutput output = capture_output([&] {
    failure =
        tag_screenshot(png_.string(), tag_file().string(), game_, 7, kExiftoolTimeLimit, &slices);
  });
  done = true;
  watcher.join();
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(failure);
  EXPECT_TRUE(seen_stopped) << "exiftool was never seen stopped for a rest";
  EXPECT_EQ(read_tags(png_).at("ScreenshotTimestamp"), "7");
}

TEST_F(Tagging, EachRunGetsAFreshGuid) {
  tag_screenshot(png_.string(), tag_file().string(), game_, 1);
  const std::string first = read_tags(png_).at("GUID");
  tag_screenshot(png_.string(), tag_file().string(), game_, 1);
  EXPECT_NE(read_tags(png_).at("GUID"), first);
}

TEST_F(Tagging, FailingExiftoolIsReportedAndTheFileStays) {
  // Not a PNG inside: exiftool refuses to write and exits with status 1.
  write_file(png_, "no picture\n");
  std::optional<Failure> failure;
  const CapturedOutput output = capture_output(
      [&] { failure = tag_screenshot(png_.string(), tag_file().string(), game_, 1); });
  EXPECT_EQ(output.out, "");
  // One line: the first line of exiftool's error output and nothing more of it.
  EXPECT_EQ(output.err, "Failed to tag " + png_.string() +
                            ": exiftool exited with status 1: Error: Not a valid PNG (looks more "
                            "like a TXT) - " +
                            png_.string() + "\n");
  // The same line, for the press's notification.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->what() + std::string("\n"), output.err);
  EXPECT_EQ(read_file(png_), "no picture\n");
}

TEST_F(Tagging, ExiftoolThatSucceedsWithoutTheTagFileIsNotReported) {
  // The real exiftool behind a script that notes each start, to show that it did run.
  TempDir bin;
  std::string real = run_checked({"sh", "-c", "command -v exiftool"});
  real.pop_back();
  write_file(bin / "exiftool", "#!/bin/sh\necho ran >> '" + (bin / "log").string() + "'\nexec '" +
                                   real + "' \"$@\"\n");
  std::filesystem::permissions(bin / "exiftool", std::filesystem::perms::owner_all);
  const ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  // exiftool only warns about a missing tag file; its exit status is all that is judged.
  const CapturedOutput output = capture_output(
      [&] { tag_screenshot(png_.string(), (dir_ / "no-such.cfg").string(), game_, 1); });
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(read_file(bin / "log"), "ran\n");
}

TEST_F(Tagging, RelativePathBeginningWithADashIsTagged) {
  std::filesystem::create_directory(dir_ / "-shots");
  std::filesystem::rename(png_, dir_ / "-shots" / "-G-1.png");
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const CapturedOutput output =
      capture_output([&] { tag_screenshot("-shots/-G-1.png", tag_file().string(), game_, 1); });
  std::filesystem::current_path(here);
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(read_tags(dir_ / "-shots" / "-G-1.png").at("GameName"), "My Game");
}

// The limit holds for exiftool's whole life: the real one stuck on its tag file with its pipes
// open, and a stand-in that closes its output first and then hangs; both run in turns, as a
// press runs them, so the kill finds them stopped for a rest as often as not.
class HungExiftool : public Tagging, public ::testing::WithParamInterface<bool> {};

TEST_P(HungExiftool, IsKilledAfterItsTimeAndReported) {
  // exiftool opens its tag file first: a FIFO without a writer holds it there for ever.
  const std::filesystem::path fifo = dir_ / "tags.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TempDir bin;
  std::optional<ScopedEnv> path;
  if (GetParam()) {
    write_file(bin / "exiftool", "#!/bin/sh\nexec sleep 1000 >&- 2>&-\n");
    std::filesystem::permissions(bin / "exiftool", std::filesystem::perms::owner_all);
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  }
  WorkSlices slices;
  const CapturedOutput output = capture_output([&] {
    tag_screenshot(png_.string(), fifo.string(), game_, 1, std::chrono::seconds(1), &slices);
  });
  path.reset();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err,
            "Failed to tag " + png_.string() + ": exiftool did not finish within 1 s\n");
  // Killed and reaped: no exiftool of ours is left, not even as a zombie.
  EXPECT_TRUE(wait_until([&] {
    ChildReaper().reap();
    return child_count() == 0;
  }));
  EXPECT_EQ(read_tags(png_).count("GUID"), 0u);
}

INSTANTIATE_TEST_SUITE_P(PipesOpenOrClosed, HungExiftool, ::testing::Bool(), [](const auto& test) {
  return test.param ? "ClosesItsOutputFirst" : "KeepsItsPipesOpen";
});

TEST_F(Tagging, MissingExiftoolThrowsWithTheOsError) {
  TempDir empty;
  const ScopedEnv path("PATH", empty.path().string());
  try {
    tag_screenshot(png_.string(), tag_file().string(), game_, 1);
    FAIL() << "exiftool ran without being on PATH";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "Failed to run exiftool: No such file or directory (os error 2, NotFound)");
  }
}

}  // namespace
}  // namespace qu4rn
