// callback: the key listener's handler; Home takes a screenshot of every monitor.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "capture/capture.hpp"
#include "config/active_game_slot.hpp"
#include "config/config.hpp"
#include "feedback/feedback.hpp"
#include "keys/input_event.hpp"

namespace qu4rn {

inline constexpr std::string_view kGoingToTakeScreenshot = "Going to take a screenshot!";
inline constexpr std::string_view kNoActiveGame = "No active game. No screenshot was taken";
inline constexpr std::string_view kPhotoTaken = "Photo taken! Saved on ";
inline constexpr std::string_view kScreenshotFailed =
    "Unexpected error while taking the screenshot";

// The capture facility, opened at the first screenshot and then kept with its shared memory.
class LazyCapture {
 public:
  using Opener = std::function<std::unique_ptr<CaptureFacility>()>;
  explicit LazyCapture(Opener open = open_capture_facility) : open_(std::move(open)) {}
  // Throws CaptureError when the facility cannot be opened.
  CaptureFacility& get() {
    if (!facility_) facility_ = open_();
    return *facility_;
  }
  // After a capture failure: the next screenshot starts from a fresh connection.
  void reset() noexcept { facility_.reset(); }

 private:
  Opener open_;
  std::unique_ptr<CaptureFacility> facility_;
};

// Handles one input event: a press of Home announces and takes a screenshot; every other event
// costs two comparisons. A failed screenshot is reported on standard error (and, through
// feedback, on the desktop) and listening goes on, as it does when standard output can no
// longer be written.
void callback(InputEvent event, const MainConfig& config, ActiveGameSlot& slot,
              LazyCapture& capture, Feedback& feedback);

// One screenshot pass: monitors, capture time, the active game, every monitor captured at once
// (then the shutter sound), then a tagged PNG per monitor.
void take_screenshot(const MainConfig& config, ActiveGameSlot& slot, LazyCapture& capture,
                     Feedback& feedback);

}  // namespace qu4rn
