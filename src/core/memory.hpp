// Memory of pictures: large buffers in huge pages, handed back to the system when freed.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qu4rn {

// Hands the allocator's free pages back to the system, so that the pictures of a press do not
// stay resident once saved. Cheap enough to call after every press.
void return_free_memory() noexcept;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Buffers of at least this size come from their own mapping. Under AddressSanitizer every
// picture stays on the heap, where a read past its end is caught.
inline constexpr std::size_t kLargeBufferBytes =
    kAddressSanitizer ? static_cast<std::size_t>(-1) : std::size_t{2} << 20;

// A mapping of bytes, aligned to and advised for transparent huge pages: a 4K picture is then
// sixteen page faults at the press instead of eight thousand. Throws std::bad_alloc.
void* map_large_buffer(std::size_t bytes);
void unmap_large_buffer(void* address, std::size_t bytes) noexcept;

// The allocator of picture bytes: large buffers from map_large_buffer, returned to the system
// as soon as they are freed; small ones from the heap.
template <class T>
struct PictureAllocator {
  using value_type = T;

  PictureAllocator() noexcept = default;
  template <class U>
  PictureAllocator(const PictureAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kLargeBufferBytes) return static_cast<T*>(map_large_buffer(bytes));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* address, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kLargeBufferBytes) {
      unmap_large_buffer(address, bytes);
    } else {
      std::allocator<T>().deallocate(address, count);
    }
  }

  // Every byte of a picture is written before it is read: new bytes are not zeroed first, so
  // that a picture's pages are touched only as its pixels arrive.
  template <class U>
  void construct(U* address) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(address)) U;
  }
  template <class U, class... Args>
  void construct(U* address, Args&&... args) {
    ::new (static_cast<void*>(address)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const PictureAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qu4rn
