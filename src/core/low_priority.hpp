// lower_this_thread: the heavy work of ours that must not take CPU time from a running game.
#pragma once

namespace qu4rn {

// The nice value of that work, as batch work: a weight of 36 against a game thread's 1024. Where
// a game leaves cores idle the work runs there; against a game that holds every core it still
// gets about a thirtieth of one, so a 4K press (0.6 s of CPU, most of it exiftool's) is saved in
// well under 30 s. Nice 10 (a tenth) cost a game frames; nice 19 and SCHED_IDLE (a seventieth, a
// three hundredth) would stretch that press to 40 s and minutes.
inline constexpr int kLowPriorityNice = 15;

// Lowers the calling thread for good: batch work at kLowPriorityNice. Threads and child
// processes that it starts afterwards inherit that priority, which an unprivileged thread cannot
// raise again, so only a thread that does nothing else calls this. Best effort: a system that
// refuses leaves the thread as it was, which is still correct.
void lower_this_thread() noexcept;

}  // namespace qu4rn
