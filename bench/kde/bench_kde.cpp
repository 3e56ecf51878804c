// bench_kde: a press on a headless KWin through KWin's ScreenShot2 and through the desktop portal,
// with the real binary on one 1920x1080 output in the same run: from the companion seeing Home
// (its announcement line) to the complete PNG on disk, tagging aside (the file gets its name once
// written, before exiftool runs); beside KWin's own CaptureScreen taken by a plain client that
// writes a PNG, and spectacle. Goal: the ScreenShot2 press at most 0.6x the portal's.
//   bench_kde [BLOCKS] [photo]
// The outputs show flat patterns, on which the portal's own PNG round trips cost least; "photo"
// shows a photo-like picture instead (the KDE portal of Debian 12 may then cancel presses on a
// loaded machine; those are counted, not timed). Each block runs one companion for a few presses
// and then the other, so that other load on the machine meets both alike. The companions are
// ended with SIGKILL while their game still runs: they never reach pkill, and this program needs
// no PID namespace of its own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_game.hpp"
#include "headless_kwin.hpp"
#include "support.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qu4rn::testing::Companion;
using qu4rn::testing::FakeGame;
using qu4rn::testing::HeadlessKWin;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kPressesPerBlock = 3;
constexpr int kToolRounds = 5;
constexpr std::string_view kFailed = "Unexpected error while taking the screenshot: ";
constexpr std::string_view kGoing = "Going to take a screenshot!\n";

// One companion with its own folder and game, started anew for each block.
struct Way {
  std::string label;
  fs::path program;
  fs::path work;
  std::string game;
  std::optional<FakeGame> running;
  std::vector<double> press_ms;
  int failed = 0;  // presses that saved nothing
};

