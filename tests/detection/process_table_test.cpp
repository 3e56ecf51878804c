// The persistent process table: on a fake /proc tree for its rules, on the real one for a thread.
#include "detection/process_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "detection/name_match.hpp"
#include "fake_proc.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using testing::FakeProc;
using testing::stat_line;
using testing::TempDir;
using testing::write_file;

std::map<pid_t, std::string> names(const ProcessTable& table) {
  std::map<pid_t, std::string> result;
  for (const auto& [id, entry] : table.entries()) {
    EXPECT_EQ(entry.key, match_key(entry.name)) << id;
    result[id] = entry.name;
  }
  return result;
}

using Names = std::map<pid_t, std::string>;

// Entries whose names are read at every refresh.
std::size_t young_entries(const ProcessTable& table) {
  return static_cast<std::size_t>(
      std::count_if(table.entries().begin(), table.entries().end(),
                    [](const auto& item) { return item.second.young; }));
}

class ProcessTableOnFakeProc : public ::testing::Test {
 protected:
  FakeProc proc_;
};

TEST_F(ProcessTableOnFakeProc, ListsProcessesAndEveryThreadButTheMainOne) {
  proc_.add_process(1, "init", 10);
  proc_.add_process(40, "Game.EXE", 500);
  proc_.add_thread(40, 41, "render", 501);
  proc_.add_thread(40, 45, "ÄRGER", 502);
  proc_.add_process(7, "kworker/u16:2-events_unbound", 20);
  // Folders and files that are no process.
  fs::create_directories(proc_.root() / "self");
  fs::create_directories(proc_.root() / "12abc");
  fs::create_directories(proc_.root() / "012");
  write_file(proc_.root() / "99", "99 (file) S 1\n");

  const ProcessTable table(proc_.root());
  EXPECT_EQ(names(table), (Names{{1, "init"},
                                 {7, "kworker/u16:2-events_unbound"},
                                 {40, "Game.EXE"},
                                 {41, "render"},
                                 {45, "ÄRGER"}}));
  EXPECT_EQ(table.entries().at(45).key, "ärger");
}

TEST_F(ProcessTableOnFakeProc, AnEntryKeepsItsFirstNameWhileIdAndStartTimeStay) {
  proc_.add_process(40, "first", 500);
  proc_.add_thread(40, 41, "thread-first", 501);
  ProcessTable table(proc_.root());

  proc_.rewrite("40", 40, "second", 500);
  proc_.rewrite("40/task/41", 41, "thread-second", 501);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "first"}, {41, "thread-first"}}));

  // The kernel may drop a cached inode and make a new one for the same process: the stat line is
  // read again, and the unchanged start time keeps the first name.
  proc_.replace_process(40, "third", 500);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "first"}}));
}

TEST_F(ProcessTableOnFakeProc, AReusedIdWithAnotherStartTimeIsANewEntry) {
  proc_.add_process(40, "old", 500);
  ProcessTable table(proc_.root());

  proc_.replace_process(40, "new", 900);
  proc_.add_thread(40, 41, "new-thread", 901);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "new"}, {41, "new-thread"}}));

  // A thread id that comes back as another thread.
  proc_.replace_thread(40, 41, "newer-thread", 950);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "new"}, {41, "newer-thread"}}));
}

TEST_F(ProcessTableOnFakeProc, VanishedEntriesDropOut) {
  proc_.add_process(40, "game", 500);
  proc_.add_thread(40, 41, "worker", 501);
  proc_.add_thread(40, 42, "worker2", 502);
  proc_.add_process(50, "other", 600);
  ProcessTable table(proc_.root());

  proc_.remove("40/task/42");
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game"}, {41, "worker"}, {50, "other"}}));

  proc_.remove("40");
  table.refresh();
  EXPECT_EQ(names(table), (Names{{50, "other"}}));

  // Back under the same id with the same start time: a new listing reads it afresh.
  proc_.add_process(40, "game-again", 500);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game-again"}, {50, "other"}}));
}

TEST_F(ProcessTableOnFakeProc, UnreadableEntriesAreLeftOutQuietly) {
  proc_.add_process(40, "fine", 500);
  // No stat file; a stat that is a folder; a stat line of another shape.
  fs::create_directories(proc_.root() / "41");
  fs::create_directories(proc_.root() / "42" / "stat");
  proc_.add_process(43, "cut", 700);
  write_file(proc_.root() / "43" / "stat", "43 (cut) S 1 1 1");
  // A process whose own stat cannot be read still has threads that can.
  proc_.add_thread(41, 44, "orphan-thread", 800);

  ProcessTable table(proc_.root());
  EXPECT_EQ(names(table), (Names{{40, "fine"}, {44, "orphan-thread"}}));

  // Readable later: listed from then on.
  proc_.add_process(41, "late", 900);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "fine"}, {41, "late"}, {44, "orphan-thread"}}));
}

