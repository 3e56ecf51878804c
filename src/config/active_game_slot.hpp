// ActiveGameSlot: the game running now, written by detection and read by the screenshot handler.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "config/config.hpp"

namespace qu4rn {

class ActiveGameSlot {
 public:
  // The caller makes the copy; only a move happens under the lock, so nothing can fail while it
  // is held. The previous record is destroyed after the lock is released.
  void replace(std::optional<GamesConfig> content) noexcept {
    {
      std::lock_guard lock(mutex_);
      content_.swap(content);
    }
  }

  // Copies the record out. When the slot is empty, on_empty runs while the lock is still held,
  // so that nothing is stored between the look and what on_empty reports.
  template <class OnEmpty>
  std::optional<GamesConfig> copy_or(OnEmpty&& on_empty) const {
    std::lock_guard lock(mutex_);
    if (!content_) std::forward<OnEmpty>(on_empty)();
    return content_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<GamesConfig> content_;
};

}  // namespace qu4rn
