// BlockRecycler: per-thread free lists of fixed-size heap blocks for the
// small objects every page read makes and drops again (buffer and
// completion records, page handles). A read that misses the cache then
// takes its objects from the blocks the last eviction gave back, instead of
// a trip through the allocator each time.
//
// A block freed on another thread joins that thread's list. Each list keeps
// at most `kLimit` blocks and frees the rest; at thread exit it frees what
// it holds, and blocks released after that go straight back to the heap.
#pragma once

#include <cstddef>
#include <new>

namespace qorda_core::io {

template <std::size_t Size>
class BlockRecycler {
 public:
  static constexpr std::size_t kLimit = 256;

  // A block of `Size` bytes (aligned for any fundamental type).
  static void* take() {
    if (List* l = list(); l && l->count > 0) return l->blocks[--l->count];
    return ::operator new(Size);
  }
  // Gives back a block from take().
  static void give(void* p) noexcept {
    if (List* l = list(); l && l->count < kLimit) {
      l->blocks[l->count++] = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct List {
    void* blocks[kLimit];
    std::size_t count = 0;
    ~List() {
      while (count > 0) ::operator delete(blocks[--count]);
      gone() = true;
    }
  };
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }
  static List* list() {
    if (gone()) return nullptr;
    thread_local List l;
    return &l;
  }
};

// A standard allocator over BlockRecycler for objects made one at a time
// (std::allocate_shared); arrays go to the heap as usual.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n == 1) return static_cast<T*>(BlockRecycler<sizeof(T)>::take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) return BlockRecycler<sizeof(T)>::give(p);
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qorda_core::io
