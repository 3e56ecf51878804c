// BackgroundQueue: a thread of its own that runs jobs one after the other, so that a slow job
// never holds up whoever gave it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qu4rn {

class BackgroundQueue {
 public:
  // At most limit jobs wait; the thread starts here and inherits the caller's priority.
  explicit BackgroundQueue(std::size_t limit) noexcept;
  // Drops the jobs that have not started and waits for the one that runs.
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues job and returns at once. False, with job dropped, when limit jobs wait already or
  // no thread could be had. What a job throws is dropped.
  bool post(std::function<void()> job) noexcept;

 private:
  void run() noexcept;

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qu4rn