void write_config(const Way& way) {
  fs::create_directories(way.work);
  const fs::path tags = way.work / "tags.cfg";
  fs::copy_file(qu4rn::testing::source_dir() / "data/QuarnTags.cfg", tags,
                fs::copy_options::overwrite_existing);
  qu4rn::testing::write_file(
      way.work / "config.json",
      "{\"companion\": {\"qu4rn_wineprefix\": \"" + (way.work / "prefix").string() +
          "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
          tags.string() +
          "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": [{\"name\": "
          "\"Bench\", \"quarn_id\": \"1\", \"exe_name\": \"" +
          way.game + "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
}

std::size_t files_in(const fs::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

// How many passes of companion have ended, saved or failed.
struct Passes {
  std::size_t taken;
  std::size_t failed;
  static Passes of(const Companion& companion) {
    return {qu4rn::testing::occurrences(companion.out(), "Photo taken!"),
            qu4rn::testing::occurrences(companion.err(), kFailed)};
  }
};

// Presses Home and times it until the press's PNG has its name; then waits for the end of the
// press (tagging included) before returning. Nothing when the press failed.
std::optional<double> timed_press(const HeadlessKWin& desktop, const Companion& companion,
                                  const Way& way) {
  const fs::path shots = way.work / "shots";
  const std::size_t before = files_in(shots);
  const Passes passes = Passes::of(companion);
  qu4rn::testing::ProcessLaunch key;
  key.argv = desktop.user().wrapper;
  for (const char* arg : {"xdotool", "key", "Home"}) key.argv.emplace_back(arg);
  key.set_env = desktop.client_env();
  key.only_env = true;
  const std::size_t announced = qu4rn::testing::occurrences(companion.out(), kGoing);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  const pid_t xdotool = qu4rn::testing::start_process(key);
  // The press starts with its announcement, and ends once the file is linked under its name,
  // which happens only when it is complete.
  while (qu4rn::testing::occurrences(companion.out(), kGoing) == announced &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(200);
  }
  const auto start = std::chrono::steady_clock::now();
  while (files_in(shots) == before && Passes::of(companion).failed == passes.failed &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(200);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  qu4rn::testing::wait_status(xdotool);
  const bool ended = qu4rn::testing::wait_until(
      [&] {
        const Passes now = Passes::of(companion);
        return now.taken > passes.taken || now.failed > passes.failed;
      },
      120s);
  if (!ended || files_in(shots) == before || Passes::of(companion).failed > passes.failed) {
    const std::string err = companion.err();
    const auto last = err.rfind(kFailed);
    std::fprintf(stderr, "%s: a press failed: %s\n", way.label.c_str(),
                 last == std::string::npos ? "no file within 120 s" : err.substr(last).c_str());
    return std::nullopt;
  }
  return ms;
}

// A block: the companion starts, sees its game, takes kPressesPerBlock presses, and is killed.
bool run_block(HeadlessKWin& desktop, Way& way) {
  Companion::Options options;
  options.cwd = way.work;
  options.binary = way.program;
  options.wrapper = desktop.user().wrapper;
  options.set_env = desktop.client_env();
  Companion companion(options);
  if (!companion.wait_for_out("Deploying dummie window for Bench\n", 30s)) {
    std::fprintf(stderr, "%s: the companion did not see its game:\n%s%s\n", way.label.c_str(),
                 companion.out().c_str(), companion.err().c_str());
    return false;
  }
  // The listener is up once a press is announced; that press, which also wakes the portal on
  // its first use, is not timed, but waited for.
  if (!companion.press_until_answered(
          [&] {
            desktop.run({"xdotool", "key", "Home"});
          },
          kGoing, 60s) ||
      !qu4rn::testing::wait_until(
          [&] {
            const Passes now = Passes::of(companion);
            return now.taken + now.failed > 0;
          },
          120s)) {
    std::fprintf(stderr, "%s: no press answered:\n%s%s\n", way.label.c_str(),
                 companion.out().c_str(), companion.err().c_str());
    return false;
  }
  for (int i = 0; i < kPressesPerBlock; ++i) {
    // The KDE portal may cancel a press (on photo-like pictures it does so after its first); that
    // press is counted, not timed, and a way that keeps failing ends the run.
    const auto ms = timed_press(desktop, companion, way);
    if (ms) {
      way.press_ms.push_back(*ms);
    } else if (++way.failed > kPressesPerBlock) {
      return false;
    }
  }
  return true;
}

// Median wall time of a program run as the desktop's user; 0 when it fails.
double tool_ms(const HeadlessKWin& desktop, const std::vector<std::string>& argv,
               const qu4rn::testing::EnvPairs& env = {}) {
  std::vector<double> times;
  for (int i = 0; i < kToolRounds; ++i) {
    int status = 0;
    times.push_back(bench::time_ms([&] { status = desktop.run(argv, env).status; }));
    if (status != 0) return 0;
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool photo = argc > 2 && std::string_view(argv[2]) == "photo";
  const std::string name = "kde " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                           (photo ? " photo" : " flat");
  try {
    qu4rn::testing::TempDir scratch;
    qu4rn::testing::KWinLayout layout{kWidth, kHeight, 1, 1, {}};
    if (photo) {
      layout.background = scratch / "photo.png";
      qu4rn::testing::ProcessLaunch convert;
      convert.argv = {"convert",
                      "-seed",
                      "4711",
                      "-size",
                      "1920x1080",
                      "plasma:fractal",
                      "-attenuate",
                      "0.4",
                      "+noise",
                      "Gaussian",
                      "-depth",
                      "8",
                      "PNG24:" + layout.background.string()};
      if (qu4rn::testing::wait_status(qu4rn::testing::start_process(convert)) != 0) {
        std::fprintf(stderr, "%s: convert could not make the photo-like picture\n", name.c_str());
        return 1;
      }
      // The desktop's user reads it for swaybg.
      fs::permissions(scratch.path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    HeadlessKWin desktop(layout);
    // Names no other process has: the kernel's command names are cut to 15 bytes.
    const std::string games = "qkb" + std::to_string(::getpid());
    Way kwin{"ScreenShot2",
             desktop.runnable_copy(qu4rn::testing::companion_binary(), "granted"),
             desktop.make_user_dir("work-kwin"),
             games + "k",
             {},
             {}};
    Way portal{"portal",
               desktop.runnable_copy(qu4rn::testing::companion_binary(), "ungranted"),
               desktop.make_user_dir("work-portal"),
               games + "p",
               {},
               {}};
    std::string entry =
        qu4rn::testing::read_file(qu4rn::testing::source_dir() / "data/qu4rn-companion.desktop.in");
    entry.replace(entry.find("@QU4RN_DESKTOP_EXEC@"), 20, kwin.program.string());
    desktop.install_desktop_file("qu4rn-companion.desktop", entry);
    desktop.start();
    // The portal saves into ~/Pictures first.
    desktop.set_pictures(true);
    for (Way* way : {&kwin, &portal}) {
      write_config(*way);
      way->running.emplace(way->game);
    }
    // A way that keeps failing sits out the blocks left.
    std::vector<bool> going = {true, true};
    for (int block = 0; block < blocks; ++block) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (going[i]) going[i] = run_block(desktop, i == 0 ? kwin : portal);
      }
    }
    for (const Way* way : {&kwin, &portal}) {
      const std::string failed =
          way->failed > 0 ? "  (" + std::to_string(way->failed) + " failed)" : "";
      std::printf("%s  press through %-11s (Home seen to PNG on disk, median of %zu): %8.1f ms%s\n",
                  name.c_str(), way->label.c_str(), way->press_ms.size(),
                  way->press_ms.empty() ? 0.0 : bench::median(way->press_ms), failed.c_str());
    }

    // KWin's own CaptureScreen by a plain client writing a PNG, and spectacle, whole processes.
    const fs::path out = desktop.make_user_dir("tools");
    std::printf("%s  KWin's CaptureScreen, a plain client writing a PNG (median of %d): %8.1f ms\n",
                name.c_str(), kToolRounds,
                tool_ms(desktop, {desktop.reference_tool().string(), HeadlessKWin::output_name(0),
                                  (out / "kwin.png").string()}));
    std::printf(
        "%s  spectacle -b -n -f, the whole program (median of %d):         %8.1f ms\n",
        name.c_str(), kToolRounds,
        tool_ms(desktop, {"spectacle", "-b", "-n", "-f", "-o", (out / "spectacle.png").string()},
                {{"QT_QPA_PLATFORM", "wayland"}}));
    if (kwin.press_ms.empty() || portal.press_ms.empty()) {
      std::printf(
          "goal: a KDE press through ScreenShot2 at most 0.6x one through the portal: "
          "not measured, a way saved nothing\n");
      return 1;
    }
    const double ratio = bench::median(kwin.press_ms) / bench::median(portal.press_ms);
    std::printf(
        "goal: a KDE press through ScreenShot2 at most 0.6x one through the portal: %s "
        "(%.2fx)\n",
        ratio <= 0.6 ? "met" : "NOT met", ratio);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.what());
    return 1;
  }
}
