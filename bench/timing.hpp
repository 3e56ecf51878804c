// Timing and the file-writing step shared by the parts of bench_screenshot.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "png/png_writer.hpp"
#include "screenshot/screenshot_file.hpp"

namespace bench {

inline double time_ms(const std::function<void()>& once) {
  const auto start = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// CPU time, user and system, of this process's threads (RUSAGE_SELF) or of its children that
// have been waited for (RUSAGE_CHILDREN), in milliseconds.
inline double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Cost {
  double wall_ms;
  double cpu_ms;
};

// Wall time and CPU time of once: this process's when who is RUSAGE_SELF, a program it runs and
// waits for when RUSAGE_CHILDREN.
inline Cost cost_of(int who, const std::function<void()>& once) {
  const double cpu_before = cpu_ms(who);
  const double wall = time_ms(once);
  return {wall, cpu_ms(who) - cpu_before};
}

// The p-th percentile (0..100) of values, nearest rank.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// What a press does per monitor after the capture, tagging aside: create the file, encode, write.
inline std::string write_screenshot(const std::filesystem::path& dir, const std::string& name,
                                    const qu4rn::RgbaImage& image) {
  qu4rn::ScreenshotFile file = qu4rn::ScreenshotFile::create("bench", dir.string(), name, 0);
  qu4rn::write_png(file.fd(), image);
  file.keep("bench");
  return file.path();
}

}  // namespace bench
