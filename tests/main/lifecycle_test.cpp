// The companion's life on the real binary: an X server that goes away and comes back, SIGINT and
// SIGTERM while a game runs, and a restart after SIGKILL while the game and its dummy run. A
// stand-in wine64, a real process as the game, the real pkill, Xvfb and xdotool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWelcome = "Welcome to the linux Qu4rn companion software!\n";
constexpr std::string_view kDeploy = "Deploying dummie window for Test Game\n";
constexpr std::string_view kKill = "killing dummie window\n";
constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kSaved = "Photo taken! Saved on shots\n";
// In capitals, which pkill -f Flight.exe misses: only the companion's own signal ends the dummy.
constexpr const char* kPathToDummy = "C:\\Qu4rn\\Dummies\\FLIGHT.EXE";

Xvfb::Options on_display(unsigned number) {
  return {.width = 320,
          .height = 200,
          .depth = 24,
          .disabled_extensions = {},
          .extra_args = {":" + std::to_string(number)}};
}

// A server on a display number far above those that -displayfd hands out, so that nobody else
// takes the number while the server is away. Tries a few numbers: another run may hold one.
std::unique_ptr<Xvfb> xvfb_of_its_own() {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    try {
      return std::make_unique<Xvfb>(on_display(600 + random() % 400));
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

// Ends the server at once, as a crash or a killed session would, and collects it.
void kill_server(std::unique_ptr<Xvfb>& xvfb) {
  ::kill(xvfb->pid(), SIGKILL);
  xvfb.reset();
}

class Life : public ::testing::Test {
 protected:
  Life() {
    fs::create_directories(logs_);
    const MainConfig config{
        {(work_ / "prefix").string(), QU4RN_FAKE_WINE64, tag_file().string(), "shots", "Home"},
        {{"Test Game", "77", game_name_, kPathToDummy}}};
    write_file(work_ / "config.json", to_json(config));
  }

  ~Life() override {
    // Dummies outlive a companion that was killed; a failed test must not leave them.
    for (const pid_t pid : launches()) ::kill(pid, SIGKILL);
  }

  Companion::Options options(EnvPairs env) const {
    Companion::Options options;
    options.cwd = work_.path();
    const bool has_display = std::any_of(env.begin(), env.end(),
                                         [](const auto& pair) { return pair.first == "DISPLAY"; });
    options.set_env = std::move(env);
    options.set_env.emplace_back("QU4RN_STUB_LOG_DIR", logs_.string());
    options.unset_env = {"WAYLAND_DISPLAY"};
    if (!has_display) options.unset_env.emplace_back("DISPLAY");
    return options;
  }

  // Pids of the stand-in wine64 runs so far.
  std::vector<pid_t> launches() const {
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs_, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("launch-") && !name.ends_with(".tmp")) {
        pids.push_back(std::stoi(name.substr(7)));
      }
    }
    return pids;
  }

  // Presses Home on display until the companion has announced one more press than before.
  static bool press_until_heard(const Companion& companion, const Xvfb& display) {
    const std::size_t before = occurrences(companion.out(), kGoing);
    return wait_until(
        [&] {
          run_command({"xdotool", "key", "110"}, {display.env()});
          return wait_until([&] { return occurrences(companion.out(), kGoing) > before; }, 500ms);
        },
        30s);
  }

  bool wait_for_count(const Companion& companion, std::string_view line, std::size_t times) {
    return wait_until([&] { return occurrences(companion.out(), line) >= times; }, 30s);
  }

  TempDir work_;
  const fs::path logs_ = work_ / "logs";
  const std::string game_name_ = unique_game_name();
};

// Gone and collected: a zombie is still there.
bool is_gone(pid_t pid) { return !process_info(pid); }

