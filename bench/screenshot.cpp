// bench_screenshot: capture + encode + write of a whole photo-like screen, beside scrot and maim
// on the same private Xvfb in the same run, at 1920x1080 and 3840x2160; exiftool's tagging time;
// then the Wayland screencopy path beside grim on a headless sway (screenshot_wayland.cpp).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/x11/capture_x11.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"
#include "screenshot/tagging.hpp"
#include "screenshot_wayland.hpp"
#include "timing.hpp"
#include "x_paint.hpp"
#include "xvfb.hpp"

namespace {

using bench::median;
using bench::time_ms;
using qu4rn::testing::run_checked;
using qu4rn::testing::Xvfb;

double median_ms(int rounds, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(time_ms(once));
  return median(times);
}

// plasma:fractal with noise from ImageMagick, as raw RGB.
qu4rn::testing::RgbPicture photo_like(std::uint32_t width, std::uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string rgb =
      run_checked({"convert", "-seed", "4711", "-size", size, "plasma:fractal", "-attenuate", "0.4",
                   "+noise", "Gaussian", "-depth", "8", "rgb:-"});
  qu4rn::testing::RgbPicture picture{width, height,
                                     std::vector<std::uint32_t>(std::size_t{width} * height)};
  if (rgb.size() < picture.pixels.size() * 3) throw std::runtime_error("convert gave too little");
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    picture.pixels[i] = std::uint32_t{static_cast<std::uint8_t>(rgb[3 * i])} << 16 |
                        std::uint32_t{static_cast<std::uint8_t>(rgb[3 * i + 1])} << 8 |
                        static_cast<std::uint8_t>(rgb[3 * i + 2]);
  }
  return picture;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

struct Figures {
  double ours_ms;
  double scrot_ms;
  double maim_ms;
};

Figures run_size(std::uint32_t width, std::uint32_t height, int rounds, int tool_rounds,
                 const std::filesystem::path& dir, bool time_exiftool) {
  Xvfb xvfb(Xvfb::Options{
      .width = width, .height = height, .depth = 24, .disabled_extensions = {}, .extra_args = {}});
  qu4rn::testing::paint_root(xvfb.display(), photo_like(width, height));
  const std::string name = std::to_string(width) + "x" + std::to_string(height);

  auto capture = qu4rn::open_x11_capture(xvfb.display().c_str());
  const std::vector<qu4rn::Monitor> monitors = capture->list_monitors();
  const qu4rn::Monitor& screen = monitors.at(0);
  qu4rn::RgbaImage image;
  const qu4rn::testing::EnvPairs env = {xvfb.env()};
  const std::string scrot_file = (dir / ("scrot-" + name + ".png")).string();
  const std::string maim_file = (dir / ("maim-" + name + ".png")).string();
  const auto ours_file = dir / ("ours-" + name + ".png");

  // What one press does per monitor, tagging aside: capture, create the file, encode, write.
  auto ours_once = [&] {
    capture->capture(screen, image);
    return bench::write_screenshot(dir, "ours-" + name, image);
  };
  // The rounds of the three take turns, so that other load on the machine meets them alike.
  std::vector<double> ours_times, scrot_times, maim_times;
  for (int round = 0; round < tool_rounds; ++round) {
    for (int i = 0; i < rounds / tool_rounds; ++i) {
      std::string written;
      ours_times.push_back(time_ms([&] { written = ours_once(); }));
      // Outside the clock: dropping the previous round's file frees its pages.
      std::filesystem::rename(written, ours_file);
    }
    scrot_times.push_back(time_ms([&] { run_checked({"scrot", "-o", scrot_file}, env); }));
    maim_times.push_back(time_ms([&] { run_checked({"maim", maim_file}, env); }));
  }
  const double ours = median(ours_times);
  const double scrot = median(scrot_times);
  const double maim = median(maim_times);
  const double capture_only = median_ms(rounds, [&] { capture->capture(screen, image); });
  const double fresh = median_ms(rounds, [&] {
    auto once = qu4rn::open_x11_capture(xvfb.display().c_str());
    once->capture(screen, image);
  });

  std::printf("%s  ours (capture+encode+write, in-process, median of %d): %8.1f ms\n", name.c_str(),
              static_cast<int>(ours_times.size()), ours);
  std::printf(
      "%s  scrot (whole process, median of %d):                %8.1f ms  (ours %.1fx faster)\n",
      name.c_str(), tool_rounds, scrot, scrot / ours);
  std::printf(
      "%s  maim  (whole process, median of %d):                %8.1f ms  (ours %.1fx faster)\n",
      name.c_str(), tool_rounds, maim, maim / ours);
  std::printf(
      "%s  capture alone, kept SHM segment: %.2f ms; fresh connection and segment: %.2f ms\n",
      name.c_str(), capture_only, fresh);
  std::printf("%s  file sizes: ours %ju bytes, scrot %ju bytes, maim %ju bytes\n", name.c_str(),
              size_of(ours_file), size_of(scrot_file), size_of(maim_file));

  if (time_exiftool) {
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
  }
  return {ours, scrot, maim};
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qu4rn-bench-screenshot-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    const Figures hd = run_size(1920, 1080, 35, 7, dir, false);
    const Figures uhd = run_size(3840, 2160, 25, 5, dir, true);
    const bool met = hd.scrot_ms / hd.ours_ms >= 6 && uhd.scrot_ms / uhd.ours_ms >= 6;
    std::printf("goal: at least 6x faster than scrot at both sizes: %s (%.1fx, %.1fx)\n",
                met ? "met" : "NOT met", hd.scrot_ms / hd.ours_ms, uhd.scrot_ms / uhd.ours_ms);
    const double wayland = run_wayland_screenshot_bench(dir, 35, 7);
    std::printf("goal: screencopy at least 3x faster than grim writing a PNG: %s (%.1fx)\n",
                wayland >= 3 ? "met" : "NOT met", wayland);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_screenshot: %s\n", error.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
