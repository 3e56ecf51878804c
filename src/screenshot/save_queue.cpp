// The save worker: one thread, started at the first save, joined at the end.
#include "screenshot/save_queue.hpp"

#include <system_error>

namespace qu4rn {

SaveQueue::SaveQueue(std::size_t byte_limit, void (*lower_priority)(),
                     std::function<void()> when_empty, std::chrono::milliseconds settle)
    : byte_limit_(byte_limit),
      lower_priority_(lower_priority),
      when_empty_(std::move(when_empty)),
      settle_(settle) {}

SaveQueue::~SaveQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SaveQueue::wait_for_room(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return waiting_bytes_ == 0 ||
           (waiting_bytes_ <= byte_limit_ && bytes <= byte_limit_ - waiting_bytes_);
  });
}

bool SaveQueue::is_idle() {
  const std::lock_guard lock(mutex_);
  return queue_.empty() && !saving_;
}

void SaveQueue::push(Save save, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      // Nothing is queued before the first worker: this press is saved as it was before there
      // was a queue, on the caller's thread.
      lock.unlock();
      save();
      return;
    }
  }
  queue_.emplace_back(std::move(save), bytes);
  waiting_bytes_ += bytes;
  last_push_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

void SaveQueue::work() noexcept {
  lower_priority_();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // A press that comes meanwhile puts the start off again; stopping does not, as the wait is
    // short.
    while (std::chrono::steady_clock::now() < last_push_ + settle_) {
      changed_.wait_until(lock, last_push_ + settle_);
    }
    Save save = std::move(queue_.front().first);
    const std::size_t bytes = queue_.front().second;
    queue_.pop_front();
    saving_ = true;
    lock.unlock();
    try {
      save();
    } catch (...) {
      // A save reports its own failures; whatever escapes it has nobody left to tell.
    }
    // The pictures go with the save, before a waiting press is told there is room.
    save = nullptr;
    const bool last = [&] {
      const std::lock_guard relock(mutex_);
      waiting_bytes_ -= bytes;
      saving_ = false;
      return queue_.empty();
    }();
    changed_.notify_all();
    if (last) {
      try {
        when_empty_();
      } catch (...) {
        // Only memory handed back late: nothing to tell.
      }
    }
    lock.lock();
  }
}

}  // namespace qu4rn
