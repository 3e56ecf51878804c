// bench_feedback: what the shutter sound costs a press and how soon it is heard. In-process, on a
// private Xvfb at 1920x1080, the time from the start of a press to its capture with the sound on
// and off, press by press in turns; then the real binary with a game running, against a private
// PipeWire with a recorded null sink: the time from the key (xdotool) to the sound, for the first
// press (the sound not yet in the server's cache) and the later ones.
#include "feedback/feedback.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11/capture_x11.hpp"
#include "config/active_game_slot.hpp"
#include "fake_game.hpp"
#include "feedback_desktop.hpp"
#include "screenshot/press.hpp"
#include "support.hpp"
#include "timing.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qu4rn::testing::Xvfb;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The X11 facility, noting when each press's capture of every monitor has ended.
class TimedCapture : public qu4rn::CaptureFacility {
 public:
  TimedCapture(std::unique_ptr<qu4rn::CaptureFacility> inner, Clock::time_point& captured)
      : inner_(std::move(inner)), captured_(captured) {}
  std::vector<qu4rn::Monitor> list_monitors() override { return inner_->list_monitors(); }
  std::vector<qu4rn::MonitorCapture> capture_all(
      const std::vector<qu4rn::Monitor>& monitors) override {
    auto captures = inner_->capture_all(monitors);
    captured_ = Clock::now();
    return captures;
  }

 private:
  std::unique_ptr<qu4rn::CaptureFacility> inner_;
  Clock::time_point& captured_;
};

// Press start to capture, in blocks of presses with the sound on and off in turns; each press
// saved (PNG, exiftool) before the next, so that the sound of one press plays while the next one
// captures. Then the capture to the sound, press by press, each heard on its own.
void press_to_capture(const qu4rn::testing::FeedbackDesktop& desktop,
                      const std::filesystem::path& dir, int rounds) {
  Xvfb xvfb(Xvfb::Options{
      .width = 1920, .height = 1080, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  qu4rn::testing::paint_root(xvfb.display(), qu4rn::testing::test_picture(1920, 1080));
  Clock::time_point captured;
  qu4rn::PressSettings settings;
  settings.open_capture = [&] {
    return std::make_unique<TimedCapture>(qu4rn::open_x11_capture(xvfb.display().c_str()),
                                          captured);
  };
  qu4rn::MainConfig config;
  config.companion.screenshot_path = (dir / "shots").string();
  config.companion.exiftool_quarnconfig = std::string(QU4RN_SOURCE_DIR) + "/data/QuarnTags.cfg";
  qu4rn::ActiveGameSlot slot;
  slot.replace(qu4rn::GamesConfig{"Bench Game", "19", "bench.exe", "C:\\Flight.exe"});
  qu4rn::Feedback sound({.shutter_sound = true, .failure_notices = false});
  qu4rn::Feedback quiet({.shutter_sound = false, .failure_notices = false});

  std::vector<double> on, off;
  // A press object of its own each time, whose end waits for the save: the capture connects
  // afresh, as a press does after the presses before it were saved.
  auto once = [&](qu4rn::Feedback& feedback) {
    Clock::time_point start;
    qu4rn::testing::capture_output([&] {
      qu4rn::ScreenshotPress press(config, slot, feedback, settings);
      start = Clock::now();
      press.press();
    });
    return ms_between(start, captured);
  };
  once(sound);  // the shared memory segment and the sound server's connection
  constexpr int kBlock = 5;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBlock; ++i) on.push_back(once(sound));
    for (int i = 0; i < kBlock; ++i) off.push_back(once(quiet));
  }
  std::printf(
      "1920x1080  press start to capture, median of %zu (p90): sound on %.2f ms (%.2f), "
      "sound off %.2f ms (%.2f)\n",
      on.size(), bench::median(on), bench::percentile(on, 90), bench::median(off),
      bench::percentile(off, 90));

  qu4rn::testing::SinkMonitor monitor(desktop);
  std::vector<double> heard_after;
  for (int i = 0; i < 5; ++i) {
    // The shutter lasts 0.9 s: each press is heard on its own.
    std::this_thread::sleep_for(1500ms);
    once(sound);
    const auto heard = monitor.wait_for_sound(captured, 5s);
    if (!heard) throw std::runtime_error("a press in this process was not heard");
    heard_after.push_back(ms_between(captured, *heard));
  }
  std::printf(
      "in-process, capture to sound received from the sink's monitor (the sound server's and "
      "the recording's latency included), median of %zu: %.0f ms, worst %.0f ms\n",
      heard_after.size(), bench::median(heard_after),
      *std::max_element(heard_after.begin(), heard_after.end()));
}

