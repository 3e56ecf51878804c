// The choice of capture backend for this session, made in this one place.
#include "capture/capture.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "capture/wayland/capture_wayland.hpp"
#include "capture/x11/capture_x11.hpp"
#include "capture/x11/gamescope_screenshot.hpp"

namespace qu4rn {
namespace {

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
        if (capture_through_gamescope({&monitor, 1}, {&image, 1})) return;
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
        std::vector<RgbaImage> images(monitors.size());
        if (capture_through_gamescope(monitors, images)) return as_captures(std::move(images));
        wayland_.emplace(open_wayland_capture());
      }
    }
    std::vector<RgbaImage> images(monitors.size());
    if (layout_.empty()) layout_ = monitors;
    wayland_->capture_all(monitors, layout_, images);
    return as_captures(std::move(images));
  }

 private:
  static std::vector<MonitorCapture> as_captures(std::vector<RgbaImage> images) {
    std::vector<MonitorCapture> captures(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) captures[i].image = std::move(images[i]);
    return captures;
  }

  // gamescope's Xwayland, which offers no compositor protocol either: gamescope's own picture.
  bool capture_through_gamescope(std::span<const Monitor> monitors, std::span<RgbaImage> images) {
    if (gamescope_.unavailable()) return false;
    gamescope_.capture_all(monitors, layout_.empty() ? monitors : layout_, images);
    return true;
  }

  void capture_from_compositor(const Monitor& monitor, RgbaImage& image) {
    // The whole layout, for the services that picture the whole desktop.
    if (layout_.empty()) layout_.push_back(monitor);
    wayland_->capture(monitor, layout_, image);
  }

  std::unique_ptr<CaptureFacility> x11_;
  std::optional<WaylandCapture> wayland_;
  GamescopeScreenshot gamescope_;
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

}  // namespace qu4rn
