// The shared core: child processes and failure texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "core/child_process.hpp"
#include "core/failure.hpp"
#include "core/rgba_image.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

// Runs a shell script as a child with its output piped back; returns (output, wait status).
std::pair<std::string, int> run(const std::string& script, SpawnOptions options = {}) {
  // Set over whatever the caller chose, since the read below needs a pipe to read from.
  options.out = Stdio::pipe;
  // sh -c takes the word after the script as $0 and the rest as "$@", so each script is given
  // arg0, a word with a blank and an empty word.
  ChildProcess child =
      ChildProcess::spawn("Test", {"sh", "-c", script, "arg0", "two words", ""}, options);
  // Read to the end before the wait: a child that writes more than the pipe holds blocks until
  // someone reads, so waiting first could hang for good.
  std::string output = testing::read_all(child.stdout_pipe().get());
  return {output, child.wait("Test")};
}

TEST(ChildProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  // printf repeats its format for each argument. Splitting at the blank would give [two][words],
  // and dropping the empty argument would lose the last [].
  EXPECT_EQ(run(R"(printf '[%s]' "$0" "$@")").first, "[arg0][two words][]");
}

TEST(ChildProcessTest, SetsEnvironmentForTheChildOnly) {
  ::setenv("QU4RN_TEST_VALUE", "inherited", 1);
  SpawnOptions options;
  // One name overrides a value that the test process has, the other exists in the child alone.
  options.set_env = {{"QU4RN_TEST_VALUE", "child's"}, {"QU4RN_TEST_NEW", "new"}};
  EXPECT_EQ(run(R"(printf '%s %s' "$QU4RN_TEST_VALUE" "$QU4RN_TEST_NEW")", options).first,
            "child's new");
  // A second child without set_env still sees the parent's value, so the first spawn left nothing
  // behind in this process.
  EXPECT_EQ(run(R"(printf '%s' "$QU4RN_TEST_VALUE")").first, "inherited");
  EXPECT_STREQ(::getenv("QU4RN_TEST_VALUE"), "inherited");
  ::unsetenv("QU4RN_TEST_VALUE");
}

TEST(ChildProcessTest, ChildGetsOnlyTheStandardStreamsAndSigpipeAtDefault) {
  // An ignored signal stays ignored across fork and exec, unlike a handler. Without a reset for
  // the child, grep would show SIGPIPE in its SigIgn mask.
  std::signal(SIGPIPE, SIG_IGN);
  // An inheritable descriptor: if spawn let it through, ls would list one more number.
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  const auto [fds, status] = run("ls /proc/self/fd; grep SigIgn /proc/self/status");
  ::close(leaked);
  std::signal(SIGPIPE, SIG_DFL);
  // ls itself opens one descriptor (3) to read the folder.
  EXPECT_EQ(fds.substr(0, fds.find("SigIgn")), "0\n1\n2\n3\n");
  // ls prints only numbers, so the first colon is the one after SigIgn. stoul skips the tab behind
  // it and reads the mask as hexadecimal.
  const unsigned long ignored = std::stoul(fds.substr(fds.find(':') + 1), nullptr, 16);
  // Signal n has bit n - 1 in the mask: SIGPIPE is 13, so this tests bit 12, 0x1000.
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(ChildProcessTest, StartFailuresAreKnownAtOnce) {
  // A missing path, a name that the PATH search does not find, and a file that exists but has no
  // execute permission.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/program", "No such file or directory (os error 2, NotFound)"},
      {"qu4rn-no-such-program-on-path", "No such file or directory (os error 2, NotFound)"},
      {"/etc/passwd", "Permission denied (os error 13, PermissionDenied)"},
  };
  for (const auto& [program, description] : cases) {
    try {
      // A failed exec happens in the child, yet it has to surface here as an exception from spawn,
      // not later as an exit status.
      ChildProcess::spawn("Failed to start", {program});
      // Reached only when spawn did not throw; without it such a case would pass unnoticed.
      ADD_FAILURE() << program << " started";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "Failed to start: " + description);
    }
  }
}

TEST(ChildProcessTest, ReaperCollectsEndedChildrenWithoutBlocking) {
  ChildReaper reaper;
  reaper.adopt(ChildProcess::spawn("Test", {"true"}));
  ChildProcess sleeper = ChildProcess::spawn("Test", {"sleep", "30"});
  // Read before the move, after which sleeper no longer stands for the child.
  const pid_t sleeping = sleeper.pid();
  reaper.adopt(std::move(sleeper));
  // One child ends at once and one sleeps on, so the size has to settle at 1. A reap that waited
  // for the sleeper would hold up this poll.
  EXPECT_TRUE(testing::wait_until([&] {
    reaper.reap();
    return reaper.size() == 1;
  }));
  ::kill(sleeping, SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] {
    reaper.reap();
    return reaper.size() == 0;
  }));
}

