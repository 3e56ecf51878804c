// lower_this_thread: the heavy work of ours that must not take CPU time from a running game.
#pragma once

namespace qu4rn {

// The nice value of that work. Against a busy game at nice 0 it gets about a tenth of a core:
// the game keeps its frames, and a press still ends in seconds, where nice 19 (a seventieth)
// stretched one to minutes.
inline constexpr int kLowPriorityNice = 10;

// Lowers the calling thread for good: batch work at the lowest priority. Threads and child
// processes that it starts afterwards inherit that priority, which an unprivileged thread cannot
// raise again, so only a thread that does nothing else calls this. Best effort: a system that
// refuses leaves the thread as it was, which is still correct.
void lower_this_thread() noexcept;

}  // namespace qu4rn
