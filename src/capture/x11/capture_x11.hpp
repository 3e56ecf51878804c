// The X11 backend of the capture facility: RandR monitors, MIT-SHM captures, GetImage fallback.
#pragma once

#include <memory>

#include "capture/image.hpp"

namespace qu4rn {

// Connects to display_name, or to the default display when it is null. Throws CaptureError,
// also when the server will not read the screen at all (Xwayland: the pixels are the
// compositor's). A monitor partly off the screen is cut to it; one wholly off it gets its error.
std::unique_ptr<CaptureFacility> open_x11_capture(const char* display_name = nullptr);

}  // namespace qu4rn
