// The screen capture facility: the monitors of the desktop session and their current pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qu4rn {

struct Monitor {
  std::string name;  // the RandR output name, for example "DP-1" or "XWAYLAND0"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Monitor&) const = default;
};

// width * height pixels of 4 bytes, red, green, blue, alpha; rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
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

// The facility for this session, connecting to the default X display. Throws CaptureError.
std::unique_ptr<CaptureFacility> open_capture_facility();

}  // namespace qu4rn