TEST_F(ProcessTableOnFakeProc, ListsAgainOnlyWhenATaskWasCreatedOrReleased) {
  proc_.set_counters(100, 5);
  proc_.add_process(40, "game", 500);
  ProcessTable table(proc_.root());

  // A folder added behind the counters' back shows whether a refresh listed.
  pid_t next_probe = 60;
  const auto refresh_lists = [&] {
    const pid_t probe = next_probe++;
    proc_.add_process(probe, "probe", 800);
    table.refresh();
    const bool listed = table.entries().contains(probe);
    proc_.remove(std::to_string(probe));
    return listed;
  };

  // Counters that stand still: no task came or went, so the last listing holds.
  EXPECT_FALSE(refresh_lists());
  EXPECT_EQ(names(table), (Names{{40, "game"}}));

  // Created, then released: each lists once.
  proc_.add_process(41, "unseen", 600);
  proc_.set_counters(101, 6);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game"}, {41, "unseen"}}));
  proc_.remove("41");
  proc_.set_counters(101, 5);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game"}}));
  EXPECT_FALSE(refresh_lists());

  // Counters that cannot be read are no proof of anything.
  testing::write_file(proc_.root() / "stat", "cpu 1 2 3\n");
  EXPECT_TRUE(refresh_lists());
  EXPECT_TRUE(refresh_lists());
  proc_.set_counters(101, 5);
  table.refresh();
  EXPECT_FALSE(refresh_lists());

  // An entry that could not be read is tried again at every refresh.
  fs::create_directories(proc_.root() / "42");
  proc_.set_counters(102, 6);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game"}}));
  testing::write_file(proc_.root() / "42" / "stat", stat_line(42, "late", 700));
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "game"}, {42, "late"}}));
}

TEST_F(ProcessTableOnFakeProc, FindsTheGameOfAnEntryWhenTheEntryIsListed) {
  const std::vector<GamesConfig> games{{"A", "1", "alpha", "a.exe"}, {"B", "2", "BETA", "b.exe"}};
  proc_.add_process(40, "shell", 500);
  ProcessTable table(proc_.root(), GameMatcher(games));
  EXPECT_EQ(table.running_game(), std::nullopt);

  proc_.add_thread(40, 41, "xbetax", 501);
  table.refresh();
  EXPECT_EQ(table.running_game(), 1u);

  // Renamed, it is still the game it was when listed; gone, it is no game.
  proc_.rewrite("40/task/41", 41, "alpha", 501);
  table.refresh();
  EXPECT_EQ(table.running_game(), 1u);
  proc_.remove("40/task/41");
  table.refresh();
  EXPECT_EQ(table.running_game(), std::nullopt);

  // A reused id is matched afresh.
  proc_.replace_process(40, "alpha", 900);
  table.refresh();
  EXPECT_EQ(table.running_game(), 0u);
}

