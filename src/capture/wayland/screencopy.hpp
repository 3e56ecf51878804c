// The wlroots screencopy path: a monitor's pixels straight from the compositor, in shared memory.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capture/image.hpp"

namespace qu4rn {

// Shared memory that frames are copied into, kept from one capture to the next.
struct ScreencopyMemory;

class ScreencopyCapturer : public CaptureWay {
 public:
  // display: a socket name or path; empty for the session's ($WAYLAND_DISPLAY, else wayland-0).
  explicit ScreencopyCapturer(std::string display = {});
  ~ScreencopyCapturer() override;
  ScreencopyCapturer(const ScreencopyCapturer&) = delete;
  ScreencopyCapturer& operator=(const ScreencopyCapturer&) = delete;

  std::string_view name() const override { return "screencopy"; }
  // Copies the output whose logical rectangle (xdg-output) covers most of monitor, and monitor
  // most of it: fractional scales round the two sizes apart. The connection lasts
  // for one capture, so outputs that come and go between key presses need no tracking; the
  // memory stays until rest(), since fresh pages cost a fault each on both sides.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;
  // One connection for all of them; every frame is asked for before any is waited for, so all
  // come from one round of the compositor's rendering. An output that cannot be copied or goes
  // away meanwhile fails its monitor alone (SomeMonitorsUnavailable).
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images) override;
  void rest() noexcept override;

 private:
  std::string display_;
  std::unique_ptr<ScreencopyMemory> memory_;
};

}  // namespace qu4rn
