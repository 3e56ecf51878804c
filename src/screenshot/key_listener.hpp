// The key-listener thread: passive observation of the X display's input, Home takes a screenshot.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "main/active_game_slot.hpp"

namespace qu4rn {

// Listens until the display's record context ends; a setup failure prints "Error : {kind}".
void run_key_listener(std::shared_ptr<const MainConfig> config, std::shared_ptr<ActiveGameSlot> slot);

}  // namespace qu4rn
