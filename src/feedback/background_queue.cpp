// BackgroundQueue: one worker thread and its bounded list of jobs.
#include "feedback/background_queue.hpp"

#include <system_error>

namespace qu4rn {

BackgroundQueue::BackgroundQueue(std::size_t limit) noexcept : limit_(limit) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: every job is dropped, the caller goes on without it.
  }
}

BackgroundQueue::~BackgroundQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundQueue::post(std::function<void()> job) noexcept {
  if (!thread_.joinable()) return false;
  try {
    const std::lock_guard lock(mutex_);
    if (jobs_.size() >= limit_) return false;
    jobs_.push_back(std::move(job));
  } catch (...) {
    // Out of memory for the job: it is dropped.
    return false;
  }
  wake_.notify_one();
  return true;
}

void BackgroundQueue::run() noexcept {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // Feedback is a courtesy: a job that fails ends quietly, the next one runs.
    }
  }
}

}  // namespace qu4rn
