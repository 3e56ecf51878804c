// lower_this_thread and WorkSlices: the heavy work of ours that must not take CPU time from a
// running game.
#pragma once

#include <chrono>

namespace qu4rn {

// Lowers the calling thread for good to the idle class (SCHED_IDLE): it runs where a game leaves
// a CPU idle, and a game thread that wakes takes the CPU from it at once, where batch work at any
// nice value keeps it for the rest of its turn. Threads and child processes that it starts
// afterwards inherit the class, which an unprivileged thread cannot leave again, so only a thread
// that does nothing else calls this. The price: against a game that leaves no CPU idle at all,
// the thread gets a few thousandths of a CPU until the game pauses. Best effort: a system that
// refuses leaves the thread as it was, which is still correct.
void lower_this_thread() noexcept;

// Background work in short turns with a rest after each. Even idle-class work shows in a game's
// frames: the kernel lets it run a turn now and then, and across cgroups (the installed unit
// beside a game's own) a waking game thread waits for that turn to end; a game thread pushed
// off a CPU so is crowded onto another one and stays there while this CPU is busy. A turn of
// kSliceWork bounds each such wait, and the CPU left idle in the rest lets the kernel spread the
// game's threads again.
inline constexpr std::chrono::microseconds kSliceWork{500};
inline constexpr std::chrono::microseconds kSliceRest{500};

class WorkSlices {
 public:
  using Clock = std::chrono::steady_clock;

  WorkSlices() noexcept : turn_start_(Clock::now()) {}

  // What is left of the current turn; zero or less once a rest is due.
  Clock::duration left() const noexcept { return turn_start_ + kSliceWork - Clock::now(); }
  // Rests once the current turn is used up.
  void rest_if_due() noexcept {
    if (left() <= Clock::duration::zero()) rest();
  }
  // Sleeps kSliceRest, then a new turn starts.
  void rest() noexcept;

 private:
  Clock::time_point turn_start_;
};

}  // namespace qu4rn
