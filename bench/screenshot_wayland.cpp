// bench_screenshot's desktops: the real companion pressed on each desktop, from the key to the
// complete PNG on disk, beside the desktop's own tool. A desktop is a function in kDesktops.
#include "screenshot_wayland.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/wayland/screencopy.hpp"
#include "core/unique_fd.hpp"
#include "fake_game.hpp"
#include "headless_sway.hpp"
#include "timing.hpp"
#include "xvfb.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qu4rn::testing::Companion;

// What the companion prints for a press while no game runs. median_press_ms presses until this
// line appears, which shows that the key is being heard.
constexpr std::string_view kNoGame = "No active game. No screenshot was taken\n";
// Counted in the companion's output to tell when a press has ended. One line is expected for each
// press, however many files the press writes.
constexpr std::string_view kTaken = "Photo taken! Saved on shots\n";

// Files created in a folder, as inotify reports them: a screenshot appears when it is linked
// under its name, complete.
class NewFiles {
 public:
  // The folder must already exist, and files made before this point are not counted. IN_CREATE
  // reports a new hard link but not a rename, so replacing a file by renaming another over it adds
  // nothing to the count.
  explicit NewFiles(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("cannot watch " + folder.string());
    }
  }
  // Waits until count PNG files have appeared since the last call; false past timeout.
  bool wait(unsigned count, std::chrono::milliseconds timeout) {
    // One deadline covers the whole call, so unrelated events in the folder cannot extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_ < count) {
      // Rounded up, so that a remainder of 0.4 ms still polls for 1 ms instead of counting as
      // expired.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      alignas(inotify_event) char buffer[4096];
      const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
      // One read may return several events of different sizes, each a header followed by len bytes
      // of name. A failed read gives -1, skips this loop and goes back to poll.
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // exiftool's own temporary file ends otherwise.
        if (event->len > 0 && std::string_view(event->name).ends_with(".png")) ++seen_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // Only the files asked for are used up: with 3 seen and a count of 2, 1 stays for the next
    // call. After a timeout nothing is subtracted.
    seen_ -= count;
    return true;
  }

 private:
  qu4rn::UniqueFd fd_;
  // PNG files reported but not yet claimed by a successful wait.
  unsigned seen_ = 0;
};

// A line that says where the companion stands, for errors.
std::string state(const Companion& companion) {
  return "companion's output:\n" + companion.out() + companion.err();
}

// Returns nothing only when the picture is never drawn. Other failures throw and are reported by
// run_desktop_benches.
std::optional<DesktopFigures> sway_desktop(const fs::path& dir) {
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  // A photo-like picture, as in the X11 rounds.
  const auto background = dir / "sway-background.png";
  // The fixed seed keeps the picture the same from run to run, and the noise keeps the PNG from
  // compressing unrealistically well.
  qu4rn::testing::run_checked({"convert", "-seed", "4711", "-size", "1920x1080", "plasma:fractal",
                               "-attenuate", "0.4", "+noise", "Gaussian", "-depth", "8",
                               "PNG24:" + background.string()});
  qu4rn::testing::OutputSpec output;
  output.name = "HEADLESS-1";
  output.width = kWidth;
  output.height = kHeight;
  output.background = background;
  qu4rn::testing::HeadlessSway session({output});
  if (!session.wait_until_drawn()) {
    std::fprintf(stderr, "sway did not show the picture\n%s", session.logs().c_str());
    return std::nullopt;
  }

  PressSetup setup;
  setup.env = session.client_env();
  setup.wrapper = session.user().wrapper;
  setup.binary = session.runnable_copy(qu4rn::testing::companion_binary());
  setup.work = session.make_user_dir("bench");
  // Holds session by reference, so setup must not be used after session ends.
  setup.press = [&] { session.run({"xdotool", "key", "Home"}); };
  const fs::path grim_file = session.home() / "grim.png";
  const std::vector<std::string> grim = {"grim", "-o", output.name, grim_file.string()};

  DesktopFigures figures{
      .desktop = "sway " + std::to_string(kWidth) + "x" + std::to_string(kHeight),
      .way = "screencopy",
      .presses = 15,
      .tool = "grim -o",
      .tool_runs = 5};
  std::vector<double> grim_times;
  int press = 0;
  figures.press_ms = median_press_ms(setup, figures.presses, [&] {
    // 15 / 5 = 3, so grim runs after presses 3, 6, 9, 12 and 15. presses must be a multiple of
    // tool_runs for the table to state the true number of runs: 15 and 4 would still give 5. Fewer
    // presses than runs would make the divisor zero.
    if (++press % (figures.presses / figures.tool_runs) == 0) {
      grim_times.push_back(tool_ms(setup, grim));
    }
  });
  figures.tool_ms = median(grim_times);

  // The capture alone, in this process: what a press spends in the compositor.
  qu4rn::ScreencopyCapturer capture(session.wayland_display());
  const qu4rn::Monitor monitor{"XWAYLAND0", 0, 0, kWidth, kHeight};
  qu4rn::RgbaImage image;
  std::vector<double> capture_times;
  for (int i = 0; i < 15; ++i) {
    capture_times.push_back(time_ms([&] { capture.capture(monitor, {}, image); }));
  }
  // Printed at once, so it appears above the table, which waits for the last desktop.
  std::printf("%s: screencopy alone (connection, every frame, 8-bit RGBA), median of 15: %.1f ms\n",
              figures.desktop.c_str(), median(capture_times));
  return figures;
}

