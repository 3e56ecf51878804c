// ShutterSound over libcanberra.
#include "feedback/shutter_sound.hpp"

#include <canberra.h>

namespace qu4rn {
namespace {

constexpr const char* kEnd = nullptr;

}  // namespace

void ShutterSound::Destroy::operator()(ca_context* context) const noexcept {
  ca_context_destroy(context);
}

bool ShutterSound::play() noexcept {
  if (!context_) {
    ca_context* context = nullptr;
    if (ca_context_create(&context) != CA_SUCCESS) return false;
    context_.reset(context);
    // Only through the sound server: played straight to ALSA, it could take the device from a game.
    if (ca_context_set_driver(context, "pulse") != CA_SUCCESS ||
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "qu4rn-companion",
                                CA_PROP_APPLICATION_ID, "qu4rn-companion", kEnd) != CA_SUCCESS ||
        ca_context_open(context) != CA_SUCCESS) {
      context_.reset();
      return false;
    }
  }
  // Kept in the server's sample cache after the first time: later sounds start at once.
  const int result =
      ca_context_play(context_.get(), 0, CA_PROP_EVENT_ID, kShutterEvent, CA_PROP_EVENT_DESCRIPTION,
                      "Screenshot taken", CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", kEnd);
  if (result == CA_SUCCESS) return true;
  // No theme file says nothing about the server; any other fault may be a server gone.
  if (result != CA_ERROR_NOTFOUND) context_.reset();
  return false;
}

}  // namespace qu4rn
