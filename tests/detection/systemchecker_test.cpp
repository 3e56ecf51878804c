// The scan's transitions, run scan by scan on a fake /proc tree with a stand-in wine64 and the
// real pkill.
#include "detection/systemchecker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using testing::capture_output;
using testing::FakeProc;
using testing::ScopedEnv;
using testing::TempDir;

struct Step {
  // Names of the processes in the fake tree during this scan.
  std::set<std::string> running;
  // Name of the game in the slot after the scan.
  std::optional<std::string> slot;
  std::string out;
  // Dummy windows started so far.
  std::size_t launches;
};

struct Scenario {
  const char* label;
  std::vector<GamesConfig> games;
  std::vector<Step> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Scenario& value, std::ostream* out) { *out << value.label; }

GamesConfig game(std::string name, std::string exe_name) {
  // The stand-in wine64 runs with this argument, so that pkill -f Flight.exe finds it.
  return {std::move(name), "7", std::move(exe_name), "C:\\Dummy\\Flight.exe"};
}

// A spelling that pkill -f Flight.exe misses: the stop ends the companion's own child instead.
GamesConfig game_in_capitals(std::string name, std::string exe_name) {
  return {std::move(name), "7", std::move(exe_name), "C:\\Dummy\\FLIGHT.EXE"};
}

const std::string kDeployA = "Deploying dummie window for Game A\n";
const std::string kDeployB = "Deploying dummie window for Game B\n";
const std::string kKill = "killing dummie window\n";

class Scan : public ::testing::TestWithParam<Scenario> {
 protected:
  void TearDown() override {
    for (const pid_t pid : launched()) ::kill(pid, SIGKILL);
    // Collect every child the checker left, pkill included.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }

  // Makes exactly these processes exist; each name keeps its id and start time.
  void set_running(const std::set<std::string>& names) {
    for (auto it = present_.begin(); it != present_.end();) {
      if (names.contains(it->first)) {
        ++it;
      } else {
        proc_.remove(std::to_string(it->second));
        it = present_.erase(it);
      }
    }
    for (const std::string& name : names) {
      if (present_.contains(name)) continue;
      auto [id, added] = ids_.try_emplace(name, static_cast<pid_t>(100 + ids_.size()));
      proc_.add_process(id->second, name, static_cast<std::uint64_t>(id->second) * 10);
      present_[name] = id->second;
    }
  }

  std::vector<pid_t> launched() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(logs_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("launch-") && !name.ends_with(".tmp")) {
        pids.push_back(static_cast<pid_t>(std::stoi(name.substr(7))));
      }
    }
    return pids;
  }

  // The scans here follow each other without the loop's second of sleep: a pkill still running
  // from a stop would end the dummy window of the next start. This program has a PID namespace
  // of its own, so any pkill is the checker's; once a zombie, it has done its work.
  static bool pkill_running() {
    const auto processes = testing::list_processes();
    return std::any_of(processes.begin(), processes.end(), [](const testing::ProcessInfo& p) {
      return p.name == "pkill" && p.state != 'Z';
    });
  }

  static bool is_ended(pid_t pid) {
    const std::optional<testing::ProcessInfo> process = testing::process_info(pid);
    return !process || process->state == 'Z';
  }

  FakeProc proc_;
  TempDir logs_;
  std::map<std::string, pid_t> ids_;
  std::map<std::string, pid_t> present_;
};

TEST_P(Scan, PublishesTheGameAndStartsOrStopsTheDummyWindow) {
  const ScopedEnv log_dir("QU4RN_STUB_LOG_DIR", logs_.path().string());
  MainConfig config{{"/prefix", QU4RN_FAKE_WINE64, "tags.cfg", "shots", "Home"}, GetParam().games};
  ActiveGameSlot slot;
  SystemChecker checker(config, slot, proc_.root());

  std::vector<pid_t> stopped;
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    const Step& step = GetParam().steps[index];
    SCOPED_TRACE("scan " + std::to_string(index + 1));
    set_running(step.running);
    const auto output = capture_output([&] { checker.scan(); });
    EXPECT_EQ(output.out, step.out);
    EXPECT_EQ(output.err, "");

    const std::optional<GamesConfig> active = slot.copy_or([] {});
    EXPECT_EQ(active ? std::optional(active->name) : std::nullopt, step.slot);
    EXPECT_EQ(checker.game_active(), step.slot.has_value());

    // Every scan collects the children that ended before it began.
    for (const pid_t pid : stopped) {
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
    }
    stopped.clear();
    EXPECT_TRUE(testing::wait_until([&] { return launched().size() >= step.launches; }));
    EXPECT_EQ(launched().size(), step.launches);
    if (output.out == kKill) {
      // pkill -f Flight.exe ends every dummy window started so far.
      stopped = launched();
      EXPECT_TRUE(testing::wait_until(
          [&] { return std::all_of(stopped.begin(), stopped.end(), is_ended); }));
      EXPECT_TRUE(testing::wait_until([] { return !pkill_running(); }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(Scenario{"StartSwitchStopAndGap",
                               {game("Game A", "alpha"), game("Game B", "beta")},
                               {
                                   {{}, std::nullopt, "", 0},
                                   {{"alpha"}, "Game A", kDeployA, 1},
                                   {{"alpha"}, "Game A", "", 1},
                                   // From A to B without a scan between: only the slot changes.
                                   {{"beta"}, "Game B", "", 1},
                                   {{}, std::nullopt, kKill, 1},
                                   {{}, std::nullopt, "", 1},
                                   {{"xbetax"}, "Game B", kDeployB, 2},
                                   // Missing for a single scan: a stop, then a new start.
                                   {{}, std::nullopt, kKill, 2},
                                   {{"BETA"}, "Game B", kDeployB, 3},
                                   {{"other"}, std::nullopt, kKill, 3},
                               }},
                      Scenario{"DummyPathInCapitals",
                               {game_in_capitals("Game A", "alpha")},
                               {
                                   {{"alpha"}, "Game A", kDeployA, 1},
                                   {{}, std::nullopt, kKill, 1},
                                   {{"alpha"}, "Game A", kDeployA, 2},
                                   {{}, std::nullopt, kKill, 2},
                               }},
                      Scenario{"NoGamesNeverMatch",
                               {},
                               {
                                   {{"alpha"}, std::nullopt, "", 0},
                                   {{}, std::nullopt, "", 0},
                               }},
                      Scenario{"EmptyExeNameMatchesAnyEntry",
                               {game("Game A", "alpha"), game("Game B", "")},
                               {
                                   // No entries at all: nothing to match.
                                   {{}, std::nullopt, "", 0},
                                   {{"other"}, "Game B", kDeployB, 1},
                                   // The same entry contains both: list order decides.
                                   {{"alpha"}, "Game A", "", 1},
                                   {{}, std::nullopt, kKill, 1},
                               }}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(ScanWithoutProcessTable, FindsNoGame) {
  TempDir dir;
  const MainConfig config{{"/prefix", "/no/wine64", "tags.cfg", "shots", "Home"},
                          {game("Game A", "")}};
  ActiveGameSlot slot;
  SystemChecker checker(config, slot, dir / "missing");
  const auto output = capture_output([&] { checker.scan(); });
  EXPECT_EQ(output.out, "");
  EXPECT_FALSE(slot.copy_or([] {}));
}

}  // namespace
}  // namespace qu4rn
