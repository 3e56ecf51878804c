// Start-up of the real binary in a temporary working directory: config.json absent, present,
// broken or unreadable, and the behaviour of standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "placeholder_text.hpp"
#include "support.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

// Start-up prints this line or kFound first, and kWelcome only once the config has been read and
// parsed; a stop before that leaves kWelcome out.
constexpr std::string_view kNotFound = "Data file not found. Generating new one\n";
constexpr std::string_view kFound = "Data file found!\n";
constexpr std::string_view kWelcome = "Welcome to the linux Qu4rn companion software!\n";

// Put in front of the binary as a wrapper. Clearing the supplementary groups matters: one kept
// from root could still grant access through a file's group bits.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

class StartupTest : public ::testing::Test {
 protected:
  Companion::Options in_dir() const {
    Companion::Options options;
    options.cwd = dir.path();
    return options;
  }

  // Runs as nobody, since root passes every permission check, from a copy of the binary that
  // nobody may run wherever the build tree lies.
  Companion::Options in_dir_as_nobody() const {
    Companion::Options options = in_dir();
    // Mode 0755: another user can enter the folder and look for config.json, but cannot create it
    // there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directory(bin.path() / "bin");
    // Mode 0701: others can pass through to a path they know, without being able to list the
    // folder.
    fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::others_exec);
    options.binary = bin.path() / "bin" / "qu4rn-companion";
    fs::copy_file(companion_binary(), options.binary, fs::copy_options::overwrite_existing);
    options.wrapper = kAsNobody;
    return options;
  }

  // Starts the binary, which must stop at once with status 101 and exactly this on stderr.
  void expect_stop(Companion::Options options, std::string_view out, std::string_view err) {
    // The output is read after the exit, so it is complete, and whole strings are compared: one
    // extra line on either stream fails the test.
    Companion companion(std::move(options));
    EXPECT_EQ(companion.wait_exit(), 101);
    EXPECT_EQ(companion.out(), out);
    EXPECT_EQ(companion.err(), err);
  }

  // Each Companion is local to a test body or to expect_stop, so it is destroyed before these
  // folders are.
  TempDir dir;
  TempDir bin;
};

TEST_F(StartupTest, AbsentFileIsWrittenWithPlaceholdersAndTheRunGoesOn) {
  Companion companion(in_dir());
  ASSERT_TRUE(companion.wait_for_out(kWelcome)) << companion.err();
  // Only the beginning is compared, because the threads started afterwards may add lines of their
  // own.
  EXPECT_EQ(companion.out().substr(0, kNotFound.size() + kWelcome.size()),
            std::string(kNotFound) + std::string(kWelcome));
  EXPECT_EQ(read_file(dir / "config.json"), kPlaceholderText);
  EXPECT_EQ(companion.err(), "");
}

TEST_F(StartupTest, PresentFileIsReadAndNotRewritten) {
  // Both levels are arrays, with fields taken by position: five companion strings, then an empty
  // list of games. The odd spacing would give away a rewrite in another layout.
  const std::string text = " [[\"p\",\"w\",\"e\",\"s\",\"Home\"], []] \n";
  write_file(dir / "config.json", text);
  Companion companion(in_dir());
  ASSERT_TRUE(companion.wait_for_out(kWelcome)) << companion.err();
  EXPECT_TRUE(companion.out().starts_with(std::string(kFound) + std::string(kWelcome)));
  EXPECT_EQ(read_file(dir / "config.json"), text);
}

TEST_F(StartupTest, SymbolicLinkToAFileIsFollowed) {
  write_file(dir / "real.json", kPlaceholderText);
  // A relative target is resolved from the link's own folder, not from the working directory of
  // the test.
  fs::create_symlink("real.json", dir / "config.json");
  Companion companion(in_dir());
  EXPECT_TRUE(companion.wait_for_out(std::string(kFound) + std::string(kWelcome)))
      << companion.err();
}

TEST_F(StartupTest, DanglingLinkCountsAsAbsentAndItsTargetIsWritten) {
  fs::create_symlink("target.json", dir / "config.json");
  Companion companion(in_dir());
  ASSERT_TRUE(companion.wait_for_out(std::string(kNotFound) + std::string(kWelcome)))
      << companion.err();
  EXPECT_EQ(read_file(dir / "target.json"), kPlaceholderText);
  // The default was written through the link; replacing config.json itself would have left a
  // regular file here.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
}

TEST_F(StartupTest, DanglingLinkIntoAMissingFolderCannotBeWritten) {
  fs::create_symlink("missing/target.json", dir / "config.json");
  // The not-found line comes before the attempt to write, so it is printed even though no file
  // results.
  expect_stop(in_dir(), kNotFound,
              "Failed to write default config: No such file or directory (os error 2, NotFound)\n");
}

