// Freed memory handed back through glibc's malloc_trim.
#include "core/memory.hpp"

#include <malloc.h>

namespace qu4rn {

void return_free_memory() noexcept {
  // Every arena, and free pages in their middle too, not only the top of the main heap.
  malloc_trim(0);
}

}  // namespace qu4rn
