// Monitor pixels on a Wayland session: the compositor's capture paths and the choice among them.
#pragma once

#include <cstddef>
#include <functional>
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
  // Every monitor of a press into images (one per monitor), as close to one moment as the path
  // allows. Throws CaptureError.
  virtual void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                           std::span<RgbaImage> images) {
    for (std::size_t i = 0; i < monitors.size(); ++i) capture(monitors[i], layout, images[i]);
  }
};

// Tries each path until one captures; the path that worked is tried first next time, unless it
// is the last one: that one (the portal: seconds per capture, and a cut of a whole-desktop
// picture) serves only while no other path works, so the others are asked again every time.
class WaylandCapture {
 public:
  explicit WaylandCapture(std::vector<std::unique_ptr<WaylandCapturer>> paths);

  // Throws the CaptureError of the last path tried when none works.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image);
  // All monitors through the one path that takes them all, chosen as for one monitor.
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images);

  // The path tried first: the one that worked last unless that was the last resort, else the
  // first one.
  const WaylandCapturer& preferred() const { return *paths_.at(preferred_); }
  // The path that gave the last capture (the first one before any has worked).
  const WaylandCapturer& last_used() const { return *paths_.at(used_); }

 private:
  void try_paths(const std::function<void(WaylandCapturer&)>& capture);

  std::vector<std::unique_ptr<WaylandCapturer>> paths_;
  std::size_t preferred_ = 0;
  std::size_t used_ = 0;
};

// Screencopy on the session's Wayland display, then GNOME Shell, then the desktop portal, both
// on the session bus.
WaylandCapture open_wayland_capture();

}  // namespace qu4rn
