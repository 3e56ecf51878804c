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

// Tries each path until one captures; the path that worked is tried first next time, unless it
// is the last one: that one (the portal: seconds per capture, and a cut of a whole-desktop
// picture) serves only while no other path works, so the others are asked again every time.
class WaylandCapture {
 public:
  explicit WaylandCapture(std::vector<std::unique_ptr<CaptureWay>> paths);

  // Throws the CaptureError of the last path tried when none works.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image);
  // All monitors through the one path that takes them all, chosen as for one monitor.
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images);

  // The path tried first: the one that worked last unless that was the last resort, else the
  // first one.
  const CaptureWay& preferred() const { return *paths_.at(preferred_); }
  // The path that gave the last capture (the first one before any has worked).
  const CaptureWay& last_used() const { return *paths_.at(used_); }

 private:
  void try_paths(const std::function<void(CaptureWay&)>& capture);

  std::vector<std::unique_ptr<CaptureWay>> paths_;
  std::size_t preferred_ = 0;
  std::size_t used_ = 0;
};

// Screencopy on the session's Wayland display, then GNOME Shell, then the desktop portal, both
// on the session bus.
WaylandCapture open_wayland_capture();

}  // namespace qu4rn
