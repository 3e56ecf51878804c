// bench_screenshot's desktops: on each desktop, the time from a press of Home to the complete PNG
// on disk (tagging aside), beside the desktop's own screenshot tool in the same run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace bench {

// The real companion on a desktop, as that desktop's user sees it.
struct PressSetup {
  qu4rn::testing::EnvPairs env;      // the companion's environment on the desktop
  std::vector<std::string> wrapper;  // runs a command as the desktop's user
  std::filesystem::path binary;      // the companion, where that user may run it
  std::filesystem::path work;        // a folder of that user: config.json and the shots
  std::function<void()> press;       // one press of Home on the desktop's X server
  unsigned monitors = 1;             // files a press writes
};

// The median time of presses presses, from the key to the last file of the press complete on
// disk (a file appears under its name only once written), measured with the companion started
// in setup.work. between() runs after each press, once the press is done (for the tool's
// rounds, so that other load on the machine meets both alike).
double median_press_ms(const PressSetup& setup, int presses, const std::function<void()>& between);

// The wall time of one run of argv as the desktop's user, in milliseconds; throws when it fails.
double tool_ms(const PressSetup& setup, const std::vector<std::string>& argv);

// One row of the table: a desktop, the way that served, our press and its own tool.
struct DesktopFigures {
  std::string desktop;  // "sway 1920x1080"
  std::string way;      // "screencopy"
  double press_ms = 0;  // median, key to PNG on disk
  int presses = 0;
  std::string tool;    // "grim -o", empty where the desktop has none
  double tool_ms = 0;  // median of tool_runs whole runs
  int tool_runs = 0;
};

// A desktop's bench: starts the desktop in dir, measures, ends it. Nothing when the desktop
// cannot run here (its reason on standard error).
using DesktopBench = std::function<std::optional<DesktopFigures>(const std::filesystem::path& dir)>;

// Runs every desktop's bench in turn and prints the table. Runs the real companion, which ends
// "Flight.exe" processes with pkill: call it only inside a PID namespace of its own.
void run_desktop_benches(const std::filesystem::path& dir);

}  // namespace bench
