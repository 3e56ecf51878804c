// GNOME Shell's screenshot service: the monitor's rectangle written to a file we then read.
#pragma once

#include "capture/image.hpp"

namespace qu4rn {

class GnomeScreenshotCapturer : public CaptureWay {
 public:
  std::string_view name() const override { return "GNOME Shell"; }
  // ScreenshotArea of monitor's rectangle into a private folder; the file is read and removed
  // with the folder. An answer naming a file elsewhere throws CaptureError.
  // GNOME 41 and later refuse ordinary callers ("AccessDenied"), which throws CaptureError.
  void capture(const Monitor& monitor, std::span<const Monitor> layout, RgbaImage& image) override;
};

}  // namespace qu4rn
