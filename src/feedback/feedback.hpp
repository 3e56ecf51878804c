// Feedback a player notices during a full-screen game: the shutter sound of a capture and a
// desktop notification of a failed press, each given on a thread of its own so that neither
// holds up a press.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "feedback/background_queue.hpp"
#include "feedback/shutter_sound.hpp"

namespace qu4rn {

struct FeedbackSettings {
  bool shutter_sound = true;
  bool failure_notices = true;
};

// At most this many sounds, and as many notifications, wait for their thread; more are dropped.
inline constexpr std::size_t kFeedbackBacklog = 4;

class Feedback {
 public:
  // Starts a thread for each kind of feedback that is on, at the caller's priority.
  explicit Feedback(FeedbackSettings settings) noexcept;

  // Both return at once; the sound plays, or the notification goes out, a moment later, and
  // nothing is said when it cannot.
  void play_shutter() noexcept;
  void notify_failure(std::string_view reason) noexcept;

 private:
  // Used only on the sound's thread; declared first, so that it outlives that thread.
  ShutterSound sound_;
  std::optional<BackgroundQueue> sounds_;
  std::optional<BackgroundQueue> notices_;
};

// The feedback of one press: the shutter once its pictures are taken, and a notification of
// its first failure only.
class PressFeedback {
 public:
  explicit PressFeedback(Feedback& feedback) noexcept : feedback_(feedback) {}

  void pictures_taken() noexcept { feedback_.play_shutter(); }
  // reason is the text that follows the fixed words on standard error, or the whole line where
  // the words name the file; a later failure of the same press is only on standard error.
  void failed(std::string_view reason) noexcept {
    if (failed_) return;
    failed_ = true;
    feedback_.notify_failure(reason);
  }

 private:
  Feedback& feedback_;
  bool failed_ = false;
};

}  // namespace qu4rn
