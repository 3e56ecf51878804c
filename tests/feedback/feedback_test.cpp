// The real binary with a game running, against a real notification server and a real sound
// server: the shutter sound of a saved press, one notification of a failed press, the two
// switches, and presses as they were where the desktop lacks a part.
#include "feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_game.hpp"
#include "feedback_desktop.hpp"
#include "screenshot_test_util.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = SinkMonitor::Clock;

constexpr std::string_view kGoing = "Going to take a screenshot!\n";
constexpr std::string_view kSaved = "Photo taken! Saved on shots/deeper\n";
constexpr std::string_view kFolderFailed =
    "Unexpected error while taking the screenshot: Not a directory (os error 20, "
    "NotADirectory)\n";
// How long a sound or a notification that should not come is waited for; one that comes
// arrives in a fraction of that.
constexpr auto kQuiet = 2s;

class FeedbackOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = std::make_unique<FeedbackDesktop>();
      game_ = std::make_unique<FakeGame>(game_name_);
    } catch (const std::exception& error) {
      setup_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    game_.reset();
    desktop_.reset();
  }
  void SetUp() override { ASSERT_TRUE(desktop_) << setup_error_; }

  // The companion in a folder of its own, the game detected and the listener shown to listen by
  // a first press, which saves a screenshot. switches: members added to "companion".
  void start(const std::string& switches, EnvPairs env = {},
             std::vector<std::string> unset_env = {}) {
    write_file(cwd_ / "config.json",
               R"({"companion": {"qu4rn_wineprefix": "prefix", "qu4rn_Proton_wine64": "/bin/true",
                   "exiftool_quarnconfig": ")" +
                   tag_file().string() + R"(", "screenshot_path": "shots/deeper",
                   "photo_key": "Home")" +
                   switches + R"(},
                 "games": [{"name": "Feedback Game", "quarn_id": "19", "exe_name": ")" +
                   game_name_ + R"(", "path_to_dummy": "C:\\Flight.exe"}]})");
    EnvPairs all = desktop_->client_env();
    for (auto& [name, value] : env) {
      std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
      all.emplace_back(name, value);
    }
    companion_.emplace(Companion::Options{.cwd = cwd_.path(),
                                          .set_env = all,
                                          .unset_env = std::move(unset_env),
                                          .wrapper = {},
                                          .close_stdout = false,
                                          .broken_stdout = false,
                                          .relayed_stdout = false});
    ASSERT_TRUE(companion_->wait_for_out("Deploying dummie window for Feedback Game"))
        << companion_->out() << companion_->err();
    first_press_ = Clock::now();
    ASSERT_TRUE(companion_->press_until_answered(
        [&] {
          run_checked({"xdotool", "key", "Home"}, {desktop_->xvfb().env()});
        },
        kGoing))
        << companion_->out() << companion_->err();
    // The save yields to every busy thread of the machine: slow while other tests run.
    ASSERT_TRUE(wait_until(
        [&] { return companion_->out().ends_with(kSaved) || !companion_->err().empty(); }, 60s))
        << companion_->out();
  }

  // A press that fails: the screenshot folder's parent has become a plain file.
  void press_into_a_plain_file() {
    std::filesystem::rename(cwd_ / "shots", cwd_ / "earlier-shots");
    write_file(cwd_ / "shots", "");
    run_checked({"xdotool", "key", "Home"}, {desktop_->xvfb().env()});
    ASSERT_TRUE(companion_->wait_for_err(kFolderFailed, 60s)) << companion_->err();
  }

  // Standard output from the first press on.
  std::string presses_out() const {
    const std::string out = companion_->out();
    return out.substr(std::min(out.find(kGoing), out.size()));
  }

  // Waits for count notifications more than before, then kQuiet for any beyond them.
  std::vector<Notice> notices_since(std::size_t before, std::size_t count) const {
    wait_until([&] { return desktop_->notices().size() >= before + count; }, 10s);
    wait_until([&] { return desktop_->notices().size() > before + count; }, kQuiet);
    std::vector<Notice> notices = desktop_->notices();
    notices.erase(notices.begin(), notices.begin() + static_cast<std::ptrdiff_t>(before));
    return notices;
  }

  static void expect_failure_notice(const Notice& notice, const std::string& body) {
    EXPECT_EQ(notice.app, "qu4rn-companion");
    EXPECT_EQ(notice.summary, "Screenshot failed");
    EXPECT_EQ(notice.body, body);
    EXPECT_EQ(notice.category, "transient");
  }

  static inline std::unique_ptr<FeedbackDesktop> desktop_;
  static inline std::unique_ptr<FakeGame> game_;
  static inline std::string game_name_ = unique_game_name();
  static inline std::string setup_error_;
  TempDir cwd_;
  std::optional<Companion> companion_;
  Clock::time_point first_press_;
};

struct Switches {
  std::string name;
  std::string members;  // added to "companion"; none: both switches left at their default
  bool sound;
  bool notices;
};

std::ostream& operator<<(std::ostream& out, const Switches& c) { return out << c.name; }

class FeedbackSwitches : public FeedbackOnDesktop,
                         public ::testing::WithParamInterface<Switches> {};

