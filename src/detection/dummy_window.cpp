// Starting and stopping the dummy window program; neither waits for its child.
#include "detection/dummy_window.hpp"

#include <csignal>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"

namespace qu4rn {
namespace {

// The words a failed start of pkill would carry; it is never reported.
constexpr std::string_view kPkillFailed = "Failed to run pkill";

}  // namespace

std::optional<pid_t> deploy_dummy_window(const CompanionConfig& companion, const GamesConfig& game,
                                         ChildReaper& reaper) {
  SpawnOptions options;
  options.set_env.emplace_back("WINEPREFIX", companion.qu4rn_wineprefix);
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(
        kLaunchFailed, {companion.qu4rn_Proton_wine64, game.path_to_dummy}, options));
  } catch (const Failure& failure) {
    // Detection goes on as if the dummy window had ended by itself.
    report(failure);
    return std::nullopt;
  }
  const pid_t pid = child->pid();
  reaper.adopt(std::move(*child));
  say(std::string(kDeploying).append(game.name));
  return pid;
}

void kill_dummy_window(std::optional<pid_t> dummy_child, ChildReaper& reaper) {
  try {
    reaper.adopt(ChildProcess::spawn(kPkillFailed, {"pkill", "-f", "Flight.exe"}));
  } catch (const Failure&) {
    // The stop is announced all the same.
  }
  // pkill matches case-sensitively while Windows paths are not: FLIGHT.EXE, or a dummy of
  // another name, would survive it. Our own child is safe to signal until it is reaped.
  if (dummy_child) reaper.signal(*dummy_child, SIGTERM);
  say(kKilling);
}

}  // namespace qu4rn