TEST_F(StartupTest, FolderWithoutWritePermission) {
  expect_stop(
      in_dir_as_nobody(), kNotFound,
      "Failed to write default config: Permission denied (os error 13, PermissionDenied)\n");
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST_F(StartupTest, UnreadableFile) {
  write_file(dir / "config.json", kPlaceholderText);
  // Mode 0600 for the test's own user: nobody can see that the file exists, hence kFound, but
  // cannot open it.
  fs::permissions(dir / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  expect_stop(in_dir_as_nobody(), kFound,
              "Failed to read config json: Permission denied (os error 13, PermissionDenied)\n");
}

// A folder passes the check for presence, so the failure comes from the read and no default is
// written.
TEST_F(StartupTest, ConfigIsAFolder) {
  fs::create_directory(dir / "config.json");
  expect_stop(in_dir(), kFound,
              "Failed to read config json: Is a directory (os error 21, IsADirectory)\n");
}

TEST_F(StartupTest, FileThatIsNotUtf8) {
  // C3 opens a two-byte sequence, but 28 is no continuation byte. The 15 characters before it, up
  // to the opening quote of the value, put it at column 16.
  write_file(dir / "config.json", "{\"companion\": \"\xC3\x28\"}");
  expect_stop(in_dir(), kFound,
              "Failed to read config json: stream did not contain valid UTF-8 "
              "(invalid byte at line 1, column 16)\n");
}

TEST_F(StartupTest, UnparsableFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
      {"{\n  \"games\": []\n}", R"(Error("missing field `companion`", line: 3, column: 1))"},
      {"{\"x\": " + std::string(100'000, '['),
       R"(Error("EOF while parsing a value", line: 1, column: 100006))"},
  };
  for (const auto& [text, description] : cases) {
    write_file(dir / "config.json", text);
    expect_stop(in_dir(), kFound, "Failed to parse config Json: " + description + "\n");
  }
}

TEST_F(StartupTest, ClosedStandardOutputDropsLinesSilently) {
  write_file(dir / "config.json", "{}");
  auto options = in_dir();
  options.close_stdout = true;
  // The status and message are those of the parse error at the closing brace, column 2, so the
  // lost kFound line did not count as a failure.
  expect_stop(
      options, "",
      "Failed to parse config Json: Error(\"missing field `companion`\", line: 1, column: 2)\n");
}

TEST_F(StartupTest, ClosedStandardOutputIsNotTakenOverByAFile) {
  // Without a guard, the first descriptor opened would become number 1 and receive the lines.
  write_file(dir / "config.json", kPlaceholderText);
  auto options = in_dir();
  options.close_stdout = true;
  Companion companion(options);
  const fs::path proc = fs::path("/proc") / std::to_string(companion.pid());
  // The detection thread runs: start-up is over.
  ASSERT_TRUE(wait_until([&] {
    // If the folder cannot be opened, the iterator equals the end one, the distance is 0 and the
    // poll simply tries again. Polling replaces waiting for kWelcome, which a closed output never
    // shows.
    std::error_code ignored;
    const auto tasks = fs::directory_iterator(proc / "task", ignored);
    return std::distance(tasks, fs::directory_iterator()) >= 2;
  }));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), "/dev/null");
  EXPECT_EQ(companion.err(), "");
}

// By default, writing to a pipe without a reader raises SIGPIPE, which would end the process
// without a message. Status 101 and the error text show that the write returned an error instead.
// Compare the closed output above, where lines are dropped and the run goes on.
TEST_F(StartupTest, BrokenPipeOnStandardOutputIsAFailureNotASignal) {
  auto options = in_dir();
  options.broken_stdout = true;
  expect_stop(options, "",
              "Failed to write to standard output: Broken pipe (os error 32, BrokenPipe)\n");
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;  // its runtime starts a thread of its own
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(StartupTest, ThreadThatCannotBeCreated) {
  if (kThreadSanitizer) GTEST_SKIP() << "the sanitizer needs a thread of its own";
  // A valid config is needed to get past parsing, to the point where threads are started.
  write_file(dir / "config.json", kPlaceholderText);
  // With a limit of one task the process itself uses it up: no thread can start.
  auto options = in_dir_as_nobody();
  // A user id of its own: the limit counts every process of the user, and other tests run as
  // nobody at the same time.
  options.wrapper = {"prlimit",       "--nproc=1:1",   "setpriv",
                     "--reuid=64123", "--regid=64123", "--clear-groups"};
  // Both lines on standard output place the failure after the welcome. The limit takes effect only
  // because setpriv gives up root, which Linux exempts from it.
  expect_stop(
      options, std::string(kFound) + std::string(kWelcome),
      "failed to spawn thread: Resource temporarily unavailable (os error 11, WouldBlock)\n");
}

}  // namespace
}  // namespace qu4rn::testing
