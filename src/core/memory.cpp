// Freed memory handed back through glibc's malloc_trim; large buffers as huge-page mappings.
#include "core/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace qu4rn {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

}  // namespace

void return_free_memory() noexcept {
  // Every arena, and free pages in their middle too, not only the top of the main heap.
  malloc_trim(0);
}

void* map_large_buffer(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = round_up(bytes, kHugePage);
  // One huge page more than needed, so that an aligned start can be cut out of it.
  const std::size_t mapped = length + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + mapped;
  if (end > aligned + length)
    ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* address = reinterpret_cast<void*>(aligned);
  // Where the system offers no huge pages, the mapping works with small ones all the same.
  ::madvise(address, length, MADV_HUGEPAGE);
  return address;
}

void unmap_large_buffer(void* address, std::size_t bytes) noexcept {
  ::munmap(address, round_up(bytes, kHugePage));
}

}  // namespace qu4rn
