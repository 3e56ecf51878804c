// The choice of capture backend for this session, made in this one place.
#include "capture/capture.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/wayland/capture_wayland.hpp"
#include "capture/wayland/portal_permission.hpp"
#include "capture/x11/capture_x11.hpp"
#include "core/failure.hpp"

namespace qu4rn {
namespace {

constexpr std::string_view kPermissionNeeded = "Screenshots need a one-time permission";

// Monitors always come from the X server's RandR list, Xwayland's too. On a Wayland session
// the pixels come from the compositor, since Xwayland will not read the screen.
class FallbackCapture final : public CaptureFacility {
 public:
  FallbackCapture(std::unique_ptr<CaptureFacility> x11, bool wayland_session)
      : x11_(std::move(x11)) {
    if (wayland_session) wayland_.emplace(open_wayland_capture());
  }

  std::vector<Monitor> list_monitors() override {
    layout_ = x11_->list_monitors();
    return layout_;
  }

  void capture(const Monitor& monitor, RgbaImage& image) override {
    if (!wayland_) {
      try {
        x11_->capture(monitor, image);
        return;
      } catch (const ScreenReadRefused&) {
        // A Wayland session whose WAYLAND_DISPLAY did not reach us: from now on the compositor.
        wayland_.emplace(open_wayland_capture());
      }
    }
    capture_from_compositor(monitor, image);
  }

  std::vector<MonitorCapture> capture_all(const std::vector<Monitor>& monitors) override {
    if (!wayland_) {
      try {
        return x11_->capture_all(monitors);
      } catch (const ScreenReadRefused&) {
        wayland_.emplace(open_wayland_capture());
      }
    }
    std::vector<RgbaImage> images(monitors.size());
    if (layout_.empty()) layout_ = monitors;
    wayland_->capture_all(monitors, layout_, images);
    std::vector<MonitorCapture> captures(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) captures[i].image = std::move(images[i]);
    return captures;
  }

 private:
  void capture_from_compositor(const Monitor& monitor, RgbaImage& image) {
    // The whole layout, for the services that picture the whole desktop.
    if (layout_.empty()) layout_.push_back(monitor);
    wayland_->capture(monitor, layout_, image);
  }

  std::unique_ptr<CaptureFacility> x11_;
  std::optional<WaylandCapture> wayland_;
  std::vector<Monitor> layout_;
};

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace

std::unique_ptr<CaptureFacility> open_capture_facility() {
  return std::make_unique<FallbackCapture>(open_x11_capture(), is_wayland_session());
}

void report_missing_screenshot_permission() noexcept {
  // Short: a session without a bus or a store must not hold up the start.
  if (screenshot_permission_missing(std::chrono::seconds(1))) {
    report(kPermissionNeeded, kGrantScreenshotPermission);
  }
}

}  // namespace qu4rn
