// systemchecker_loop: the game-detection thread's body.
#pragma once

#include "config/config.hpp"
#include "main/active_game_slot.hpp"

namespace qu4rn {

// Scans the running processes once a second and keeps the active game in slot.
void systemchecker_loop(const MainConfig& config, ActiveGameSlot& slot);

}  // namespace qu4rn
