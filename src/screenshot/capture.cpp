// The choice of capture backend for this session, made in this one place.
#include "screenshot/capture.hpp"

#include "screenshot/capture_x11.hpp"

namespace qu4rn {

std::unique_ptr<CaptureFacility> open_capture_facility() {
  // X11 serves Wayland sessions too, through their compatibility X server, until a Wayland
  // backend joins here.
  return open_x11_capture();
}

}  // namespace qu4rn
