// ScreenshotPress: a press of the screenshot key, from whichever trigger: every monitor captured
// at the press, then saved (encoded, written, tagged) in press order by a worker of low priority.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "capture/capture.hpp"
#include "config/active_game_slot.hpp"
#include "config/config.hpp"
#include "core/low_priority.hpp"
#include "feedback/feedback.hpp"
#include "screenshot/save_queue.hpp"
#include "screenshot/tagging.hpp"

namespace qu4rn {

inline constexpr std::string_view kGoingToTakeScreenshot = "Going to take a screenshot!";
inline constexpr std::string_view kNoActiveGame = "No active game. No screenshot was taken";
inline constexpr std::string_view kPhotoTaken = "Photo taken! Saved on ";
inline constexpr std::string_view kScreenshotFailed =
    "Unexpected error while taking the screenshot";

// How many bytes of captured pictures may wait for their save; a press beyond waits for room.
// Eight presses of an 8K screen, thirty-two of a 4K one.
inline constexpr std::size_t kQueuedPictureBytes = std::size_t{1} << 30;

// How long the presses pause before a save starts. A capture at normal priority can crowd a
// game's threads onto fewer CPUs, and the kernel spreads them again only where a CPU goes idle:
// work of the idle class does not make room for them.
inline constexpr std::chrono::milliseconds kSaveSettle{100};

// The capture facility, opened at the first press and kept, so that later presses find their
// connection and shared memory ready.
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
  // No press for a while: what only a capture needs goes back, the connection stays.
  void rest() noexcept {
    if (facility_) facility_->rest();
  }

 private:
  Opener open_;
  std::unique_ptr<CaptureFacility> facility_;
};

struct PressSettings {
  LazyCapture::Opener open_capture = open_capture_facility;
  std::size_t queued_picture_bytes = kQueuedPictureBytes;
  std::chrono::seconds exiftool_time_limit = kExiftoolTimeLimit;
  // Run once on the save worker before its first save.
  void (*lower_save_thread)() = lower_this_thread;
  std::chrono::milliseconds save_settle = kSaveSettle;
  // The encoding and exiftool in short turns with a rest after each (WorkSlices).
  bool save_in_slices = true;
};

class ScreenshotPress {
 public:
  // feedback gets the shutter of every press whose pictures are taken, at the press, and the
  // first failure of a press, in its turn.
  ScreenshotPress(const MainConfig& config, ActiveGameSlot& slot, Feedback& feedback,
                  PressSettings settings = {});
  ScreenshotPress(const ScreenshotPress&) = delete;
  ScreenshotPress& operator=(const ScreenshotPress&) = delete;
  // Every press made so far is saved before this returns.
  ~ScreenshotPress() = default;

  // One press, from any thread: lists the monitors, reads the clock, copies the active game and
  // captures every monitor at once, then queues the save and returns. Standard output shows each
  // press's "Going to take a screenshot!" and its outcome together, presses in order: at once
  // when nothing of earlier presses is left to tell, else in the press's turn. A failed press is
  // reported on standard error in the same way, and later presses go on. While the pictures of
  // earlier presses fill the queue's bound, a press waits for room before it reads the clock.
  void press();

  // The display came back, perhaps as a new server: the next press connects afresh.
  void reconnect() noexcept;

 private:
  struct Pending;
  void capture(Pending& pending);
  bool tell_unsaved(Pending& pending) const noexcept;
  void save(Pending& pending) const noexcept;
  void rest() noexcept;

  const MainConfig& config_;
  ActiveGameSlot& slot_;
  Feedback& feedback_;
  const PressSettings settings_;
  // One press at a time: the capture facility is one connection, and presses keep their order.
  std::mutex press_mutex_;
  LazyCapture capture_;
  // Last: the saves still queued are done while everything they use is there.
  SaveQueue saves_;
};

}  // namespace qu4rn
