// open_capture_facility: the capture backend for this desktop session.
#pragma once

#include <memory>

#include "capture/image.hpp"

namespace qu4rn {

// The facility for this session, connecting to the default X display. Throws CaptureError.
std::unique_ptr<CaptureFacility> open_capture_facility();

}  // namespace qu4rn
