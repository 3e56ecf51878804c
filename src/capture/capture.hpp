// open_capture_facility: the capture backend for this desktop session.
#pragma once

#include <memory>

#include "capture/image.hpp"

namespace qu4rn {

// The facility for this session, connecting to the default X display. Throws CaptureError.
std::unique_ptr<CaptureFacility> open_capture_facility();

// On a session whose screenshots need the desktop portal's one-time permission and lack it, one
// line on standard error with the command that grants it. Takes a second at most.
void report_missing_screenshot_permission() noexcept;

}  // namespace qu4rn
