// The X11 backend of the capture facility: RandR monitors, MIT-SHM captures, GetImage fallback.
#pragma once

#include <memory>

#include "capture/image.hpp"

namespace qu4rn {

// The X server would not read even one pixel at the screen's origin (BadMatch on the root
// window): Xwayland answers so, since the pixels are the compositor's.
class ScreenReadRefused : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// Connects to display_name, or to the default display when it is null. Throws CaptureError;
// a capture that the server refuses to read throws ScreenReadRefused. A monitor partly off the
// screen is cut to it; one wholly off it throws MonitorUnavailable (capture_all: its error).
std::unique_ptr<CaptureFacility> open_x11_capture(const char* display_name = nullptr);

}  // namespace qu4rn
