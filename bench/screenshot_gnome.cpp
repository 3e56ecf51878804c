// bench_screenshot_gnome: on a headless GNOME Shell (one 1920x1080 monitor, the portal's
// permission granted), the real companion from the Home key to the complete PNG on disk (the
// file's name appears only once it is written; tagging comes after and is left out), beside
// gnome-screenshot writing the same screen to a file, rounds taking turns in one run.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "fake_game.hpp"
#include "headless_gnome.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qu4rn::testing::Companion;
using qu4rn::testing::HeadlessGnome;
using qu4rn::testing::occurrences;
using qu4rn::testing::wait_until;

constexpr int kRounds = 9;
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";

// Waits until a file is linked into the folder watched by fd; false after timeout.
bool wait_for_new_file(int fd, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        alignas(inotify_event) char buffer[4096];
        return ::read(fd, buffer, sizeof buffer) > 0;
      },
      timeout);
}

int run() {
  const auto pattern = qu4rn::testing::two_outputs()[0].pattern;
  HeadlessGnome session({{1920, 1080, pattern}});
  if (!session.show_patterns()) {
    std::fprintf(stderr, "GNOME Shell did not show the picture\n%s", session.logs().c_str());
    return 1;
  }
  session.set_screenshot_permission(true);

  const fs::path work = session.make_user_dir("bench-work");
  const fs::path shots = session.make_user_dir("bench-work/shots");
  qu4rn::testing::write_file(
      work / "config.json",
      "{\"companion\": {\"qu4rn_wineprefix\": \"" + (work / "prefix").string() +
          "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
          (qu4rn::testing::source_dir() / "data" / "QuarnTags.cfg").string() +
          "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": [{\"name\": "
          "\"Bench\", \"quarn_id\": \"1\", \"exe_name\": \"gnomebench\", \"path_to_dummy\": "
          "\"C:\\\\D.exe\"}]}");
  // The game outlives the companion, which is destroyed first: it never sees the game end, and
  // so never runs pkill.
  qu4rn::testing::FakeGame game("gnomebench");
  Companion::Options options;
  options.cwd = work;
  options.binary = session.runnable_copy(qu4rn::testing::companion_binary());
  options.wrapper = session.user().wrapper;
  options.set_env = session.client_env();
  Companion companion(options);
  if (!companion.wait_for_out("Deploying dummie window for Bench\n", 30s)) {
    std::fprintf(stderr, "the companion did not see its game\n%s", companion.err().c_str());
    return 1;
  }

  const qu4rn::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), shots.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    throw std::runtime_error("cannot watch the screenshot folder");
  }
  const fs::path tool_file = session.make_user_dir("bench-tool") / "shot.png";
  std::vector<double> ours;
  std::vector<double> tool;
  // The first press also starts the portal: it is not counted.
  for (int round = -1; round < kRounds; ++round) {
    const std::size_t taken = occurrences(companion.out(), kTaken);
    // exiftool's temporary files of the last press.
    alignas(inotify_event) char stale[4096];
    while (::read(watch.get(), stale, sizeof stale) > 0) {
    }
    const double press_ms = bench::time_ms([&] {
      session.run({"xdotool", "key", "Home"});
      if (!wait_for_new_file(watch.get(), 60s))
        throw std::runtime_error("no file:\n" + companion.err());
    });
    // Tagged and done before the next press, so that presses do not queue.
    if (!wait_until([&] { return occurrences(companion.out(), kTaken) > taken; }, 60s)) {
      throw std::runtime_error("the press did not end:\n" + companion.err());
    }
    fs::remove(tool_file);
    const double tool_ms = bench::time_ms([&] {
      if (session.run({"gnome-screenshot", "-f", tool_file.string()}).status != 0) {
        throw std::runtime_error("gnome-screenshot failed");
      }
    });
    if (round < 0) continue;
    ours.push_back(press_ms);
    tool.push_back(tool_ms);
  }
  const double ours_ms = bench::median(ours);
  const double tool_ms = bench::median(tool);
  std::printf(
      "gnome 1920x1080  ours (Home to complete PNG through the portal, median of %d): %8.1f ms\n",
      kRounds, ours_ms);
  std::printf(
      "gnome 1920x1080  gnome-screenshot (whole process, writing a PNG, median of %d): %8.1f ms "
      "(ours %.2fx its time)\n",
      kRounds, tool_ms, ours_ms / tool_ms);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_screenshot_gnome: %s\n", error.what());
    return 1;
  }
}