TEST_F(ProcessTableOnFakeProc, AYoungEntryTakesItsCurrentNameAtEveryRefreshAnOldOneKeepsItsFirst) {
  const std::uint64_t second = FakeProc::ticks_per_second();
  const std::vector<GamesConfig> games{{"G", "1", "Game.exe", "g.exe"}};
  proc_.set_counters(100, 3);
  proc_.set_uptime(1000 * second);
  proc_.add_process(40, "old", 900 * second);
  // Wine's game process, 10 s after exec, and a worker thread of it.
  proc_.add_process(50, "wine64", 990 * second);
  proc_.add_thread(50, 51, "wine64", 991 * second);
  ProcessTable table(proc_.root(), GameMatcher(games));
  EXPECT_EQ(young_entries(table), 2u);

  // A rename or an exec creates no task: the counters stand still and nothing is listed.
  proc_.rewrite("40", 40, "game.exe", 900 * second);
  proc_.rewrite("50", 50, "game.exe", 990 * second);
  proc_.rewrite("50/task/51", 51, "Worker", 991 * second);
  proc_.set_uptime(1001 * second);
  // Not listed, as the counters stand still.
  proc_.add_process(45, "unlisted", 1000 * second);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "old"}, {50, "game.exe"}, {51, "Worker"}}));
  proc_.remove("45");
  EXPECT_EQ(table.running_game(), 0u);

  // 60 s after its start an entry is no longer young and keeps the name it has; a task listed
  // now is read like any other.
  proc_.rewrite("50", 50, "renamed", 990 * second);
  proc_.rewrite("50/task/51", 51, "Worker2", 991 * second);
  proc_.add_process(60, "new", 1049 * second);
  proc_.set_counters(101, 4);
  proc_.set_uptime(1050 * second + second / 2);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "old"}, {50, "game.exe"}, {51, "Worker2"}, {60, "new"}}));
  EXPECT_EQ(young_entries(table), 2u);
  EXPECT_EQ(table.running_game(), 0u);

  proc_.rewrite("50/task/51", 51, "Worker3", 991 * second);
  proc_.rewrite("60", 60, "game.exe-2", 1049 * second);
  proc_.set_uptime(1052 * second);
  table.refresh();
  EXPECT_EQ(names(table),
            (Names{{40, "old"}, {50, "game.exe"}, {51, "Worker2"}, {60, "game.exe-2"}}));
  EXPECT_EQ(young_entries(table), 1u);

  // Gone while young: the listing its end brings on drops it.
  proc_.remove("60");
  proc_.set_counters(101, 3);
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "old"}, {50, "game.exe"}, {51, "Worker2"}}));
  EXPECT_EQ(young_entries(table), 0u);

  // Without an uptime no entry counts as young: the first name holds.
  proc_.remove("uptime");
  proc_.add_process(70, "first", 1051 * second);
  proc_.set_counters(102, 4);
  table.refresh();
  proc_.rewrite("70", 70, "second", 1051 * second);
  table.refresh();
  EXPECT_EQ(names(table).at(70), "first");
  EXPECT_EQ(young_entries(table), 0u);
}

