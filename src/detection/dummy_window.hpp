// The dummy window program: started under wine64 when a game starts, ended with pkill when none
// runs any more, and with SIGTERM to our own wine64 child, which pkill may miss.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "core/child_process.hpp"

namespace qu4rn {

inline constexpr std::string_view kLaunchFailed = "Failed to launch the dummie window";
inline constexpr std::string_view kDeploying = "Deploying dummie window for ";
inline constexpr std::string_view kKilling = "killing dummie window";
inline constexpr std::string_view kKeepingDummy = "Keeping the dummie window already running for ";

// Starts companion.qu4rn_Proton_wine64 with game.path_to_dummy as its one argument and WINEPREFIX
// set to companion.qu4rn_wineprefix in its environment, hands it to reaper and announces it.
// Returns its pid. A start that fails is reported on standard error and gives nothing.
std::optional<pid_t> deploy_dummy_window(const CompanionConfig& companion, const GamesConfig& game,
                                         ChildReaper& reaper);

// Runs `pkill -f Flight.exe`, hands it to reaper, sends SIGTERM to dummy_child if reaper still
// holds it unreaped, and announces the stop, also when pkill could not be started.
void kill_dummy_window(std::optional<pid_t> dummy_child, ChildReaper& reaper);

}  // namespace qu4rn
