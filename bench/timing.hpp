// Timing and the file-writing step shared by the parts of bench_screenshot.
#pragma once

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

// What a press does per monitor after the capture, tagging aside: create the file, encode, write.
inline std::string write_screenshot(const std::filesystem::path& dir, const std::string& name,
                                    const qu4rn::RgbaImage& image) {
  qu4rn::ScreenshotFile file = qu4rn::ScreenshotFile::create("bench", dir.string(), name, 0);
  qu4rn::write_png(file.fd(), image);
  file.keep("bench");
  return file.path();
}

}  // namespace bench
