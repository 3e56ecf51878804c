// What the main thread waits for once the workers run: SIGINT or SIGTERM, or the end of every
// worker that is meant to run for ever.
#pragma once

#include <string_view>

#include "core/unique_fd.hpp"

namespace qu4rn {

inline constexpr std::string_view kShutdownFailed = "Failed to watch for SIGINT and SIGTERM";

class Shutdown {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so in every thread it starts afterwards:
  // they are read from a descriptor, and the stop runs as ordinary code rather than in a signal
  // handler. They stay blocked to the end, since the process ends by returning from main.
  // Children start with an empty signal mask. Throws Failure(kShutdownFailed, ...).
  Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // A worker that is meant to run for ever has ended. Any thread may call it.
  void worker_ended() noexcept;

  // Blocks until SIGINT or SIGTERM arrives (true), or until worker_ended() has been called
  // `workers` times (false). Should waiting itself fail, that is reported and taken as a stop.
  bool wait(unsigned workers) noexcept;

 private:
  UniqueFd signals_;
  UniqueFd ended_;
};

}  // namespace qu4rn
