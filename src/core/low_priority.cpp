// The scheduling policy and nice value of the calling thread.
#include "core/low_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qu4rn {

void lower_this_thread() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  // On Linux the nice value belongs to the thread, named by its id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowPriorityNice);
}

}  // namespace qu4rn
