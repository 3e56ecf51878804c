// return_free_memory: memory the program has freed goes back to the system.
#pragma once

namespace qu4rn {

// Hands the allocator's free pages back to the system, so that the pictures of a press do not
// stay resident once saved. Cheap enough to call after every press.
void return_free_memory() noexcept;

}  // namespace qu4rn
