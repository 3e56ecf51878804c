// The shared core: child processes and the active game slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <thread>

#include "config/active_game_slot.hpp"
#include "core/child_process.hpp"
#include "core/failure.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

// Runs a shell script as a child with its output piped back; returns (output, wait status).
std::pair<std::string, int> run(const std::string& script, SpawnOptions options = {}) {
  options.out = Stdio::pipe;
  ChildProcess child = ChildProcess::spawn("Test", {"sh", "-c", script, "arg0", "two words", ""}, options);
  std::string output = read_all(child.stdout_pipe().get());
  return {output, child.wait("Test")};
}

TEST(ChildProcessTest, PassesArgumentsVerbatimWithoutAShell) {
  EXPECT_EQ(run(R"(printf '[%s]' "$0" "$@")").first, "[arg0][two words][]");
}

TEST(ChildProcessTest, SetsEnvironmentForTheChildOnly) {
  ::setenv("QU4RN_TEST_VALUE", "inherited", 1);
  SpawnOptions options;
  options.set_env = {{"QU4RN_TEST_VALUE", "child's"}, {"QU4RN_TEST_NEW", "new"}};
  EXPECT_EQ(run(R"(printf '%s %s' "$QU4RN_TEST_VALUE" "$QU4RN_TEST_NEW")", options).first, "child's new");
  EXPECT_EQ(run(R"(printf '%s' "$QU4RN_TEST_VALUE")").first, "inherited");
  EXPECT_STREQ(::getenv("QU4RN_TEST_VALUE"), "inherited");
  ::unsetenv("QU4RN_TEST_VALUE");
}

TEST(ChildProcessTest, ChildGetsOnlyTheStandardStreamsAndSigpipeAtDefault) {
  std::signal(SIGPIPE, SIG_IGN);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  const auto [fds, status] = run("ls /proc/self/fd; grep SigIgn /proc/self/status");
  ::close(leaked);
  std::signal(SIGPIPE, SIG_DFL);
  // ls itself opens one descriptor (3) to read the folder.
  EXPECT_EQ(fds.substr(0, fds.find("SigIgn")), "0\n1\n2\n3\n");
  const unsigned long ignored = std::stoul(fds.substr(fds.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(ChildProcessTest, StartFailuresAreKnownAtOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/program", "No such file or directory (os error 2, NotFound)"},
      {"qu4rn-no-such-program-on-path", "No such file or directory (os error 2, NotFound)"},
      {"/etc/passwd", "Permission denied (os error 13, PermissionDenied)"},
  };
  for (const auto& [program, description] : cases) {
    try {
      ChildProcess::spawn("Failed to start", {program});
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
  const pid_t sleeping = sleeper.pid();
  reaper.adopt(std::move(sleeper));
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

TEST(ActiveGameSlotTest, ReaderSeesWholeRecordsOnly) {
  ActiveGameSlot slot;
  int empty_seen = 0;
  EXPECT_FALSE(slot.copy_or([&] { ++empty_seen; }));
  EXPECT_EQ(empty_seen, 1);

  const GamesConfig a{"A", "1", "a.exe", "a"}, b{"B", "2", "b.exe", "b"};
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) slot.replace(i % 3 == 2 ? std::nullopt : std::optional(i % 3 ? a : b));
    done = true;
  });
  while (!done) {
    const auto game = slot.copy_or([] {});
    if (game) {
      EXPECT_TRUE(*game == a || *game == b);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace qu4rn
