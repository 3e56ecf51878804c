// The choice of capture backend for this session, made in this one place.
#include "capture/capture.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "capture/wayland/capture_wayland.hpp"
#include "capture/x11/capture_x11.hpp"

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
        // A Wayland session whose WAYLAND_DISPLAY did not reach us: from now on the compositor.
        wayland_.emplace(open_wayland_capture());
      }
    }
    // The whole layout, for the services that picture the whole desktop.
    if (layout_.empty()) layout_.push_back(monitor);
    wayland_->capture(monitor, layout_, image);
  }

 private:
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

}  // namespace qu4rn
