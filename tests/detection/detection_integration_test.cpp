// Game detection in the real binary: real processes under the games' names, a stand-in wine64,
// the real pkill.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "fake_game.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Companion;
using testing::FakeGame;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kWelcome = "Welcome to the linux Qu4rn companion software!\n";
constexpr const char* kKill = "killing dummie window\n";
// The blank shows whether the path reaches wine64 as a single argument.
constexpr const char* kPathToDummy = "C:\\Games\\My Dummy\\Flight.exe";
constexpr const char* kPrefix = "/home/me/Qu4rn Bottle";

// Whether pid is gone and collected: a zombie is still there.
bool is_gone(const std::string& pid) { return !testing::process_info(std::stoi(pid)); }

// The pids of the children of parent, zombies included.
std::vector<std::string> children_of(pid_t parent) {
  std::vector<std::string> pids;
  for (const pid_t pid : testing::children_of(parent)) pids.push_back(std::to_string(pid));
  return pids;
}

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fs::create_directories(wine64_.parent_path());
    // The link lies in a folder with a blank in its name, so the configured program path has one
    // too.
    fs::create_symlink(QU4RN_FAKE_WINE64, wine64_);
  }

  void TearDown() override {
    // Dummy windows outlive a companion that was killed; a failed test must not leave them.
    for (const std::string& pid : launches()) ::kill(std::stoi(pid), SIGKILL);
  }

  void write_config(const std::vector<GamesConfig>& games, const std::string& wine64) const {
    const MainConfig config{{kPrefix, wine64, "tags.cfg", "shots", "Home"}, games};
    testing::write_file(work_ / "config.json", to_json(config));
  }

  Companion start() const {
    Companion::Options options;
    // The folder that write_config puts config.json in, so the config has to be written before the
    // start.
    options.cwd = work_.path();
    // The inherited WINEPREFIX differs from the configured one, so the launch log tells which of
    // the two the child was given.
    options.set_env = {{"QU4RN_STUB_LOG_DIR", logs_.string()}, {"WINEPREFIX", "/inherited/prefix"}};
    // Removed so that the run does not depend on the desktop session the tests are started from.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return Companion(options);
  }

  // Pids of the stand-in wine64 runs so far.
  std::vector<std::string> launches() const {
    std::vector<std::string> pids;
    // With an error code the iterator comes out empty for a folder it cannot open, instead of
    // throwing; TearDown relies on this list too.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs_, ignored)) {
      const std::string name = entry.path().filename().string();
      // The prefix has 7 characters, so launch-4321 gives 4321. Names ending in .tmp are left out,
      // as the rest of such a name is no plain pid.
      if (name.starts_with("launch-") && !name.ends_with(".tmp")) pids.push_back(name.substr(7));
    }
    return pids;
  }

  std::string launch_log(const std::string& pid) const {
    return read_file(logs_ / ("launch-" + pid));
  }

  // Must stay ahead of logs_ and wine64_: members are initialised in the order of declaration, and
  // both paths are built from it.
  TempDir work_;
  const fs::path logs_ = work_ / "logs";
  const fs::path wine64_ = work_ / "proton dir" / "wine64";
};

// kernel_name is what the fake game runs under and exe_name what the config asks for. They differ
// on purpose, so each case tests the matching as well.
struct GameKind {
  const char* label;
  FakeGame::Kind kind;
  std::string kernel_name;
  std::string exe_name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GameKind& value, std::ostream* out) { *out << value.label; }

// Adds the parameter to the fixture by WithParamInterface, so that the TEST_F tests below can use
// the same Detection without one.
class DetectionOfGame : public Detection, public ::testing::WithParamInterface<GameKind> {};

TEST_P(DetectionOfGame, StartsTheDummyWindowAndEndsItWhenTheGameEnds) {
  write_config({{"My Game", "42", GetParam().exe_name, kPathToDummy}}, wine64_.string());
  Companion companion = start();
  // Waiting for the welcome first means the game appears while the companion is already up, so it
  // has to be noticed by a later scan.
  ASSERT_TRUE(companion.wait_for_out(kWelcome));
  FakeGame game(GetParam().kernel_name, GetParam().kind);

  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for My Game\n")) << companion.out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const std::string stub = launches().front();
  const std::vector<std::string> log = testing::split_lines(launch_log(stub));
  const std::vector<std::string> expected_log{"argv=" + wine64_.string(),
                                              std::string("argv=") + kPathToDummy,
                                              std::string("WINEPREFIX=") + kPrefix};
  // Guards the begin() + 3 below, which would run past the end of a shorter log.
  ASSERT_GE(log.size(), expected_log.size());
  EXPECT_EQ(std::vector(log.begin(), log.begin() + 3), expected_log);
  // Only the standard streams reach the child.
  for (const auto& fd : fs::directory_iterator("/proc/" + stub + "/fd")) {
    const std::string number = fd.path().filename().string();
    EXPECT_TRUE(number == "0" || number == "1" || number == "2")
        << number << " -> " << fs::read_symlink(fd.path());
  }
  EXPECT_EQ(children_of(companion.pid()), std::vector<std::string>{stub});

  game.stop();
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();
  // pkill ended the dummy window and the companion collected it and pkill: no zombie is left.
  EXPECT_TRUE(wait_until([&] { return is_gone(stub); }));
  // pkill is a child of the companion as well, so the list becomes empty only when both have been
  // collected.
  EXPECT_TRUE(wait_until([&] { return children_of(companion.pid()).empty(); }))
      << ::testing::PrintToString(children_of(companion.pid()));

  // Compares the whole output, so a message printed twice or an extra line fails too.
  EXPECT_EQ(testing::lines_without_listener(companion.out()),
            (std::vector<std::string>{
                "Data file found!", "Welcome to the linux Qu4rn companion software!",
                "Deploying dummie window for My Game", "killing dummie window"}));
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(companion.running());
}

