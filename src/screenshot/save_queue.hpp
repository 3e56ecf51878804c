// SaveQueue: the saves of presses, done one after the other in press order on a worker thread of
// low priority once the presses pause, with a bound on the bytes of pictures that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qu4rn {

class SaveQueue {
 public:
  using Save = std::function<void()>;

  // byte_limit: how many bytes of pictures may wait. lower_priority runs once on the worker
  // thread before its first save; when_empty on the worker after each save that leaves nothing
  // queued. A save starts only once nothing has been queued for settle.
  SaveQueue(std::size_t byte_limit, void (*lower_priority)(), std::function<void()> when_empty,
            std::chrono::milliseconds settle = std::chrono::milliseconds::zero());
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;
  // Runs every save queued so far, then joins the worker.
  ~SaveQueue();

  // Blocks while bytes more would take the waiting pictures past the limit; a press larger than
  // the limit alone waits until nothing waits.
  void wait_for_room(std::size_t bytes);
  // Whether nothing is queued and nothing is being saved.
  bool is_idle();
  // Queues save, which holds bytes of pictures until it has run and is destroyed. Should no
  // worker thread be had, save runs here and now.
  void push(Save save, std::size_t bytes);

 private:
  void work() noexcept;

  const std::size_t byte_limit_;
  void (*const lower_priority_)();
  const std::function<void()> when_empty_;
  const std::chrono::milliseconds settle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Save, std::size_t>> queue_;
  // Bytes of the saves queued and of the one running.
  std::size_t waiting_bytes_ = 0;
  bool saving_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_push_;
  // Started at the first save; last, so that it is joined before the rest goes.
  std::thread worker_;
};

}  // namespace qu4rn
