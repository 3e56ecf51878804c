// KWin's own screenshot service, org.kde.KWin.ScreenShot2: each monitor's output as KWin draws
// it, at its native resolution and without the pointer, read from a pipe.
#pragma once

#include <string>

#include "capture/image.hpp"

namespace qu4rn {

class KWinScreenshotCapturer : public CaptureWay {
 public:
  // display: the Wayland socket whose outputs name KWin's screens; empty for the session's
  // ($WAYLAND_DISPLAY, else wayland-0).
  explicit KWinScreenshotCapturer(std::string display = {});

  std::string_view name() const override { return "KWin"; }
  // KWin serves only programs that an installed desktop file grants the interface, and it lives
  // on the session bus.
  std::optional<std::string> unavailable() const override;
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;
  // One CaptureScreen per monitor, all asked before any answer is read, so that KWin takes them
  // from one frame where it can.
  void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                   std::span<RgbaImage> images) override;

 private:
  std::string display_;
};

}  // namespace qu4rn
