// What every capture backend hands on: monitors, the facility interface and its error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rgba_image.hpp"

namespace qu4rn {

struct Monitor {
  std::string name;  // the RandR output name, for example "DP-1" or "XWAYLAND0"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Monitor&) const = default;
};

// A capture step that failed; what() is the description shown after the pass's fixed words.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // The session's monitors in the server's order; may be empty. Throws CaptureError.
  virtual std::vector<Monitor> list_monitors() = 0;
  // The current contents of one listed monitor, into image (its buffer is reused).
  // Throws CaptureError.
  virtual void capture(const Monitor& monitor, RgbaImage& image) = 0;
};

}  // namespace qu4rn