TEST_P(FeedbackSwitches, SavedPressSoundsAndFailedPressNotifiesOnceEachWhereSwitchedOn) {
  SinkMonitor monitor(*desktop_);
  const std::size_t before = desktop_->notices().size();
  start(GetParam().members);
  const auto saved = Clock::now();
  if (GetParam().sound) {
    EXPECT_TRUE(monitor.wait_for_sound(first_press_, 10s)) << "no shutter sound";
  } else {
    EXPECT_TRUE(monitor.silent_between(first_press_, saved + kQuiet));
  }

  press_into_a_plain_file();
  const std::vector<Notice> notices = notices_since(before, GetParam().notices ? 1 : 0);
  ASSERT_EQ(notices.size(), GetParam().notices ? 1u : 0u);
  if (GetParam().notices) {
    expect_failure_notice(notices[0], "Not a directory (os error 20, NotADirectory)");
  }
  // Feedback adds nothing to what the companion prints.
  EXPECT_EQ(presses_out(), std::string(kGoing) + std::string(kSaved) + std::string(kGoing));
  EXPECT_EQ(companion_->err(), kFolderFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Config, FeedbackSwitches,
    ::testing::Values(Switches{"LeftOut", "", true, true},
                      Switches{"SoundOff", R"(, "screenshot_sound": false)", false, true},
                      Switches{"NoticesOff", R"(, "notify_failures": false)", true, false}),
    [](const auto& test) { return test.param.name; });

// Monitors set on the desktop's display for one test.
class ScopedMonitors {
 public:
  ScopedMonitors(const Xvfb& xvfb, std::vector<std::vector<std::string>> monitors)
      : display_{xvfb.env()} {
    for (auto& args : monitors) {
      names_.push_back(args.front());
      args.insert(args.begin(), {"xrandr", "--setmonitor"});
      run_checked(args, display_);
    }
  }
  ~ScopedMonitors() {
    for (const auto& name : names_) run_command({"xrandr", "--delmonitor", name}, display_);
  }

 private:
  EnvPairs display_;
  std::vector<std::string> names_;
};

TEST_F(FeedbackOnDesktop, TwoFailuresOfOnePressGiveOneNoticeWithTheFirst) {
  // A monitor off the screen, listed first, then one on it whose file cannot be tagged.
  const ScopedMonitors monitors(desktop_->xvfb(), {{"PAST", "100/1x100/1+700+0", "none"},
                                                   {"A", "320/1x240/1+0+0", "screen"}});
  TempDir no_programs;
  const std::size_t before = desktop_->notices().size();
  start("", {{"PATH", no_programs.path().string()}});

  const std::string off_screen = "monitor PAST (100x100+700+0) lies outside the screen (640x480)";
  ASSERT_TRUE(companion_->wait_for_err("Failed to run exiftool")) << companion_->err();
  EXPECT_EQ(companion_->err(),
            "Unexpected error while taking the screenshot: " + off_screen +
                "\nFailed to run exiftool: No such file or directory (os error 2, NotFound)\n");
  const std::vector<Notice> notices = notices_since(before, 1);
  ASSERT_EQ(notices.size(), 1u);
  expect_failure_notice(notices[0], off_screen);
}

TEST_F(FeedbackOnDesktop, InProcessSoundIsHeardAndMarkupInAReasonReachesTheServerAsText) {
  std::list<ScopedEnv> env;
  for (const auto& [name, value] : desktop_->client_env()) env.emplace_back(name, value);
  SinkMonitor monitor(*desktop_);
  const std::size_t before = desktop_->notices().size();
  {
    qu4rn::Feedback feedback({.shutter_sound = true, .failure_notices = true});
    const auto played = Clock::now();
    feedback.play_shutter();
    EXPECT_TRUE(monitor.wait_for_sound(played, 10s)) << "no shutter sound";
    feedback.notify_failure("Failed to tag shots/<b>Tom & Jerry</b>-1.png: exiftool exited");
    // This server reads markup in bodies: the reason's own "<" and "&" come as entities, which
    // it shows as the characters they stand for.
    const std::vector<Notice> notices = notices_since(before, 1);
    ASSERT_EQ(notices.size(), 1u);
    expect_failure_notice(
        notices[0],
        "Failed to tag shots/&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;-1.png: exiftool exited");
    // Under the sanitizers, ending here shows the threads joined and nothing of theirs leaked.
  }
}

// What the desktop lacks, and how the test takes it away.
struct Lack {
  std::string name;
  EnvPairs env;
  std::vector<std::string> unset_env;
  bool sink = true;
};

std::ostream& operator<<(std::ostream& out, const Lack& c) { return out << c.name; }

class FeedbackLacking : public FeedbackOnDesktop, public ::testing::WithParamInterface<Lack> {};

TEST_P(FeedbackLacking, PressesAreAsBeforeAndNothingIsSaid) {
  TempDir empty;
  EnvPairs env = GetParam().env;
  for (auto& [name, value] : env) {
    if (value == "EMPTY") value = empty.path().string();
  }
  if (!GetParam().sink) desktop_->remove_sink();
  start("", env, GetParam().unset_env);
  press_into_a_plain_file();
  const std::string out = presses_out();
  const std::string err = companion_->err();
  if (!GetParam().sink) desktop_->add_sink();
  EXPECT_EQ(out, std::string(kGoing) + std::string(kSaved) + std::string(kGoing));
  EXPECT_EQ(err, kFolderFailed);
  EXPECT_TRUE(companion_->running());
}

INSTANTIATE_TEST_SUITE_P(Desktop, FeedbackLacking,
                         ::testing::Values(Lack{"NoSoundServerAndNoBus",
                                                {{"XDG_RUNTIME_DIR", "EMPTY"}, {"HOME", "EMPTY"}},
                                                {"DBUS_SESSION_BUS_ADDRESS"}},
                                           Lack{"NoThemeFile",
                                                {{"XDG_DATA_DIRS", "EMPTY"},
                                                 {"XDG_DATA_HOME", "EMPTY"}},
                                                {}},
                                           Lack{"NoSoundDevice", {}, {}, false}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace qu4rn
