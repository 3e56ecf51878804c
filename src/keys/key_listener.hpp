// The key-listener thread: passive observation of the X display's keyboard and pointer, through
// an X server that may come and go.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "keys/input_event.hpp"

namespace qu4rn {

inline constexpr std::string_view kDisplayLost = "Lost the X display";
// How long the listener waits before it tries the display again.
inline constexpr std::chrono::seconds kDisplayRetry{2};

// Called on the listener's thread for every recorded event, one at a time. What it throws ends
// the listener and is rethrown by run_key_listener.
using KeyEventHandler = std::function<void(InputEvent)>;

// Listens to the default X display until stop is requested. A setup that fails prints
// "Error : {kind}" on standard output, a connection that breaks is reported on standard error as
// kDisplayLost, each once per outage, and the display is tried again every kDisplayRetry; no X
// error ends the process. on_recording runs on this thread each time recording starts, before
// the first event: the display may be a new server, and connections to the old one are dead.
void run_key_listener(KeyEventHandler handler, std::stop_token stop,
                      std::function<void()> on_recording = {});

}  // namespace qu4rn