// The first case finds qu4rnFAKEgame in xQu4rnFakeGame: letter case is ignored and a part of the
// name is enough. The second needs case folding beyond ASCII. The last has the name on a thread,
// and its 15 bytes are the longest name the kernel keeps.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DetectionOfGame,
    ::testing::Values(
        GameKind{"AsciiProcess", FakeGame::Kind::process, "xQu4rnFakeGame", "qu4rnFAKEgame"},
        GameKind{"NonAsciiProcess", FakeGame::Kind::process, "ärgerqu4rn", "ÄRGERQU4RN"},
        // Each invalid byte reads as one U+FFFD.
        GameKind{"NonUtf8Process", FakeGame::Kind::process, "qu4rnzock\xFF\xFE",
                 "QU4RNZOCK\xEF\xBF\xBD\xEF\xBF\xBD"},
        GameKind{"RenamedThread", FakeGame::Kind::thread, "qu4rnthreadgame", "Qu4rnThreadGame"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(Detection, ADummyWindowThatEndsByItselfIsNotStartedAgainWhileTheGameRuns) {
  write_config({{"My Game", "42", "qu4rnselfend", kPathToDummy}}, wine64_.string());
  Companion companion = start();
  FakeGame game("qu4rnselfend");
  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for My Game\n")) << companion.out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const std::string stub = launches().front();

  // Closed by the player: the scans collect it and start no other.
  ::kill(std::stoi(stub), SIGKILL);
  // is_gone is still false for a zombie, so this waits until the companion has collected the
  // child, not just until the child is dead.
  ASSERT_TRUE(wait_until([&] { return is_gone(stub); }));
  // Gives the scans time to start a second window by mistake; the launch count at the end would
  // show it.
  std::this_thread::sleep_for(1500ms);

  game.stop();
  // The stop is announced when the game ends, even though the window was gone long before.
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();
  EXPECT_EQ(testing::lines_without_listener(companion.out()),
            (std::vector<std::string>{
                "Data file found!", "Welcome to the linux Qu4rn companion software!",
                "Deploying dummie window for My Game", "killing dummie window"}));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(companion.err(), "");
}

TEST_F(Detection, AWine64ThatCannotStartIsReportedAndDetectionGoesOn) {
  write_config({{"My Game", "42", "qu4rnbadwine", kPathToDummy}}, "/nonexistent/proton/wine64");
  const std::string report =
      "Failed to launch the dummie window: No such file or directory (os error 2, NotFound)\n";
  // Already running at start-up.
  std::optional<FakeGame> game(std::in_place, "qu4rnbadwine");
  Companion companion = start();
  ASSERT_TRUE(companion.wait_for_err(report)) << companion.err();

  // The game stays active: its end still stops the dummy window.
  game.reset();
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();
  game.emplace("qu4rnbadwine");
  // The restarted game leads to a new attempt and so to a second report. Asking for the line twice
  // in a row keeps the first report from satisfying this wait.
  ASSERT_TRUE(companion.wait_for_err(report + report)) << companion.err();
  EXPECT_TRUE(companion.running());

  // There is no "Deploying" line here: a launch that fails is told on standard error only.
  EXPECT_EQ(testing::lines_without_listener(companion.out()),
            (std::vector<std::string>{"Data file found!",
                                      "Welcome to the linux Qu4rn companion software!",
                                      "killing dummie window"}));
  EXPECT_TRUE(launches().empty());
  // Neither the failed starts nor the pkill runs may leave a child behind, zombies included.
  EXPECT_TRUE(wait_until([&] { return children_of(companion.pid()).empty(); }))
      << ::testing::PrintToString(children_of(companion.pid()));
}

}  // namespace
}  // namespace qu4rn
