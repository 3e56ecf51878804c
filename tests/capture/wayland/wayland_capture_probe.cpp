// Test helper: one capture through one Wayland path, run as the desktop's user, the image written
// as a PNG file.
//   wayland_capture_probe screencopy|gnome|portal|chain OUT.png NAME:WxH+X+Y [NAME:WxH+X+Y...]
// The first monitor is captured; all of them make the layout. Prints the path that worked.
// With PATH "screencopy-each", one capturer takes every monitor in turn into OUT.png.N.
// With PATH "facility" (no monitors given), the session's capture facility lists the monitors
// of $DISPLAY and captures them all at once, monitor N into OUT.png.N; it prints one line
// "NAME WxH+X+Y" per monitor.
// Exit status 2 with the CaptureError's text on standard error when the capture fails.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/wayland/capture_wayland.hpp"
#include "capture/wayland/gnome_screenshot.hpp"
#include "capture/wayland/portal_screenshot.hpp"
#include "capture/wayland/screencopy.hpp"
#include "headless_sway.hpp"

namespace {

qu4rn::Monitor parse_monitor(const std::string& text) {
  qu4rn::Monitor monitor;
  const auto colon = text.find(':');
  monitor.name = text.substr(0, colon);
  unsigned width = 0;
  unsigned height = 0;
  int x = 0;
  int y = 0;
  if (colon == std::string::npos ||
      std::sscanf(text.c_str() + colon + 1, "%ux%u%d%d", &width, &height, &x, &y) != 4) {
    throw std::invalid_argument("bad monitor " + text);
  }
  monitor.width = width;
  monitor.height = height;
  monitor.x = x;
  monitor.y = y;
  return monitor;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "facility") {
    try {
      auto facility = qu4rn::open_capture_facility();
      const std::vector<qu4rn::Monitor> monitors = facility->list_monitors();
      std::vector<qu4rn::MonitorCapture> captures = facility->capture_all(monitors);
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        const qu4rn::Monitor& monitor = monitors[i];
        std::cout << monitor.name << ' ' << monitor.width << 'x' << monitor.height << '+'
                  << monitor.x << '+' << monitor.y << '\n';
        if (!captures[i].error.empty()) throw qu4rn::CaptureError(captures[i].error);
        qu4rn::testing::save_png(std::string(argv[2]) + "." + std::to_string(i),
                                 {captures[i].image.width, captures[i].image.height,
                                  std::move(captures[i].image.pixels)});
      }
    } catch (const qu4rn::CaptureError& error) {
      std::cerr << error.what() << '\n';
      return 2;
    }
    return 0;
  }
  if (argc < 4) {
    std::cerr << "usage: wayland_capture_probe PATH OUT.png NAME:WxH+X+Y...\n";
    return 1;
  }
  const std::string path = argv[1];
  std::vector<qu4rn::Monitor> layout;
  for (int i = 3; i < argc; ++i) layout.push_back(parse_monitor(argv[i]));

  std::vector<std::unique_ptr<qu4rn::CaptureWay>> paths;
  if (path == "screencopy-each") {
    qu4rn::ScreencopyCapturer capturer;
    qu4rn::RgbaImage image;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      try {
        capturer.capture(layout[i], layout, image);
      } catch (const qu4rn::CaptureError& error) {
        std::cerr << error.what() << '\n';
        return 2;
      }
      qu4rn::testing::save_png(std::string(argv[2]) + "." + std::to_string(i),
                               {image.width, image.height, image.pixels});
    }
    return 0;
  }
  if (path == "screencopy") {
    paths.push_back(std::make_unique<qu4rn::ScreencopyCapturer>());
  } else if (path == "gnome") {
    paths.push_back(std::make_unique<qu4rn::GnomeScreenshotCapturer>());
  } else if (path == "portal") {
    paths.push_back(std::make_unique<qu4rn::PortalScreenshotCapturer>());
  }
  qu4rn::WaylandCapture capture =
      path == "chain" ? qu4rn::open_wayland_capture() : qu4rn::WaylandCapture(std::move(paths));
  qu4rn::RgbaImage image;
  try {
    capture.capture(layout.front(), layout, image);
  } catch (const qu4rn::CaptureError& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
  qu4rn::testing::save_png(argv[2], {image.width, image.height, std::move(image.pixels)});
  std::cout << capture.last_used().name() << '\n';
  return 0;
}
