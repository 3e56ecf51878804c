// Monitor pixels on a Wayland session: the compositor's capture paths and the choice among them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/image.hpp"

namespace qu4rn {

// One way of getting a monitor's pixels from the compositor.
class WaylandCapturer {
 public:
  virtual ~WaylandCapturer() = default;
  // What the path is called in reports, for example "screencopy".
  virtual std::string_view name() const = 0;
  // The current physical pixels of monitor, an X/RandR logical rectangle. layout is every
  // monitor of the session, for services that give one image of the whole desktop.
  // Throws CaptureError naming what is missing or refused.
  virtual void capture(const Monitor& monitor, std::span<const Monitor> layout,
                       RgbaImage& image) = 0;
};

// Tries each path until one captures; the path that worked is tried first next time.
class WaylandCapture {
 public:
  explicit WaylandCapture(std::vector<std::unique_ptr<WaylandCapturer>> paths);

  // Throws the CaptureError of the last path tried when none works.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image);

  // The path that worked last, or the first one before any has worked.
  const WaylandCapturer& preferred() const { return *paths_.at(preferred_); }

 private:
  std::vector<std::unique_ptr<WaylandCapturer>> paths_;
  std::size_t preferred_ = 0;
};

// Screencopy on the session's Wayland display, then GNOME Shell, then the desktop portal, both
// on the session bus.
WaylandCapture open_wayland_capture();

}  // namespace qu4rn
