// Game detection in the real binary: real processes under the games' names, a stand-in wine64,
// the real pkill.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/child_process.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Companion;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kWelcome = "Welcome to the linux Qu4rn companion software!\n";
constexpr const char* kKill = "killing dummie window\n";
constexpr const char* kPathToDummy = "C:\\Games\\My Dummy\\Flight.exe";
constexpr const char* kPrefix = "/home/me/Qu4rn Bottle";

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Standard output without the key listener's line, which depends on the display.
std::vector<std::string> detection_lines(const std::string& out) {
  std::vector<std::string> lines = split_lines(out);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("Error : "); });
  return lines;
}

// The text after the ')' of /proc/PID/stat: state, parent, ...; empty once the pid is gone.
std::string stat_fields(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

// Children of pid that exist, zombies included.
std::vector<std::string> children_of(pid_t parent) {
  std::vector<std::string> children;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fields = stat_fields(pid);
    // "S 1234 ...": the parent is the second field.
    const std::size_t space = fields.find(' ');
    if (space == std::string::npos) continue;
    if (std::atoi(fields.c_str() + space + 1) == parent) children.push_back(pid);
  }
  return children;
}

bool has_task_named(pid_t pid, const std::string& name) {
  std::error_code ignored;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks, ignored)) {
    if (read_file(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

// A real process standing in for a game, named NAME itself or through one of its threads.
class FakeGame {
 public:
  FakeGame(const std::string& mode, const std::string& name) {
    SpawnOptions options;
    options.out = Stdio::pipe;
    child_.emplace(ChildProcess::spawn("fake game", {QU4RN_FAKE_GAME, mode, name}, options));
    // The pid to kill: the game process, or the process of the game thread.
    std::string line;
    char byte = 0;
    while (::read(child_->stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
    target_ = std::atoi(line.c_str());
    EXPECT_GT(target_, 0) << "fake_game printed " << line;
    // The kernel keeps at most 15 bytes of a name.
    EXPECT_TRUE(wait_until([&] { return has_task_named(target_, name.substr(0, 15)); }));
  }
  ~FakeGame() { stop(); }
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  // Returns once every task of the game has ended and been collected: a game process is
  // collected by fake_game, which then ends.
  void stop() {
    if (!child_) return;
    ::kill(target_ > 0 ? target_ : child_->pid(), SIGKILL);
    child_->wait("fake game");
    child_.reset();
  }

 private:
  std::optional<ChildProcess> child_;
  pid_t target_ = -1;
};

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fs::create_directories(wine64_.parent_path());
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
    options.cwd = work_.path();
    options.set_env = {{"QU4RN_STUB_LOG_DIR", logs_.string()}, {"WINEPREFIX", "/inherited/prefix"}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return Companion(options);
  }

  // Pids of the stand-in wine64 runs so far.
  std::vector<std::string> launches() const {
    std::vector<std::string> pids;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs_, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("launch-") && !name.ends_with(".tmp")) pids.push_back(name.substr(7));
    }
    return pids;
  }

  std::string launch_log(const std::string& pid) const {
    return read_file(logs_ / ("launch-" + pid));
  }

  TempDir work_;
  const fs::path logs_ = work_ / "logs";
  const fs::path wine64_ = work_ / "proton dir" / "wine64";
};

struct GameKind {
  const char* label;
  const char* mode;
  std::string kernel_name;
  std::string exe_name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GameKind& value, std::ostream* out) { *out << value.label; }

class DetectionOfGame : public Detection, public ::testing::WithParamInterface<GameKind> {};

TEST_P(DetectionOfGame, StartsTheDummyWindowAndEndsItWhenTheGameEnds) {
  write_config({{"My Game", "42", GetParam().exe_name, kPathToDummy}}, wine64_.string());
  Companion companion = start();
  ASSERT_TRUE(companion.wait_for_out(kWelcome));
  FakeGame game(GetParam().mode, GetParam().kernel_name);

  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for My Game\n")) << companion.out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const std::string stub = launches().front();
  const std::vector<std::string> log = split_lines(launch_log(stub));
  const std::vector<std::string> expected_log{"argv=" + wine64_.string(),
                                              std::string("argv=") + kPathToDummy,
                                              std::string("WINEPREFIX=") + kPrefix};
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
  EXPECT_TRUE(wait_until([&] { return stat_fields(stub).empty(); })) << stat_fields(stub);
  EXPECT_TRUE(wait_until([&] { return children_of(companion.pid()).empty(); }))
      << ::testing::PrintToString(children_of(companion.pid()));

  EXPECT_EQ(detection_lines(companion.out()),
            (std::vector<std::string>{
                "Data file found!", "Welcome to the linux Qu4rn companion software!",
                "Deploying dummie window for My Game", "killing dummie window"}));
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(companion.running());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DetectionOfGame,
    ::testing::Values(GameKind{"AsciiProcess", "process", "xQu4rnFakeGame", "qu4rnFAKEgame"},
                      GameKind{"NonAsciiProcess", "process", "ärgerqu4rn", "ÄRGERQU4RN"},
                      // Each invalid byte reads as one U+FFFD.
                      GameKind{"NonUtf8Process", "process", "qu4rnzock\xFF\xFE",
                               "QU4RNZOCK\xEF\xBF\xBD\xEF\xBF\xBD"},
                      GameKind{"RenamedThread", "thread", "qu4rnthreadgame", "Qu4rnThreadGame"}),
    [](const auto& test) { return std::string(test.param.label); });

TEST_F(Detection, AGameThatFollowsAnotherWithoutAGapChangesNothingVisible) {
  write_config(
      {{"Game A", "1", "qu4rngamea", kPathToDummy}, {"Game B", "2", "qu4rngameb", kPathToDummy}},
      wine64_.string());
  Companion companion = start();
  std::optional<FakeGame> game_a(std::in_place, "process", "qu4rngamea");
  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for Game A\n")) << companion.out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const std::string stub = launches().front();

  FakeGame game_b("process", "qu4rngameb");
  game_a.reset();
  // The dummy window ends by itself; the scan that collects it looked at the table after A was
  // gone, with B running.
  ::kill(std::stoi(stub), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return stat_fields(stub).empty(); })) << stat_fields(stub);

  game_b.stop();
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();
  EXPECT_EQ(detection_lines(companion.out()),
            (std::vector<std::string>{
                "Data file found!", "Welcome to the linux Qu4rn companion software!",
                "Deploying dummie window for Game A", "killing dummie window"}));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(companion.err(), "");
}

TEST_F(Detection, AWine64ThatCannotStartIsReportedAndDetectionGoesOn) {
  write_config({{"My Game", "42", "qu4rnbadwine", kPathToDummy}}, "/nonexistent/proton/wine64");
  const std::string report =
      "Failed to launch the dummie window: No such file or directory (os error 2, NotFound)\n";
  // Already running at start-up.
  std::optional<FakeGame> game(std::in_place, "process", "qu4rnbadwine");
  Companion companion = start();
  ASSERT_TRUE(companion.wait_for_err(report)) << companion.err();

  // The game stays active: its end still stops the dummy window.
  game.reset();
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();
  game.emplace("process", "qu4rnbadwine");
  ASSERT_TRUE(companion.wait_for_err(report + report)) << companion.err();
  EXPECT_TRUE(companion.running());

  EXPECT_EQ(detection_lines(companion.out()),
            (std::vector<std::string>{"Data file found!",
                                      "Welcome to the linux Qu4rn companion software!",
                                      "killing dummie window"}));
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(wait_until([&] { return children_of(companion.pid()).empty(); }))
      << ::testing::PrintToString(children_of(companion.pid()));
}

}  // namespace
}  // namespace qu4rn
