// systemchecker_loop: the game-detection thread's body.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>

#include "config/active_game_slot.hpp"
#include "config/config.hpp"
#include "core/child_process.hpp"
#include "detection/name_match.hpp"
#include "detection/process_table.hpp"
#include "detection/running_dummy.hpp"

namespace qu4rn {

// The detection thread's state from one scan to the next.
class SystemChecker {
 public:
  // Fills the process table of proc_root once.
  SystemChecker(const MainConfig& config, ActiveGameSlot& slot,
                std::filesystem::path proc_root = "/proc");

  // One scan: collect ended children, refresh the table, find the running game, publish it in the
  // slot and start or stop the dummy window when a game appears or no game is left. A dummy
  // window of the prefix left running by an earlier run is kept instead of starting another.
  void scan();

  // The companion is ending: the dummy window ends as it does when no game is left.
  void stop();

  bool game_active() const noexcept { return game_active_; }

 private:
  void end_dummy_window();

  const MainConfig& config_;
  ActiveGameSlot& slot_;
  std::filesystem::path proc_root_;
  ProcessTable table_;
  ChildReaper reaper_;
  bool game_active_ = false;
  // The wine64 started for the active game; absent while idle or when its start failed.
  std::optional<pid_t> dummy_child_;
  // The dummy window of an earlier run, kept for the active game instead of starting one.
  std::optional<RunningDummy> kept_dummy_;
};

// Scans the running processes once a second and keeps the active game in slot, until stop is
// requested; then ends the dummy window, if one runs, and returns.
void systemchecker_loop(const MainConfig& config, ActiveGameSlot& slot, std::stop_token stop);

}  // namespace qu4rn
