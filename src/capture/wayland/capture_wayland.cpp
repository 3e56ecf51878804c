// The order in which a Wayland session's capture paths are tried, and the memory of the last one
// that worked.
#include "capture/wayland/capture_wayland.hpp"

#include <optional>
#include <utility>

#include "capture/wayland/gnome_screenshot.hpp"
#include "capture/wayland/kwin_screenshot.hpp"
#include "capture/wayland/portal_screenshot.hpp"
#include "capture/wayland/screencopy.hpp"

namespace qu4rn {

// Runs one capture through a list of interchangeable paths until one of them returns without
// throwing CaptureError. Both public captures wrap their work in a lambda for try_paths, which
// alone chooses the path and updates preferred_ and used_. Those are plain members without a lock,
// so captures on one object must not overlap.
WaylandCapture::WaylandCapture(std::vector<std::unique_ptr<CaptureWay>> paths)
    : paths_(std::move(paths)) {
  if (paths_.empty()) throw CaptureError("no Wayland capture path");
}

void WaylandCapture::capture(const Monitor& monitor, std::span<const Monitor> layout,
                             RgbaImage& image) {
  try_paths([&](CaptureWay& path) { path.capture(monitor, layout, image); });
}

void WaylandCapture::capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                                 std::span<RgbaImage> images) {
  try_paths([&](CaptureWay& path) { path.capture_all(monitors, layout, images); });
}

// With four paths and preferred_ at 2 the order is 2, 0, 1, 3: step 0 takes the preferred path,
// and the later steps skip it. An exception other than CaptureError leaves at once.
void WaylandCapture::try_paths(const std::function<void(CaptureWay&)>& capture) {
  std::optional<CaptureError> last;
  // The preferred path first, then the others in their order.
  for (std::size_t step = 0; step <= paths_.size(); ++step) {
    const std::size_t index = step == 0 ? preferred_ : step - 1;
    if (step != 0 && index == preferred_) continue;
    try {
      capture(*paths_[index]);
      used_ = index;
      // Of four paths, index 1 stays preferred, while index 3 puts the preference back to 0.
      preferred_ = index + 1 < paths_.size() ? index : 0;
      return;
    } catch (const CaptureError& error) {
      // The copy keeps the message but not a derived type.
      last = error;
    }
  }
  // Holds a value here, since the constructor refuses an empty list and so at least one path has
  // failed.
  throw *last;
}

WaylandCapture open_wayland_capture() {
  std::vector<std::unique_ptr<CaptureWay>> paths;
  paths.push_back(std::make_unique<ScreencopyCapturer>());
  paths.push_back(std::make_unique<KWinScreenshotCapturer>());
  paths.push_back(std::make_unique<GnomeScreenshotCapturer>());
  paths.push_back(std::make_unique<PortalScreenshotCapturer>());
  return WaylandCapture(std::move(paths));
}

}  // namespace qu4rn
