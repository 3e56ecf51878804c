// Test helper: captures through one way of capturing, or through the session's facility, run as
// the desktop's user; images written as PNG files.
//   wayland_capture_probe screencopy|gnome|portal OUT.png NAME:WxH+X+Y [NAME:WxH+X+Y...]
//     The first monitor through that way alone; all of them make the layout. Prints the way's
//     name.
//   wayland_capture_probe screencopy-each OUT.png NAME:WxH+X+Y...
//     One screencopy capturer takes every monitor in turn, monitor N into OUT.png.N.
//   wayland_capture_probe screencopy-all OUT.png NAME:WxH+X+Y...
//     Every monitor at once through screencopy, monitor N into OUT.png.N.
//   wayland_capture_probe facility OUT.png
//     The session's facility lists the monitors of $DISPLAY and captures them all at once,
//     monitor N into OUT.png.N; prints one line "NAME WxH+X+Y" per monitor.
// A monitor that could not be captured while others were gives "NAME: reason" on standard
// error and exit status 3; a capture that fails as a whole gives its CaptureError's text on
// standard error and exit status 2.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/wayland/gnome_screenshot.hpp"
#include "capture/wayland/portal_screenshot.hpp"
#include "capture/wayland/screencopy.hpp"
#include "png_file.hpp"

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

void save(const std::string& path, const qu4rn::RgbaImage& image) {
  qu4rn::testing::save_png(path, {image.width, image.height, image.pixels});
}

// Writes each captured monitor to OUT.png.N and reports the others; the exit status.
int save_all(const std::vector<qu4rn::Monitor>& monitors,
             const std::vector<qu4rn::MonitorCapture>& captures, const std::string& out) {
  int status = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (!captures[i].error.empty()) {
      std::cerr << monitors[i].name << ": " << captures[i].error << '\n';
      status = 3;
      continue;
    }
    save(out + "." + std::to_string(i), captures[i].image);
  }
  return status;
}

std::unique_ptr<qu4rn::CaptureWay> way_named(const std::string& name) {
  if (name == "screencopy") return std::make_unique<qu4rn::ScreencopyCapturer>();
  if (name == "gnome") return std::make_unique<qu4rn::GnomeScreenshotCapturer>();
  if (name == "portal") return std::make_unique<qu4rn::PortalScreenshotCapturer>();
  throw std::invalid_argument("no way named " + name);
}

int run(const std::string& mode, const std::string& out, std::vector<qu4rn::Monitor> layout) {
  if (mode == "facility") {
    auto facility = qu4rn::open_capture_facility();
    const std::vector<qu4rn::Monitor> monitors = facility->list_monitors();
    const std::vector<qu4rn::MonitorCapture> captures = facility->capture_all(monitors);
    for (const qu4rn::Monitor& monitor : monitors) {
      std::cout << monitor.name << ' ' << monitor.width << 'x' << monitor.height << '+' << monitor.x
                << '+' << monitor.y << '\n';
    }
    return save_all(monitors, captures, out);
  }
  if (mode == "screencopy-each") {
    qu4rn::ScreencopyCapturer capturer;
    qu4rn::RgbaImage image;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      capturer.capture(layout[i], layout, image);
      save(out + "." + std::to_string(i), image);
    }
    return 0;
  }
  if (mode == "screencopy-all") {
    qu4rn::ScreencopyCapturer capturer;
    std::vector<qu4rn::RgbaImage> images(layout.size());
    std::vector<qu4rn::MonitorCapture> captures(layout.size());
    try {
      capturer.capture_all(layout, layout, images);
    } catch (const qu4rn::SomeMonitorsUnavailable& partial) {
      for (std::size_t i = 0; i < layout.size(); ++i) captures[i].error = partial.reasons()[i];
    }
    for (std::size_t i = 0; i < layout.size(); ++i) captures[i].image = std::move(images[i]);
    return save_all(layout, captures, out);
  }
  const auto way = way_named(mode);
  qu4rn::RgbaImage image;
  way->capture(layout.front(), layout, image);
  save(out, image);
  std::cout << way->name() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "facility" && argc < 4)) {
    std::cerr << "usage: wayland_capture_probe WAY OUT.png NAME:WxH+X+Y...\n";
    return 1;
  }
  std::vector<qu4rn::Monitor> layout;
  for (int i = 3; i < argc; ++i) layout.push_back(parse_monitor(argv[i]));
  try {
    return run(argv[1], argv[2], std::move(layout));
  } catch (const qu4rn::CaptureError& error) {
    std::cerr << error.what() << '\n';
    return 2;
  }
}
