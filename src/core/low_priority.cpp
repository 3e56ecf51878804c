// The scheduling class of the calling thread, and the rests between turns of background work.
#include "core/low_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

namespace qu4rn {

void lower_this_thread() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

void WorkSlices::rest() noexcept {
  constexpr long kRestNs = std::chrono::nanoseconds(kSliceRest).count();
  timespec left{0, kRestNs};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  turn_start_ = Clock::now();
}

}  // namespace qu4rn
