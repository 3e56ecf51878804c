// The order of the ways of capturing, decided here and nowhere else, and the memory of the way
// that served last.
#include "capture/capture.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "capture/wayland/gnome_screenshot.hpp"
#include "capture/wayland/kwin_screenshot.hpp"
#include "capture/wayland/portal_permission.hpp"
#include "capture/wayland/portal_screenshot.hpp"
#include "capture/wayland/screencopy.hpp"
#include "capture/x11/capture_x11.hpp"
#include "capture/x11/gamescope_screenshot.hpp"
#include "core/failure.hpp"

namespace qu4rn {
namespace {

constexpr std::string_view kPermissionNeeded = "Screenshots need a one-time permission";

// The X server itself. Xwayland says at once that it will not read the screen (a read of one
// pixel), so trying it first costs a Wayland session almost nothing, and a WAYLAND_DISPLAY
// left over from an earlier login cannot turn off an X server that reads.
class X11Way final : public CaptureWay {
 public:
  explicit X11Way(CaptureFacility& x11) : x11_(x11) {}

  std::string_view name() const override { return "X server"; }

  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override {
    try {
      capture_all({&monitor, 1}, layout, {&image, 1});
    } catch (const SomeMonitorsUnavailable& error) {
      throw MonitorUnavailable(error.what());
    }
  }

  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor>,
                   std::span<RgbaImage> images) override {
    std::vector<MonitorCapture> captures =
        x11_.capture_all(std::vector<Monitor>(monitors.begin(), monitors.end()));
    std::vector<std::string> reasons(captures.size());
    bool missing = false;
    for (std::size_t i = 0; i < captures.size(); ++i) {
      images[i] = std::move(captures[i].image);
      reasons[i] = std::move(captures[i].error);
      missing = missing || !reasons[i].empty();
    }
    if (missing) throw SomeMonitorsUnavailable(std::move(reasons));
  }

 private:
  CaptureFacility& x11_;
};

// Monitors from the X server's RandR list, pixels through the ways in their order.
class SessionCapture final : public CaptureFacility {
 public:
  SessionCapture() : x11_(open_x11_capture()), ways_(session_ways(*x11_)) {}

  std::vector<Monitor> list_monitors() override { return x11_->list_monitors(); }

  std::vector<MonitorCapture> capture_all(const std::vector<Monitor>& monitors) override {
    return ways_.capture_all(monitors);
  }

  void rest() noexcept override { ways_.rest(); }

 private:
  static std::vector<std::unique_ptr<CaptureWay>> session_ways(CaptureFacility& x11) {
    std::vector<std::unique_ptr<CaptureWay>> ways;
    ways.push_back(std::make_unique<X11Way>(x11));
    ways.push_back(std::make_unique<ScreencopyCapturer>());
    ways.push_back(std::make_unique<KWinScreenshotCapturer>());
    ways.push_back(std::make_unique<GamescopeScreenshot>());
    ways.push_back(std::make_unique<GnomeScreenshotCapturer>());
    // The last resort: never remembered as the way that served.
    ways.push_back(std::make_unique<PortalScreenshotCapturer>());
    return ways;
  }

  std::unique_ptr<CaptureFacility> x11_;
  CaptureWays ways_;
};

}  // namespace

CaptureWays::CaptureWays(std::vector<std::unique_ptr<CaptureWay>> ways) : ways_(std::move(ways)) {
  if (ways_.empty()) throw CaptureError("no way of capturing the screen");
}

std::vector<MonitorCapture> CaptureWays::capture_all(std::span<const Monitor> monitors) {
  std::vector<MonitorCapture> captures(monitors.size());
  if (monitors.empty()) return captures;
  std::vector<RgbaImage> images(monitors.size());
  std::vector<std::string> reasons(monitors.size());
  std::string failures;
  // The way that served last, then the others in their order.
  for (std::size_t step = 0; step <= ways_.size(); ++step) {
    const std::size_t index = step == 0 ? first_ : step - 1;
    if (step != 0 && index == first_) continue;
    CaptureWay& way = *ways_[index];
    std::string failure;
    if (std::optional<std::string> missing = way.unavailable()) {
      failure = std::move(*missing);
    } else {
      try {
        way.capture_all(monitors, monitors, images);
        reasons.assign(monitors.size(), {});
      } catch (const SomeMonitorsUnavailable& partial) {
        reasons = partial.reasons();
        reasons.resize(monitors.size());
        // Not one monitor: the way did not serve this desktop after all.
        if (std::none_of(reasons.begin(), reasons.end(),
                         [](const std::string& reason) { return reason.empty(); })) {
          failure = partial.what();
        }
      } catch (const CaptureError& error) {
        failure = error.what();
      }
      if (failure.empty()) {
        first_ = index + 1 < ways_.size() ? index : 0;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
          captures[i].image = std::move(images[i]);
          captures[i].error = std::move(reasons[i]);
        }
        return captures;
      }
    }
    failures.append(failures.empty() ? "" : "; ").append(way.name()).append(": ").append(failure);
  }
  throw CaptureError(failures);
}

void CaptureWays::rest() noexcept {
  for (const auto& way : ways_) way->rest();
}

std::unique_ptr<CaptureFacility> open_capture_facility() {
  return std::make_unique<SessionCapture>();
}

void report_missing_screenshot_permission() noexcept {
  // Short: a session without a bus or a store must not hold up the start.
  if (screenshot_permission_missing(std::chrono::seconds(1))) {
    report(kPermissionNeeded, kGrantScreenshotPermission);
  }
}

}  // namespace qu4rn
