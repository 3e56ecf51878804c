// The capture facility of this session, and the one order in which it tries the ways of capturing.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "capture/image.hpp"

namespace qu4rn {

// Ways of capturing, tried in their order until one serves. The way that served last is tried
// first at the next capture, unless it is the last one: that one (the portal: seconds per
// capture, and a cut of a whole-desktop picture) serves only while no other way works, so the
// others are asked again every time. A way that lacks what it needs (unavailable()) is passed
// over without being asked.
class CaptureWays {
 public:
  explicit CaptureWays(std::vector<std::unique_ptr<CaptureWay>> ways);

  // Every monitor through the first way that serves, the monitors being the whole layout. A way
  // that captures some of them serves: the others get their reasons. When none serves, throws a
  // CaptureError that names every way with its own reason, in the order they were tried.
  std::vector<MonitorCapture> capture_all(std::span<const Monitor> monitors);
  void rest() noexcept;

 private:
  std::vector<std::unique_ptr<CaptureWay>> ways_;
  std::size_t first_ = 0;
};

// The facility for this session: the monitors of the default X display's RandR list (Xwayland's
// too); their pixels from the X server, screencopy, GNOME Shell or the desktop portal, in that
// order. Throws CaptureError when the X display cannot be reached.
std::unique_ptr<CaptureFacility> open_capture_facility();

// On a session whose screenshots need the desktop portal's one-time permission and lack it, one
// line on standard error with the command that grants it. Takes a second at most.
void report_missing_screenshot_permission() noexcept;

}  // namespace qu4rn