TEST(ChildProcessTest, OwnerThatGoesNeverWaitsAndTheChildIsKilledAndReaped) {
  // The optional lets another thread run the destructor at a chosen moment through reset().
  std::optional<ChildProcess> child(ChildProcess::spawn("Test", {"sleep", "1000"}));
  const pid_t pid = child->pid();
  std::atomic<bool> gone = false;
  // The destructor runs on its own thread, so one that blocks cannot hang the test before the
  // check below.
  std::thread owner([&] {
    child.reset();
    gone = true;
  });
  const bool returned = testing::wait_until([&] { return gone.load(); });
  // A destructor that waits is freed only by the child's end.
  if (!returned) ::kill(pid, SIGKILL);
  // Joined only after the kill above, which frees a destructor that still waits. A thread left
  // unjoined would end the whole test program.
  owner.join();
  EXPECT_TRUE(returned);
  // Gone without a zombie: a zombie still answers kill(pid, 0).
  EXPECT_TRUE(testing::wait_until([&] {
    // This reaper is new and has adopted nothing, so a child dropped by its owner must be
    // collectable without having been handed to it.
    ChildReaper().reap();
    // ESRCH is asked for because kill also fails with EPERM, and then the process does exist.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }));
}

struct OsErrorCase {
  int error;
  const char* text;
};

class OsErrorText : public ::testing::TestWithParam<OsErrorCase> {};

// The kinds that failures of a screenshot pass show.
TEST_P(OsErrorText, GivesTextNumberAndKind) {
  EXPECT_EQ(describe_os_error(GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OsErrorText,
    ::testing::Values(OsErrorCase{ENOENT, "No such file or directory (os error 2, NotFound)"},
                      OsErrorCase{EACCES, "Permission denied (os error 13, PermissionDenied)"},
                      OsErrorCase{ENOTDIR, "Not a directory (os error 20, NotADirectory)"},
                      OsErrorCase{EFBIG, "File too large (os error 27, FileTooLarge)"},
                      OsErrorCase{ENOSPC, "No space left on device (os error 28, StorageFull)"},
                      OsErrorCase{EROFS,
                                  "Read-only file system (os error 30, ReadOnlyFilesystem)"}));

// Whether any page of [address, address + bytes) is still mapped.
bool mapped(const void* address, std::size_t bytes) {
  // mincore fills one byte per page, so the count is rounded up: 33177600 bytes need 8100 pages of
  // 4096, one byte more needs 8101.
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  // mincore fails with ENOMEM when the range holds unmapped memory. Other errors count as mapped,
  // so a bad call cannot pass for a freed buffer.
  return ::mincore(const_cast<void*>(address), bytes, pages.data()) == 0 || errno != ENOMEM;
}

// A screen's picture comes in huge pages and leaves no mapping behind; small ones use the heap.
TEST(PictureBytesTest, LargePicturesAreHugePageAlignedAndUnmappedWhenFreed) {
  const std::size_t uhd = std::size_t{3840} * 2160 * 4;
  if (uhd < kLargeBufferBytes) GTEST_SKIP() << "pictures stay on the heap in this build";
  const std::uint8_t* data = nullptr;
  {
    PictureBytes pixels(uhd, 7);
    data = pixels.data();
    // 2 << 20 is 2 MiB, the huge page size on x86-64.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (std::size_t{2} << 20), 0u);
    EXPECT_EQ(pixels[uhd - 1], 7);
    PictureBytes grown = std::move(pixels);
    // One byte more than the picture, to make the content move to a new buffer and the first one
    // be released.
    grown.resize(uhd + 1, 8);
    // The last old byte must have been carried over as 7, and the byte added behind it must have
    // the new fill value 8.
    EXPECT_EQ(grown[uhd - 1], 7);
    EXPECT_EQ(grown[uhd], 8);
    // data dangles by now and serves only as an address to ask the kernel about; it must not be
    // read through.
    EXPECT_FALSE(mapped(data, uhd)) << "the first buffer stayed after the move and the growth";
  }
  EXPECT_FALSE(mapped(data, uhd));
  PictureBytes small(64, 1);
  EXPECT_EQ(small.size(), 64u);
}

}  // namespace
}  // namespace qu4rn
