// Test helper: KWin's way alone, run as the desktop's user.
//   kwin_capture_probe unavailable
//     prints "available", or why this session lacks the way.
//   kwin_capture_probe capture OUT.png [NAME:WxH+X+Y...]
//     captures the given monitors (else every monitor of $DISPLAY's RandR list) at once,
//     monitor N into OUT.png.N. Exit status 2 with the CaptureError's text on standard error.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "capture/wayland/kwin_screenshot.hpp"
#include "capture/x11/capture_x11.hpp"
#include "png_file.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  qu4rn::KWinScreenshotCapturer kwin;
  if (args.size() == 1 && args[0] == "unavailable") {
    std::cout << kwin.unavailable().value_or("available") << '\n';
    return 0;
  }
  if (args.size() < 2 || args[0] != "capture") {
    std::cerr << "usage: kwin_capture_probe unavailable | capture OUT.png [NAME:WxH+X+Y...]\n";
    return 1;
  }
  try {
    std::vector<qu4rn::Monitor> monitors;
    for (std::size_t i = 2; i < args.size(); ++i) {
      qu4rn::Monitor monitor;
      char name[64] = {};
      if (std::sscanf(args[i].c_str(), "%63[^:]:%ux%u%d%d", name, &monitor.width, &monitor.height,
                      &monitor.x, &monitor.y) != 5) {
        std::cerr << "bad monitor " << args[i] << '\n';
        return 1;
      }
      monitor.name = name;
      monitors.push_back(monitor);
    }
    if (monitors.empty()) monitors = qu4rn::open_x11_capture()->list_monitors();
    std::vector<qu4rn::RgbaImage> images(monitors.size());
    kwin.capture_all(monitors, monitors, images);
    for (std::size_t i = 0; i < images.size(); ++i) {
      qu4rn::testing::save_png(args[1] + "." + std::to_string(i), images[i]);
    }
  } catch (const qu4rn::CaptureError& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
  return 0;
}