TEST_F(Life, XServerKilledWhileAGameRunsIsReportedOnceAndHomeWorksOnItsSuccessor) {
  std::unique_ptr<Xvfb> xvfb = xvfb_of_its_own();
  const unsigned number = xvfb->number();
  Companion companion(options({xvfb->env()}));
  ASSERT_TRUE(press_until_heard(companion, *xvfb)) << companion.out() << companion.err();
  std::optional<FakeGame> game(std::in_place, game_name_);
  ASSERT_TRUE(companion.wait_for_out(kDeploy, 15s)) << companion.out();
  // A screenshot first, so that the capture holds a connection to the server that goes away.
  ASSERT_TRUE(press_until_heard(companion, *xvfb));
  ASSERT_TRUE(wait_for_count(companion, kSaved, 1)) << companion.out() << companion.err();

  kill_server(xvfb);
  const std::string lost = "Lost the X display: the connection to :" + std::to_string(number) +
                           " broke; trying again every 2 s\n";
  ASSERT_TRUE(companion.wait_for_err(lost)) << companion.err();
  // Xlib's fatal-error exit would have ended it at once.
  EXPECT_FALSE(companion.wait_exit(5s)) << companion.out() << companion.err();
  // Detection went on: the game's end still ends its dummy.
  game.reset();
  ASSERT_TRUE(companion.wait_for_out(kKill)) << companion.out();

  xvfb = std::make_unique<Xvfb>(on_display(number));
  game.emplace(game_name_);
  ASSERT_TRUE(wait_for_count(companion, kDeploy, 2)) << companion.out();
  ASSERT_TRUE(press_until_heard(companion, *xvfb)) << companion.out() << companion.err();
  ASSERT_TRUE(wait_for_count(companion, kSaved, 2)) << companion.out() << companion.err();
  EXPECT_EQ(files_in(work_ / "shots").size(), 2u);
  // Told once, and the first press on the new server did not fail on the old connection.
  EXPECT_EQ(companion.err(), lost);
  // And it still stops cleanly, with nothing left over from the lost connections.
  companion.signal(SIGTERM);
  EXPECT_EQ(companion.wait_exit(), 0) << companion.err();
}

TEST_F(Life, StartedBeforeAnyXServerItListensOnceOneAnswers) {
  std::unique_ptr<Xvfb> xvfb = xvfb_of_its_own();
  const unsigned number = xvfb->number();
  kill_server(xvfb);
  Companion companion(options({{"DISPLAY", ":" + std::to_string(number)}}));
  ASSERT_TRUE(companion.wait_for_out("Error : KeyboardError\n")) << companion.out();
  FakeGame game(game_name_);
  ASSERT_TRUE(companion.wait_for_out(kDeploy, 15s)) << companion.out();

  xvfb = std::make_unique<Xvfb>(on_display(number));
  ASSERT_TRUE(press_until_heard(companion, *xvfb)) << companion.out() << companion.err();
  ASSERT_TRUE(wait_for_count(companion, kSaved, 1)) << companion.out() << companion.err();
  EXPECT_EQ(files_in(work_ / "shots").size(), 1u);
  // The retries that found no server said nothing more.
  EXPECT_EQ(occurrences(companion.out(), "Error : "), 1u) << companion.out();
  EXPECT_EQ(companion.err(), "");
  companion.signal(SIGINT);
  EXPECT_EQ(companion.wait_exit(), 0) << companion.err();
}

class StopSignal : public Life, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheDummyWindowAndExitsCleanly) {
  Companion companion(options({}));
  FakeGame game(game_name_);
  ASSERT_TRUE(companion.wait_for_out(kDeploy, 15s)) << companion.out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const pid_t dummy = launches().front();

  companion.signal(GetParam());
  // A service manager reads 0 as a clean stop.
  EXPECT_EQ(companion.wait_exit(), 0) << companion.err();
  EXPECT_TRUE(wait_until([&] { return is_gone(dummy); }, 2s));
  EXPECT_TRUE(companion.out().ends_with(kKill)) << companion.out();
  EXPECT_EQ(companion.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) { return test.param == SIGINT ? "Int" : "Term"; });

TEST_F(Life, RestartedAfterSigkillWhileTheGameRunsItKeepsTheDummyAlreadyThere) {
  std::optional<Companion> first(std::in_place, options({}));
  FakeGame game(game_name_);
  ASSERT_TRUE(first->wait_for_out(kDeploy, 15s)) << first->out();
  ASSERT_TRUE(wait_until([&] { return launches().size() == 1; }));
  const pid_t dummy = launches().front();
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit());

  Companion second(options({}));
  ASSERT_TRUE(second.wait_for_out("Keeping the dummie window already running for Test Game (pid " +
                                  std::to_string(dummy) + ")\n"))
      << second.out() << second.err();
  EXPECT_EQ(launches(), std::vector<pid_t>{dummy});

  game.stop();
  ASSERT_TRUE(second.wait_for_out(kKill)) << second.out();
  EXPECT_TRUE(wait_until([&] { return is_gone(dummy); }));
  EXPECT_EQ(launches(), std::vector<pid_t>{dummy});
  EXPECT_EQ(lines_without_listener(second.out()),
            (std::vector<std::string>{
                "Data file found!", std::string(kWelcome.substr(0, kWelcome.size() - 1)),
                "Keeping the dummie window already running for Test Game (pid " +
                    std::to_string(dummy) + ")",
                "killing dummie window"}));
  EXPECT_EQ(second.err(), "");
}

}  // namespace
}  // namespace qu4rn::testing