// The real binary: key to sound, for each of presses presses.
std::vector<double> key_to_sound(const qu4rn::testing::FeedbackDesktop& desktop,
                                 const std::filesystem::path& dir, int presses) {
  std::random_device random;
  const std::string game_name = "zqb" + std::to_string(random() % 1000000);
  // Declared first, the game outlives the companion, which therefore never runs pkill.
  std::optional<qu4rn::testing::FakeGame> game;
  qu4rn::testing::write_file(
      dir / "config.json",
      R"({"companion": {"qu4rn_wineprefix": "prefix", "qu4rn_Proton_wine64": "/bin/true",
          "exiftool_quarnconfig": ")" +
          std::string(QU4RN_SOURCE_DIR) + R"(/data/QuarnTags.cfg", "screenshot_path": "shots",
          "photo_key": "Home"}, "games": [{"name": "Bench Game", "quarn_id": "19",
          "exe_name": ")" +
          game_name + R"(", "path_to_dummy": "C:\\Flight.exe"}]})");
  qu4rn::testing::Companion companion(
      qu4rn::testing::Companion::Options{.cwd = dir,
                                         .binary = qu4rn::testing::companion_binary(),
                                         .set_env = desktop.client_env(),
                                         .unset_env = {},
                                         .wrapper = {},
                                         .close_stdout = false,
                                         .broken_stdout = false,
                                         .relayed_stdout = false});
  // Listening shown by presses without a game, which take nothing; then each press is seen.
  const qu4rn::testing::EnvPairs display{desktop.xvfb().env()};
  const bool listening = companion.press_until_answered(
      [&] {
        qu4rn::testing::run_checked({"xdotool", "key", "Home"}, display);
      },
      "No active game. No screenshot was taken");
  game.emplace(game_name);
  if (!listening || !companion.wait_for_out("Deploying dummie window")) {
    throw std::runtime_error("the companion does not listen or see the game: " + companion.out() +
                             companion.err());
  }
  qu4rn::testing::SinkMonitor monitor(desktop);
  std::vector<double> latencies;
  std::vector<double> xdotool;
  for (int i = 0; i < presses; ++i) {
    const std::size_t answered = qu4rn::testing::occurrences(companion.out(), "Photo taken!");
    const auto key = Clock::now();
    const double xdotool_ms = bench::time_ms([&] {
      qu4rn::testing::run_checked({"xdotool", "key", "Home"}, display);
    });
    xdotool.push_back(xdotool_ms);
    const auto heard = monitor.wait_for_sound(key, 5s);
    if (!heard) throw std::runtime_error("press " + std::to_string(i + 1) + " was not heard");
    latencies.push_back(ms_between(key, *heard));
    qu4rn::testing::wait_until(
        [&] { return qu4rn::testing::occurrences(companion.out(), "Photo taken!") > answered; });
    // The shutter lasts 0.9 s: the next press is heard on its own.
    std::this_thread::sleep_for(1500ms);
  }
  std::printf(
      "real binary, xdotool's own run (start to exit; the key is sent within it): median "
      "%.0f ms\n",
      bench::median(xdotool));
  return latencies;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qu4rn-bench-feedback-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    qu4rn::testing::FeedbackDesktop desktop;
    // The sound server of this process's Feedback: no other thread reads the environment yet.
    for (const auto& [name, value] : desktop.client_env()) ::setenv(name.c_str(), value.c_str(), 1);
    // The real binary first, while the sound server has not cached the sound yet.
    std::filesystem::create_directory(dir / "companion");
    std::vector<double> latencies = key_to_sound(desktop, dir / "companion", 8);
    press_to_capture(desktop, dir, 4);

    const double first = latencies.front();
    latencies.erase(latencies.begin());
    std::printf(
        "real binary, key (xdotool started) to sound received from the sink's monitor: first "
        "press %.0f ms (the sound decoded and cached), later %zu: median %.0f ms, worst %.0f ms\n",
        first, latencies.size(), bench::median(latencies),
        *std::max_element(latencies.begin(), latencies.end()));
    const double worst = std::max(first, *std::max_element(latencies.begin(), latencies.end()));
    std::printf("goal: the shutter within 0.5 s of the key: %s (worst %.0f ms)\n",
                worst <= 500 ? "met" : "NOT met", worst);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_feedback: %s\n", error.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