// One function per desktop; a desktop's helper adds its own here.
const std::vector<std::pair<const char*, DesktopBench>> kDesktops = {
    {"sway", sway_desktop},
};

}  // namespace

// Starts the companion without a game, proves that it hears the key, then starts the game and
// makes one unmeasured press before the timed ones. presses must be at least 1, since median
// indexes into its sorted list. Failures throw with the companion's output attached.
double median_press_ms(const PressSetup& setup, int presses, const std::function<void()>& between) {
  const fs::path tags = setup.work / "tags.cfg";
  // Copied into the desktop user's own folder, where config.json points to it. Overwriting lets
  // the same folder serve again.
  fs::copy_file(std::string(QU4RN_SOURCE_DIR) + "/data/QuarnTags.cfg", tags,
                fs::copy_options::overwrite_existing);
  // The same name goes into config.json as exe_name and to FakeGame below; if they differed, the
  // companion would not recognise its game.
  const std::string game_name = "qbench" + std::to_string(::getpid());
  qu4rn::testing::write_file(
      setup.work / "config.json",
      "{\"companion\": {\"qu4rn_wineprefix\": \"" + (setup.work / "prefix").string() +
          "\", \"qu4rn_Proton_wine64\": \"/bin/true\", \"exiftool_quarnconfig\": \"" +
          tags.string() +
          "\", \"screenshot_path\": \"shots\", \"photo_key\": \"Home\"}, \"games\": "
          "[{\"name\": \"Bench Game\", \"quarn_id\": \"1\", \"exe_name\": \"" +
          game_name + "\", \"path_to_dummy\": \"C:\\\\D.exe\"}]}");
  Companion::Options options;
  options.cwd = setup.work;
  options.binary = setup.binary;
  options.wrapper = setup.wrapper;
  options.set_env = setup.env;
  // Declared first, so that the companion ends before its game and never stops a dummy window.
  std::optional<qu4rn::testing::FakeGame> game;
  std::optional<Companion> companion(std::in_place, options);
  if (!companion->press_until_answered(setup.press, kNoGame)) {
    throw std::runtime_error("the companion does not listen; " + state(*companion));
  }
  // Started only now, because the check above relies on the answer given while no game runs.
  game.emplace(game_name);
  if (!companion->wait_for_out("Deploying dummie window for Bench Game\n", 20s)) {
    throw std::runtime_error("the companion does not see the game; " + state(*companion));
  }
  // The first press opens the connections and makes the folder: not measured.
  auto press_and_wait = [&](std::size_t taken) {
    setup.press();
    if (!qu4rn::testing::wait_until(
            [&] { return qu4rn::testing::occurrences(companion->out(), kTaken) == taken; }, 60s)) {
      throw std::runtime_error("a press did not end; " + state(*companion));
    }
  };
  press_and_wait(1);
  // Created after the first press has ended: the folder exists by then, and that press's file is
  // not mistaken for the first measured one.
  NewFiles files(setup.work / "shots");
  std::vector<double> times;
  for (int i = 0; i < presses; ++i) {
    // Taken before the press, so the time needed to send the key is part of the result.
    const auto start = std::chrono::steady_clock::now();
    setup.press();
    if (!files.wait(setup.monitors, 60s)) {
      throw std::runtime_error("no screenshot appeared; " + state(*companion));
    }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    // Tagging aside: the next press waits until this one is done.
    if (!qu4rn::testing::wait_until(
            [&] {
              // The unmeasured press left one line, so round i = 0 waits for 2 and round 14 for
              // 16.
              return qu4rn::testing::occurrences(companion->out(), kTaken) ==
                     static_cast<std::size_t>(i) + 2;
            },
            60s)) {
      throw std::runtime_error("a press did not end; " + state(*companion));
    }
    between();
  }
  return median(times);
}

double tool_ms(const PressSetup& setup, const std::vector<std::string>& argv) {
  // The wrapper comes first and runs the tool as its arguments, so its own start-up counts in the
  // measured time.
  std::vector<std::string> command = setup.wrapper;
  command.insert(command.end(), argv.begin(), argv.end());
  return time_ms([&] { qu4rn::testing::run_checked(command, setup.env); });
}

// Desktops run one after another, and one that throws or returns nothing just has no row. Rows are
// kept until the end so that messages from the benches do not break up the table.
void run_desktop_benches(const fs::path& dir) {
  std::vector<DesktopFigures> rows;
  for (const auto& [name, bench] : kDesktops) {
    try {
      if (auto figures = bench(dir)) rows.push_back(std::move(*figures));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", name, error.what());
    }
  }
  std::printf("%-24s %-12s %28s   %s\n", "desktop", "way", "key to PNG on disk (median)",
              "the desktop's own tool (median of whole runs)");
  for (const DesktopFigures& row : rows) {
    std::printf("%-24s %-12s %16.1f ms (of %2d)   ", row.desktop.c_str(), row.way.c_str(),
                row.press_ms, row.presses);
    if (row.tool.empty()) {
      std::printf("none\n");
    } else {
      // The ratio is the tool's time over ours: 300 ms against 100 ms prints 3.0x, and a value
      // below 1 means that the tool was quicker.
      std::printf("%s: %.1f ms (of %d), ours %.1fx faster\n", row.tool.c_str(), row.tool_ms,
                  row.tool_runs, row.tool_ms / row.press_ms);
    }
  }
}

}  // namespace bench