// Lowers this process's descriptor limit until destroyed.
class LowFdLimit {
 public:
  explicit LowFdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowFdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowFdLimit(const LowFdLimit&) = delete;
  LowFdLimit& operator=(const LowFdLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(ProcessTableOnFakeProc, AYoungEntryIsReadAgainWhenNoDescriptorIsLeftToKeep) {
  const std::uint64_t second = FakeProc::ticks_per_second();
  proc_.set_counters(100, 41);
  proc_.set_uptime(1000 * second);
  // More task folders than half of the limit lets the table keep open.
  for (pid_t pid = 100; pid < 140; ++pid) proc_.add_process(pid, "old", 500 * second);
  proc_.add_process(50, "wine64", 990 * second);
  const LowFdLimit limit(64);
  ProcessTable table(proc_.root(), GameMatcher({{"G", "1", "Game.exe", "g.exe"}}));
  EXPECT_EQ(young_entries(table), 1u);

  proc_.rewrite("50", 50, "game.exe", 990 * second);
  table.refresh();
  EXPECT_EQ(table.entries().at(50).name, "game.exe");
  EXPECT_EQ(table.running_game(), 0u);
}

TEST(ProcessTableRoot, AMissingRootGivesAnEmptyTableUntilItAppears) {
  TempDir dir;
  const fs::path root = dir / "proc";
  ProcessTable table(root);
  EXPECT_TRUE(table.entries().empty());
  fs::create_directories(root / "40");
  write_file(root / "40" / "stat", stat_line(40, "late", 500));
  table.refresh();
  EXPECT_EQ(names(table), (Names{{40, "late"}}));
}

struct StatCase {
  const char* label;
  std::string line;
  std::optional<std::string> name;
  std::uint64_t start_time = 0;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatCase& value, std::ostream* out) { *out << value.label; }

class ParseStatLine : public ::testing::TestWithParam<StatCase> {};

TEST_P(ParseStatLine, NameBetweenFirstOpenAndLastCloseParenthesis) {
  const std::optional<StatLine> stat = parse_stat_line(GetParam().line);
  ASSERT_EQ(stat.has_value(), GetParam().name.has_value());
  if (!stat) return;
  EXPECT_EQ(stat->name, *GetParam().name);
  EXPECT_EQ(stat->start_time, GetParam().start_time);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStatLine,
    ::testing::Values(StatCase{"Plain", stat_line(40, "game", 500), "game", 500},
                      StatCase{"Spaces", stat_line(40, "my game x", 501), "my game x", 501},
                      StatCase{"Parentheses", stat_line(40, "a) (b) c", 502), "a) (b) c", 502},
                      StatCase{"CloseLast", stat_line(40, "x)", 503), "x)", 503},
                      StatCase{"Empty", stat_line(40, "", 504), "", 504},
                      StatCase{"InvalidUtf8", stat_line(40, "z\xFF\xFE", 505), "z\xFF\xFE", 505},
                      StatCase{"LargestStartTime", stat_line(40, "g", 18446744073709551615u), "g",
                               18446744073709551615u},
                      StatCase{"EndsAtStartTime",
                               "40 (g) S 1 1 1 0 -1 4 1 0 0 0 3 1 0 0 20 0 1 0 77", "g", 77},
                      StatCase{"NoOpen", "40 game) S 1", std::nullopt},
                      StatCase{"NoClose", "40 (game S 1", std::nullopt},
                      StatCase{"CloseBeforeOpen", "40 )game( S 1", std::nullopt},
                      StatCase{"CutBeforeStartTime",
                               "40 (g) S 1 1 1 0 -1 4 1 0 0 0 3 1 0 0 20 0 1 0", std::nullopt},
                      StatCase{"StartTimeNotANumber",
                               "40 (g) S 1 1 1 0 -1 4 1 0 0 0 3 1 0 0 20 0 1 0 x9 1", std::nullopt},
                      StatCase{"EmptyLine", "", std::nullopt}),
    [](const auto& test) { return std::string(test.param.label); });

// A thread of this process that takes names on request and ends when asked.
class NamedThread {
 public:
  explicit NamedThread(std::string name) : thread_([this, name] { run(name); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return tid_ != 0; });
  }
  ~NamedThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  pid_t tid() const { return tid_; }
  void rename(std::string name) {
    std::unique_lock lock(mutex_);
    name_ = std::move(name);
    renamed_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return renamed_; });
  }

 private:
  void run(std::string name) {
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    std::unique_lock lock(mutex_);
    tid_ = ::gettid();
    changed_.notify_all();
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || !name_.empty(); });
      if (stop_) return;
      ::prctl(PR_SET_NAME, name_.c_str(), 0, 0, 0);
      name_.clear();
      renamed_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t tid_ = 0;
  std::string name_;
  bool renamed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST(ProcessTableOnRealProc, AYoungThreadIsSeenUnderItsNewNameAndDropsOutWhenItEnds) {
  std::optional<NamedThread> thread(std::in_place, "qu4rn-first");
  const pid_t tid = thread->tid();
  ProcessTable table;
  ASSERT_TRUE(table.entries().contains(tid));
  EXPECT_EQ(table.entries().at(tid).name, "qu4rn-first");
  ASSERT_TRUE(table.entries().contains(::getpid()));
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(read_task_counters(proc.get()));
  EXPECT_TRUE(read_uptime_ticks(proc.get()));
  EXPECT_GE(young_entries(table), 1u);

  thread->rename("qu4rn-second");
  table.refresh();
  EXPECT_EQ(table.entries().at(tid).name, "qu4rn-second");

  // Joined, the thread may still be listed by /proc for a moment: the kernel releases it after
  // its id is cleared. Once /proc lets go of it, the next refresh drops it.
  thread.reset();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(testing::wait_until([&] { return ::access(task.c_str(), F_OK) != 0; }));
  table.refresh();
  EXPECT_FALSE(table.entries().contains(tid));
}

// A process listed under one name that then execs the game, as a launcher or wine64 does.
TEST(ProcessTableOnRealProc, AYoungProcessThatExecsTheGameIsFoundAtTheNextRefresh) {
  TempDir dir;
  const fs::path game = dir / "qu4rnexecgame";
  fs::create_symlink("/bin/sleep", game);
  const fs::path go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  testing::ProcessLaunch launch;
  launch.argv = {"sh", "-c", "read line < \"$1\"; exec \"$0\" 1000", game.string(), go.string()};
  const testing::ScopedProcess shell(launch);
  const std::vector<GamesConfig> games{{"G", "1", "QU4RNEXECGAME", "g.exe"}};
  ProcessTable table("/proc", GameMatcher(games));
  ASSERT_TRUE(table.entries().contains(shell.pid()));
  EXPECT_EQ(table.entries().at(shell.pid()).name, "sh");
  EXPECT_EQ(table.running_game(), std::nullopt);

  testing::write_file(go, "\n");
  const std::string comm = "/proc/" + std::to_string(shell.pid()) + "/comm";
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(comm) == "qu4rnexecgame\n"; }));
  table.refresh();
  EXPECT_EQ(table.entries().at(shell.pid()).name, "qu4rnexecgame");
  EXPECT_EQ(table.running_game(), 0u);
}

}  // namespace
}  // namespace qu4rn
