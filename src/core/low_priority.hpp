// run_at_low_priority: heavy work of ours that must not take CPU time from a running game.
#pragma once

#include <functional>

namespace qu4rn {

// The nice value of that work. Against a busy game at nice 0 it gets about a tenth of a core:
// the game keeps its frames, and a press still ends in seconds, where nice 19 (a seventieth)
// stretched one to minutes.
inline constexpr int kLowPriorityNice = 10;

// Runs job on a thread of its own, scheduled as batch work at the lowest priority, and waits for
// it; whatever job throws is thrown here. Threads and child processes that job starts inherit
// that priority, which an unprivileged thread cannot raise again: hence a thread per job rather
// than lowering the caller. When no thread can be had, job runs on the caller's thread as it is.
void run_at_low_priority(const std::function<void()>& job);

}  // namespace qu4rn
