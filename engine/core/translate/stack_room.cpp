#include "engine/core/translate/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qorda_core::translate {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORDA_STACK_ROOM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QORDA_STACK_ROOM_ASAN 1
#endif

// What one more nested query may take at most before it asks again: the
// deepest of the three walks, with room for the expression walks below it.
// The sanitizer's frames are several times larger.
#ifdef QORDA_STACK_ROOM_ASAN
constexpr std::uintptr_t kMargin = std::uintptr_t{2} << 20;
#else
constexpr std::uintptr_t kMargin = std::uintptr_t{512} << 10;
#endif

struct Bounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// The calling thread's stack, which grows down on every platform built for;
// empty when the thread library cannot tell.
Bounds stack_bounds() {
  thread_local const Bounds bounds = [] {
    Bounds b;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.low = reinterpret_cast<std::uintptr_t>(addr);
        b.high = b.low + size;
      }
      pthread_attr_destroy(&attr);
    }
#endif
    return b;
  }();
  return bounds;
}

}  // namespace

VResult<void> check_stack_room() {
  const Bounds b = stack_bounds();
  // A frame outside the thread's stack (a sanitizer's own frames on the
  // heap) cannot be measured against it.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= b.low || here > b.high) return {};
  // A thread with a small stack keeps a quarter of it.
  const std::uintptr_t margin = std::min(kMargin, (b.high - b.low) / 4);
  if (here - b.low > margin) return {};
  return ombry::err(VarloError::parse("Query nesting is too deep"));
}

}  // namespace qorda_core::translate
