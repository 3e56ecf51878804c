// Feedback: the sound and the notification, each posted to its own thread.
#include "feedback/feedback.hpp"

#include <string>

#include "feedback/failure_notice.hpp"

namespace qu4rn {

Feedback::Feedback(FeedbackSettings settings) noexcept {
  if (settings.shutter_sound) sounds_.emplace(kFeedbackBacklog);
  if (settings.failure_notices) notices_.emplace(kFeedbackBacklog);
}

void Feedback::play_shutter() noexcept {
  if (sounds_) sounds_->post([this] { sound_.play(); });
}

void Feedback::notify_failure(std::string_view reason) noexcept {
  if (!notices_) return;
  try {
    notices_->post([text = std::string(reason)] { send_failure_notice(text); });
  } catch (...) {
    // Out of memory for the text: no notification, as when there is no server.
  }
}

}  // namespace qu4rn
