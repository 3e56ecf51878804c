// The key-listener thread: passive observation of the X display's keyboard and pointer.
#pragma once

#include <functional>

#include "keys/input_event.hpp"

namespace qu4rn {

// Called on the listener's thread for every recorded event, one at a time. What it throws ends
// the listener and is rethrown by run_key_listener.
using KeyEventHandler = std::function<void(InputEvent)>;

// Listens until the display's record context ends; a setup failure prints "Error : {kind}".
void run_key_listener(KeyEventHandler handler);

}  // namespace qu4rn
