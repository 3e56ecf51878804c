// The wlroots screencopy path: a monitor's pixels straight from the compositor, in shared memory.
#pragma once

#include <string>

#include "screenshot/capture_wayland.hpp"

namespace qu4rn {

class ScreencopyCapturer : public WaylandCapturer {
 public:
  // display: a socket name or path; empty for the session's ($WAYLAND_DISPLAY, else wayland-0).
  explicit ScreencopyCapturer(std::string display = {}) : display_(std::move(display)) {}

  std::string_view name() const override { return "screencopy"; }
  // Copies the output whose logical rectangle (xdg-output) is monitor's. The connection lasts
  // for one capture, so outputs that come and go between key presses need no tracking.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;

 private:
  std::string display_;
};

}  // namespace qu4rn
