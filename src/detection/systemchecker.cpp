// The game-detection loop: scan, publish the game, start or stop the dummy window, sleep.
#include "detection/systemchecker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/console.hpp"
#include "detection/dummy_window.hpp"

namespace qu4rn {

SystemChecker::SystemChecker(const MainConfig& config, ActiveGameSlot& slot,
                             std::filesystem::path proc_root)
    : config_(config),
      slot_(slot),
      proc_root_(proc_root),
      table_(std::move(proc_root), GameMatcher(config.games)) {}

void SystemChecker::scan() {
  // Before the refresh, so that a child seen gone here ended before this scan looked.
  reaper_.reap();
  table_.refresh();
  if (const std::optional<std::size_t> index = table_.running_game()) {
    const GamesConfig& game = config_.games[*index];
    // The game is in the slot before its dummy window starts, so a screenshot taken meanwhile
    // already carries it.
    slot_.replace(game);
    if (!game_active_) {
      kept_dummy_ = find_running_dummy(proc_root_, table_, config_);
      if (kept_dummy_) {
        say(std::string(kKeepingDummy)
                .append(game.name)
                .append(" (pid ")
                .append(std::to_string(kept_dummy_->pid()))
                .append(")"));
      } else {
        dummy_child_ = deploy_dummy_window(config_.companion, game, reaper_);
      }
    }
    game_active_ = true;
  } else {
    stop();
  }
}

void SystemChecker::stop() {
  if (game_active_) end_dummy_window();
  slot_.replace(std::nullopt);
  game_active_ = false;
}

void SystemChecker::end_dummy_window() {
  kill_dummy_window(dummy_child_, reaper_);
  dummy_child_.reset();
  if (kept_dummy_) kept_dummy_->terminate();
  kept_dummy_.reset();
}

void systemchecker_loop(const MainConfig& config, ActiveGameSlot& slot, std::stop_token stop) {
  SystemChecker checker(config, slot);
  std::mutex mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    checker.scan();
    std::unique_lock lock(mutex);
    pause.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
  checker.stop();
}

}  // namespace qu4rn
