// The X11 backend of the capture facility: RandR monitors, MIT-SHM captures, GetImage fallback.
#pragma once

#include <memory>

#include "screenshot/capture.hpp"

namespace qu4rn {

// Connects to display_name, or to the default display when it is null. Throws CaptureError.
std::unique_ptr<CaptureFacility> open_x11_capture(const char* display_name = nullptr);

}  // namespace qu4rn
