// What every capture backend hands on: monitors, the facility interface and its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// One monitor cannot be captured (it lies off the screen, say) while the others can.
class MonitorUnavailable : public CaptureError {
 public:
  using CaptureError::CaptureError;
};

// What capture_all gives for one monitor: its image, or why there is none.
struct MonitorCapture {
  RgbaImage image;
  std::string error;  // empty when image holds the capture
};

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // The session's monitors in the server's order; may be empty. Throws CaptureError.
  virtual std::vector<Monitor> list_monitors() = 0;
  // The current contents of one listed monitor, into image (its buffer is reused).
  // Throws CaptureError.
  virtual void capture(const Monitor& monitor, RgbaImage& image) = 0;
  // Every monitor of a press, captured back to back before anything else is done with them,
  // so that all show the same moment. A monitor that throws MonitorUnavailable gets its error;
  // any other CaptureError ends the whole capture.
  virtual std::vector<MonitorCapture> capture_all(const std::vector<Monitor>& monitors) {
    std::vector<MonitorCapture> captures(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      try {
        capture(monitors[i], captures[i].image);
      } catch (const MonitorUnavailable& error) {
        captures[i].error = error.what();
      }
    }
    return captures;
  }
};

// One way of getting monitors' pixels: the X server, a compositor's protocol, a desktop service.
class CaptureWay {
 public:
  virtual ~CaptureWay() = default;
  // What the way is called in reports, for example "screencopy".
  virtual std::string_view name() const = 0;
  // Why this session plainly lacks the way, found without a round trip (no socket, no bus, no
  // desktop file); nothing when it is worth trying.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
  // The current pixels of monitor, an X/RandR logical rectangle. layout is every monitor of the
  // session, for services that give one image of the whole desktop.
  // Throws CaptureError naming what is missing or refused.
  virtual void capture(const Monitor& monitor, std::span<const Monitor> layout,
                       RgbaImage& image) = 0;
  // Every monitor of a press into images (one per monitor), as close to one moment as the way
  // allows. Throws CaptureError.
  virtual void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                           std::span<RgbaImage> images) {
    for (std::size_t i = 0; i < monitors.size(); ++i) capture(monitors[i], layout, images[i]);
  }
};

}  // namespace qu4rn
