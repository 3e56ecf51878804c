// bench_screenshot's Wayland part: screencopy + encode + write of a photo-like 1920x1080 output of
// a headless sway, beside grim writing a PNG of the same output, in the same run.
#include "screenshot_wayland.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture/wayland/screencopy.hpp"
#include "headless_sway.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"
#include "timing.hpp"
#include "xvfb.hpp"

using bench::median;
using bench::time_ms;

double run_wayland_screenshot_bench(const std::filesystem::path& dir, int rounds, int tool_rounds) {
  using qu4rn::testing::run_checked;
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  const std::string name = "wayland " + std::to_string(kWidth) + "x" + std::to_string(kHeight);

  // The same kind of picture as the X11 rounds, shown by swaybg.
  const auto background = dir / "wayland-background.png";
  run_checked({"convert", "-seed", "4711", "-size", "1920x1080", "plasma:fractal", "-attenuate",
               "0.4", "+noise", "Gaussian", "-depth", "8", "PNG24:" + background.string()});
  qu4rn::testing::OutputSpec output;
  output.name = "HEADLESS-1";
  output.width = kWidth;
  output.height = kHeight;
  output.background = background;
  qu4rn::testing::HeadlessSway session({output});
  if (!session.wait_until_drawn()) {
    std::fprintf(stderr, "%s: sway did not show the picture\n%s", name.c_str(),
                 session.logs().c_str());
    return 0;
  }

  qu4rn::ScreencopyCapturer capture(session.wayland_display());
  const qu4rn::Monitor monitor{"XWAYLAND0", 0, 0, kWidth, kHeight};
  qu4rn::RgbaImage image;
  const auto ours_file = dir / "ours-wayland.png";
  const std::string grim_file = (dir / "grim-wayland.png").string();
  const qu4rn::testing::EnvPairs env = {{"WAYLAND_DISPLAY", session.wayland_display()}};

  auto ours_once = [&] {
    capture.capture(monitor, {}, image);
    return bench::write_screenshot(dir, "ours-wayland", image);
  };
  // Rounds take turns, so that other load on the machine meets both alike.
  std::vector<double> ours_times, grim_times, capture_times;
  for (int round = 0; round < tool_rounds; ++round) {
    for (int i = 0; i < rounds / tool_rounds; ++i) {
      std::string written;
      ours_times.push_back(time_ms([&] { written = ours_once(); }));
      std::filesystem::rename(written, ours_file);
      capture_times.push_back(time_ms([&] { capture.capture(monitor, {}, image); }));
    }
    grim_times.push_back(time_ms([&] {
      run_checked({"grim", "-o", output.name, grim_file}, env);
    }));
  }
  const double ours = median(ours_times);
  const double grim = median(grim_times);
  std::printf("%s  ours (screencopy+encode+write, in-process, median of %d): %8.1f ms\n",
              name.c_str(), static_cast<int>(ours_times.size()), ours);
  std::printf(
      "%s  grim (whole process, writing a PNG, median of %d):       %8.1f ms  (ours %.1fx "
      "faster)\n",
      name.c_str(), tool_rounds, grim, grim / ours);
  std::printf("%s  screencopy alone (connection, shared-memory frame, RGBA): %.2f ms\n",
              name.c_str(), median(capture_times));
  std::error_code error;
  std::printf("%s  file sizes: ours %ju bytes, grim %ju bytes\n", name.c_str(),
              std::filesystem::file_size(ours_file, error),
              std::filesystem::file_size(grim_file, error));
  return grim / ours;
}
