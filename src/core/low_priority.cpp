// A short-lived thread per job, lowered before the job starts.
#include "core/low_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

namespace qu4rn {
namespace {

// Best effort: a system that refuses leaves the job at normal priority, which is still correct.
void lower_this_thread() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  // On Linux the nice value belongs to the thread, named by its id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowPriorityNice);
}

}  // namespace

void run_at_low_priority(const std::function<void()>& job) {
  std::exception_ptr failure;
  try {
    std::jthread worker([&job, &failure] {
      lower_this_thread();
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    job();
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qu4rn
