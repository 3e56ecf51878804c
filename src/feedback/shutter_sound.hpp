// ShutterSound: the sound theme's "screen-capture" event, played through the desktop's sound
// server.
#pragma once

#include <memory>

struct ca_context;

namespace qu4rn {

inline constexpr const char* kShutterEvent = "screen-capture";

// libcanberra on its PulseAudio driver, which PipeWire's PulseAudio server answers too. Used by
// one thread at a time.
class ShutterSound {
 public:
  // Starts the sound and returns without waiting for its end. False when nothing could be
  // played: no sound server, no theme file, no device. The server's connection is opened at
  // the first sound and kept; once lost, the next sound opens a fresh one.
  bool play() noexcept;

 private:
  struct Destroy {
    void operator()(ca_context* context) const noexcept;
  };
  std::unique_ptr<ca_context, Destroy> context_;
};

}  // namespace qu4rn
