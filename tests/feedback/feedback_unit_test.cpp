// The feedback's worker queue and the markup of a notification's body.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "feedback/background_queue.hpp"
#include "feedback/failure_notice.hpp"
#include "support.hpp"

namespace qu4rn {
namespace {

// With a limit of 2, the job being run takes none of the waiting places: job 0 blocks the worker,
// the throwing job and job 2 fill both places, and job 3 is refused at once by post returning
// false.
TEST(BackgroundQueue, RunsJobsInOrderOnItsOwnThreadAndDropsWhatExceedsItsLimit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  std::vector<int> ran;
  std::thread::id worker;
  // Declared after everything the jobs capture by reference, so it is destroyed before them.
  BackgroundQueue queue(2);

  // The first job holds the thread, so that the next ones wait.
  ASSERT_TRUE(queue.post([&] {
    std::unique_lock lock(mutex);
    worker = std::this_thread::get_id();
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    ran.push_back(0);
  }));
  {
    std::unique_lock lock(mutex);
    // Without this wait the first job might still be queued itself, and one of the next two posts
    // could then be refused.
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_TRUE(queue.post([] { throw std::runtime_error("a failing job"); }));
  EXPECT_TRUE(queue.post([&] {
    const std::lock_guard lock(mutex);
    ran.push_back(2);
  }));
  EXPECT_FALSE(queue.post([&] {
    const std::lock_guard lock(mutex);
    ran.push_back(3);
  }));
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();

  // A job that throws does not stop the ones after it.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::lock_guard lock(mutex);
    // The throwing job records nothing, so two entries mean that jobs 0 and 2 have run.
    return ran.size() == 2;
  }));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{0, 2}));
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(FailureNotice, BodyMarkupIsEscaped) {
  EXPECT_EQ(escape_markup("Not a directory (os error 20, NotADirectory)"),
            "Not a directory (os error 20, NotADirectory)");
  EXPECT_EQ(escape_markup("Failed to tag shots/<b>Tom & Jerry</b>-1.png: exiftool exited"),
            "Failed to tag shots/&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;-1.png: exiftool exited");
  // Text that already looks like an entity is escaped again, so a reader of markup shows it
  // exactly as it was given.
  EXPECT_EQ(escape_markup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace qu4rn
