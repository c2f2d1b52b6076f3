// The library's own heap. Our buffers, arenas and hot containers allocate
// through mimalloc here. Global operator new is deliberately not replaced:
// the product is a shared object inside a Python process, and a replaced
// global new would pair with a foreign delete across library boundaries.
#pragma once

#include <cstddef>
#include <new>

namespace ombry::mem {

void* allocate(std::size_t size);
void* allocate_aligned(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size);
void* reallocate(void* p, std::size_t size);
void deallocate(void* p) noexcept;

// Standard allocator over the library heap, for containers on hot paths.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = mem::allocate_aligned(n * sizeof(T), alignof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { mem::deallocate(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ombry::mem
