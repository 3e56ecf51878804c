// The bus trigger on the real binary, through a private session bus: TakeScreenshot is a press of
// Home, refused to other users, taken by one companion only, and absent without harm when there
// is no bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "screenshot_test_util.hpp"
#include "session_bus.hpp"
#include "support.hpp"
#include "xvfb.hpp"

namespace qu4rn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
constexpr std::string_view kSaved = "Photo taken! Saved on shots\n";

// dbus-send, as a key binding would run it.
std::vector<std::string> take_screenshot_call(const SessionBus& bus) {
  // With --print-reply dbus-send waits for the answer and exits non-zero on an error reply, so its
  // status tells whether the press was taken. The limit is in milliseconds: 60 s.
  return {"dbus-send",
          "--bus=" + bus.address(),
          "--print-reply",
          "--reply-timeout=60000",
          "--dest=org.qu4rn.Companion",
          "/org/qu4rn/Companion",
          "org.qu4rn.Companion.TakeScreenshot"};
}

// Each test gets its own folder, X server and bus. The companion is a local of the test body, so
// it is gone before the fixture's members are destroyed.
class BusTrigger : public ::testing::Test {
 protected:
  BusTrigger() {
    // The game is configured under game_name_, the name FakeGame is later started with. "shots" is
    // relative, and options() makes work_ the working folder, so files land in work_ / "shots".
    const MainConfig config{
        {(work_ / "prefix").string(), "/bin/true", tag_file().string(), "shots", "Home"},
        {{"Test Game", "77", game_name_, "C:\\Dummy\\Flight.exe"}}};
    write_file(work_ / "config.json", to_json(config));
  }

  // WAYLAND_DISPLAY is dropped for every companion, so the Wayland session of whoever runs the
  // tests cannot reach it.
  Companion::Options options(EnvPairs env, std::vector<std::string> unset = {}) const {
    Companion::Options options;
    options.cwd = work_.path();
    options.set_env = std::move(env);
    options.unset_env = std::move(unset);
    options.unset_env.emplace_back("WAYLAND_DISPLAY");
    return options;
  }

  // Calls until the companion has taken its name and answered.
  bool call_until_answered() const {
    // Calls fail while nobody owns the name, hence the retries. The call that succeeds is a real
    // press and leaves its lines in the output.
    return wait_until([&] { return run_command(take_screenshot_call(bus_)).status == 0; }, 20s);
  }

  TempDir work_;
  const std::string game_name_ = unique_game_name();
  Xvfb xvfb_;
  SessionBus bus_;
};

TEST_F(BusTrigger, TakeScreenshotIsAPressOfHome) {
  Companion companion(options({xvfb_.env(), bus_.env()}));
  ASSERT_TRUE(call_until_answered()) << companion.out() << companion.err();
  // Read without waiting: both lines must be out before the call is answered.
  EXPECT_TRUE(companion.out().ends_with(std::string(kGoing) + std::string(kNoGame)))
      << companion.out();

  // A press before the companion has noticed the game would still give kNoGame, so its line is
  // awaited first.
  FakeGame game(game_name_);
  ASSERT_TRUE(companion.wait_for_out("Deploying dummie window for Test Game\n", 15s));
  const CommandResult call = run_command(take_screenshot_call(bus_));
  ASSERT_EQ(call.status, 0) << call.err;
  // Answered once the screen is captured; the file is saved in the press's turn.
  ASSERT_TRUE(companion.wait_for_out(std::string(kGoing) + std::string(kSaved), 30s))
      << companion.out() << companion.err();
  const std::vector<std::string> files = files_in(work_ / "shots");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_tags(work_ / "shots" / files.front()).at("GameName"), "Test Game");
  EXPECT_EQ(companion.err(), "");
  // The bus thread ends with the others.
  companion.signal(SIGTERM);
  EXPECT_EQ(companion.wait_exit(), 0) << companion.err();
}

TEST_F(BusTrigger, OtherUsersAreRefused) {
  Companion companion(options({xvfb_.env(), bus_.env()}));
  ASSERT_TRUE(call_until_answered()) << companion.out() << companion.err();
  // Taken after the answered press, so any later difference could only come from the refused call.
  const std::string before = companion.out();

  // Switching to another user takes privileges, so setpriv must be run as root here.
  std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  const std::vector<std::string> call = take_screenshot_call(bus_);
  as_nobody.insert(as_nobody.end(), call.begin(), call.end());
  const CommandResult refused = run_command(as_nobody);
  EXPECT_NE(refused.status, 0);
  // A non-zero status alone could also mean that setpriv or the connection failed; the error's
  // name shows a refusal.
  EXPECT_NE(refused.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << refused.err;
  EXPECT_EQ(companion.out(), before);
}

TEST_F(BusTrigger, ASecondCompanionFindsTheNameTakenAndGoesOn) {
  // The answered call proves that the first companion owns the name before the second starts.
  // Without DISPLAY it is not on the X server where Home is pressed below.
  Companion first(options({bus_.env()}, {"DISPLAY"}));
  ASSERT_TRUE(call_until_answered()) << first.out() << first.err();
  Companion second(options({xvfb_.env(), bus_.env()}));
  EXPECT_TRUE(second.wait_for_err(
      "Failed to offer TakeScreenshot on the session bus: org.qu4rn.Companion is taken: is "
      "another companion running?\n"))
      << second.err();
  // Its Home key works all the same.
  EXPECT_TRUE(second.press_until_answered(
      [&] {
        run_command({"xdotool", "key", "110"}, {xvfb_.env()});
      },
      kNoGame));
}

TEST_F(BusTrigger, NoSessionBusIsNoHarm) {
  TempDir runtime;
  // Unsetting the address is not enough, as D-Bus clients may fall back to the socket "bus" in
  // XDG_RUNTIME_DIR; an empty folder rules that out.
  Companion companion(options({xvfb_.env(), {"XDG_RUNTIME_DIR", runtime.path().string()}},
                              {"DBUS_SESSION_BUS_ADDRESS"}));
  EXPECT_TRUE(companion.press_until_answered(
      [&] {
        run_command({"xdotool", "key", "110"}, {xvfb_.env()});
      },
      kNoGame));
  // Unlike a name already taken, a missing bus is not even reported.
  EXPECT_EQ(companion.err(), "");
  EXPECT_TRUE(companion.running());
}

}  // namespace
}  // namespace qu4rn::testing
