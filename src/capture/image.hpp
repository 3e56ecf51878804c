// What every capture backend hands on: monitors, the facility interface and its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

// Some monitors of a capture_all could not be captured (an output went away during the capture,
// say): reasons()[i] says why monitor i has no image, and is empty for those captured, whose
// images hold their pixels.
class SomeMonitorsUnavailable : public CaptureError {
 public:
  explicit SomeMonitorsUnavailable(std::vector<std::string> reasons)
      : CaptureError(joined(reasons)), reasons_(std::move(reasons)) {}
  const std::vector<std::string>& reasons() const noexcept { return reasons_; }

 private:
  static std::string joined(const std::vector<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons) {
      if (reason.empty()) continue;
      text.append(text.empty() ? "" : ", ").append(reason);
    }
    return text;
  }
  std::vector<std::string> reasons_;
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
  // Every monitor of a press, captured at one moment before anything else is done with them.
  // A monitor that cannot be captured while others can gets its error; a CaptureError ends the
  // whole capture.
  virtual std::vector<MonitorCapture> capture_all(const std::vector<Monitor>& monitors) = 0;
  // No capture for a while: memory as large as a screen, kept for the next one, goes back.
  virtual void rest() noexcept {}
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
  // allows. Throws SomeMonitorsUnavailable when some monitors could not be captured (by
  // default: those whose capture threw MonitorUnavailable), any other CaptureError when the way
  // does not serve.
  virtual void capture_all(std::span<const Monitor> monitors, std::span<const Monitor> layout,
                           std::span<RgbaImage> images) {
    std::vector<std::string> reasons(monitors.size());
    bool missing = false;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      try {
        capture(monitors[i], layout, images[i]);
      } catch (const MonitorUnavailable& error) {
        reasons[i] = error.what();
        missing = true;
      }
    }
    if (missing) throw SomeMonitorsUnavailable(std::move(reasons));
  }
  // No capture for a while: memory as large as a screen, kept for the next one, goes back.
  virtual void rest() noexcept {}
};

}  // namespace qu4rn
