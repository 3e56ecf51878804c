// The game-detection loop: scan, publish the game, start or stop the dummy window, sleep.
#include "detection/systemchecker.hpp"

#include <chrono>
#include <thread>

#include "detection/dummy_window.hpp"

namespace qu4rn {

SystemChecker::SystemChecker(const MainConfig& config, ActiveGameSlot& slot,
                             std::filesystem::path proc_root)
    : config_(config), slot_(slot), table_(std::move(proc_root), GameMatcher(config.games)) {}

void SystemChecker::scan() {
  // Before the refresh, so that a child seen gone here ended before this scan looked.
  reaper_.reap();
  table_.refresh();
  if (const std::optional<std::size_t> index = table_.running_game()) {
    const GamesConfig& game = config_.games[*index];
    // The game is in the slot before its dummy window starts, so a screenshot taken meanwhile
    // already carries it.
    slot_.replace(game);
    if (!game_active_) dummy_child_ = deploy_dummy_window(config_.companion, game, reaper_);
    game_active_ = true;
  } else {
    if (game_active_) {
      kill_dummy_window(dummy_child_, reaper_);
      dummy_child_.reset();
    }
    slot_.replace(std::nullopt);
    game_active_ = false;
  }
}

void systemchecker_loop(const MainConfig& config, ActiveGameSlot& slot) {
  SystemChecker checker(config, slot);
  for (;;) {
    checker.scan();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace qu4rn
