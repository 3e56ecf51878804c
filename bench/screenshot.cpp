// bench_screenshot: a press (capture, then encode + write) of a whole photo-like screen, beside
// scrot and maim on the same private Xvfb in the same run, at 1920x1080 and 3840x2160, in wall
// time and CPU time; exiftool's tagging time; then, desktop by desktop, the real companion's press
// beside the desktop's own tool (screenshot_wayland.cpp). A game's frame pacing during presses:
// bench_press.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/x11/capture_x11.hpp"
#include "photo_like.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"
#include "screenshot/tagging.hpp"
#include "screenshot_wayland.hpp"
#include "timing.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace {

using bench::Cost;
using bench::cost_of;
using bench::median;
using bench::time_ms;
using qu4rn::testing::run_checked;
using qu4rn::testing::Xvfb;

double median_ms(int rounds, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(time_ms(once));
  return median(times);
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

struct Figures {
  double ours_ms;
  double ours_cpu_ms;
  double scrot_ms;
  double maim_ms;
};

double median_of(const std::vector<Cost>& costs, double Cost::*field) {
  std::vector<double> values;
  for (const Cost& cost : costs) values.push_back(cost.*field);
  return median(values);
}

Figures run_size(std::uint32_t width, std::uint32_t height, int rounds, int tool_rounds,
                 const std::filesystem::path& dir, bool extras) {
  Xvfb xvfb(Xvfb::Options{
      .width = width, .height = height, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  qu4rn::testing::paint_root(xvfb.display(), bench::photo_like(width, height));
  const std::string name = std::to_string(width) + "x" + std::to_string(height);

  auto capture = qu4rn::open_x11_capture(xvfb.display().c_str());
  const std::vector<qu4rn::Monitor> monitors = capture->list_monitors();
  const qu4rn::testing::EnvPairs env = {xvfb.env()};
  const std::string scrot_file = (dir / ("scrot-" + name + ".png")).string();
  const std::string maim_file = (dir / ("maim-" + name + ".png")).string();
  const auto ours_file = dir / ("ours-" + name + ".png");

  // What a press does, tagging aside: every monitor captured, then each file created, encoded
  // and written (in the companion, by the save worker).
  auto ours_once = [&] {
    std::vector<qu4rn::MonitorCapture> captures = capture->capture_all(monitors);
    return bench::write_screenshot(dir, "ours-" + name, captures.at(0).image);
  };
  // The rounds of the three take turns, so that other load on the machine meets them alike.
  std::vector<Cost> ours_costs, scrot_costs, maim_costs;
  for (int round = 0; round < tool_rounds; ++round) {
    for (int i = 0; i < rounds / tool_rounds; ++i) {
      std::string written;
      ours_costs.push_back(cost_of(RUSAGE_SELF, [&] { written = ours_once(); }));
      // Outside the clock: dropping the previous round's file frees its pages.
      std::filesystem::rename(written, ours_file);
    }
    scrot_costs.push_back(cost_of(RUSAGE_CHILDREN, [&] {
      run_checked({"scrot", "-o", scrot_file}, env);
    }));
    maim_costs.push_back(cost_of(RUSAGE_CHILDREN, [&] { run_checked({"maim", maim_file}, env); }));
  }
  const Figures figures{median_of(ours_costs, &Cost::wall_ms), median_of(ours_costs, &Cost::cpu_ms),
                        median_of(scrot_costs, &Cost::wall_ms),
                        median_of(maim_costs, &Cost::wall_ms)};
  const double capture_only = median_ms(rounds, [&] { capture->capture_all(monitors); });
  const double fresh = median_ms(rounds, [&] {
    auto once = qu4rn::open_x11_capture(xvfb.display().c_str());
    once->capture_all(monitors);
  });

  std::printf(
      "%s  per press, median   wall ms   CPU ms   (CPU: ours all threads of the process; "
      "tools the whole process; the X server's share in neither)\n",
      name.c_str());
  std::printf("%s  ours  (in-process, %2zu)  %8.1f %8.1f\n", name.c_str(), ours_costs.size(),
              figures.ours_ms, figures.ours_cpu_ms);
  std::printf("%s  scrot (process,    %2d)  %8.1f %8.1f   ours %.1fx faster, %.1fx less CPU\n",
              name.c_str(), tool_rounds, figures.scrot_ms, median_of(scrot_costs, &Cost::cpu_ms),
              figures.scrot_ms / figures.ours_ms,
              median_of(scrot_costs, &Cost::cpu_ms) / figures.ours_cpu_ms);
  std::printf("%s  maim  (process,    %2d)  %8.1f %8.1f   ours %.1fx faster, %.1fx less CPU\n",
              name.c_str(), tool_rounds, figures.maim_ms, median_of(maim_costs, &Cost::cpu_ms),
              figures.maim_ms / figures.ours_ms,
              median_of(maim_costs, &Cost::cpu_ms) / figures.ours_cpu_ms);
  std::printf(
      "%s  capture alone, kept SHM segment: %.2f ms; fresh connection and segment: %.2f ms\n",
      name.c_str(), capture_only, fresh);
  std::printf("%s  file sizes: ours %ju bytes, scrot %ju bytes, maim %ju bytes\n", name.c_str(),
              size_of(ours_file), size_of(scrot_file), size_of(maim_file));
  if (!extras) return figures;

  const std::string tags = std::string(QU4RN_SOURCE_DIR) + "/data/QuarnTags.cfg";
  const qu4rn::GamesConfig game{"Bench Game", "4711", "bench.exe", "C:\\Flight.exe"};
  const auto tagged = dir / "tagged.png";
  // Each round on a fresh copy of the untagged file.
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    std::filesystem::copy_file(ours_file, tagged,
                               std::filesystem::copy_options::overwrite_existing);
    times.push_back(time_ms([&] {
      run_checked(
          qu4rn::exiftool_arguments(tagged.string(), tags, game, 1700000000, qu4rn::new_guid()));
    }));
  }
  std::printf("%s  exiftool tagging our file with the shipped tag file (median of 3): %.0f ms\n",
              name.c_str(), median(times));

  return figures;
}
constexpr std::string_view kDesktopsArgument = "--desktops-in-a-pid-namespace";

// The desktops' rounds run the real companion, which ends every "Flight.exe" it sees with pkill
// when its game ends: they run in a PID namespace of their own (as root), in which it sees only
// the bench's processes.
void run_desktops_apart(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  qu4rn::testing::ProcessLaunch launch;
  launch.argv = {"unshare",      "--pid", "--fork",      "--mount-proc",
                 "--kill-child", "--",    self.string(), std::string(kDesktopsArgument),
                 dir.string()};
  std::fflush(stdout);
  const int status = qu4rn::testing::wait_status(qu4rn::testing::start_process(launch));
  if (status != 0) {
    std::printf(
        "desktops: not measured (status %d); they need a PID namespace of their own, "
        "as root\n",
        status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kDesktopsArgument) {
    bench::run_desktop_benches(argv[2]);
    return 0;
  }
  char pattern[] = "/tmp/qu4rn-bench-screenshot-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    const Figures hd = run_size(1920, 1080, 35, 7, dir, false);
    const Figures uhd = run_size(3840, 2160, 25, 5, dir, true);
    const bool met = hd.scrot_ms / hd.ours_ms >= 10 && uhd.scrot_ms / uhd.ours_ms >= 10;
    std::printf(
        "goal: press to written file at least 10x faster than scrot at both sizes: %s "
        "(%.1fx, %.1fx)\n",
        met ? "met" : "NOT met", hd.scrot_ms / hd.ours_ms, uhd.scrot_ms / uhd.ours_ms);
    std::printf("goal: at most 80 ms of CPU per 4K press: %s (%.0f ms)\n",
                uhd.ours_cpu_ms <= 80 ? "met" : "NOT met", uhd.ours_cpu_ms);
    run_desktops_apart(dir);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_screenshot: %s\n", error.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
