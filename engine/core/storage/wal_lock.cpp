#include "engine/core/storage/wal_lock.h"

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qorda_core::storage {
namespace {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

constexpr std::uint64_t kLowMask = 0xFFFFFFFFull;

}  // namespace

void wal_fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

bool QordaRwLock::try_read() {
  for (int i = 0; i < kReadAttempts; ++i) {
    std::uint64_t w = word_.load(std::memory_order_seq_cst);
    if (w & 1u) return false;
    if (word_.compare_exchange_weak(w, w + 2, std::memory_order_seq_cst)) return true;
    cpu_pause();
  }
  return false;
}

bool QordaRwLock::try_write() {
  std::uint64_t w = word_.load(std::memory_order_seq_cst);
  if ((w & kLowMask) != 0) return false;
  return word_.compare_exchange_strong(w, w + 1, std::memory_order_seq_cst);
}

void QordaRwLock::unlock() {
  std::uint64_t w = word_.load(std::memory_order_seq_cst);
  if (w & 1u) {
    while (!word_.compare_exchange_weak(w, w & ~std::uint64_t{1}, std::memory_order_seq_cst)) {
    }
    if (((w & ~std::uint64_t{1}) & kLowMask) != 0) wal_fatal("write lock was held with readers");
    return;
  }
  if ((w & kLowMask) >= 2) {
    word_.fetch_sub(2, std::memory_order_seq_cst);
    return;
  }
  wal_fatal("unlock called with no readers or writers");
}

void QordaRwLock::set_value(std::uint32_t v) {
  std::uint64_t w = word_.load(std::memory_order_seq_cst);
  for (;;) {
    if ((w & 1u) == 0) wal_fatal("must hold exclusive lock");
    std::uint64_t n = (std::uint64_t{v} << 32) | (w & kLowMask);
    if (word_.compare_exchange_weak(w, n, std::memory_order_seq_cst)) return;
  }
}

bool QordaRwLock::cas_holders(std::uint32_t expected, std::uint32_t desired) {
  std::uint64_t w = word_.load(std::memory_order_seq_cst);
  for (;;) {
    if ((w & kLowMask) != expected) return false;
    std::uint64_t n = (w & ~kLowMask) | desired;
    if (word_.compare_exchange_weak(w, n, std::memory_order_seq_cst)) return true;
  }
}

void QordaRwLock::store_holders(std::uint32_t holders) {
  std::uint64_t w = word_.load(std::memory_order_seq_cst);
  while (!word_.compare_exchange_weak(w, (w & ~kLowMask) | holders, std::memory_order_seq_cst)) {
  }
}

}  // namespace qorda_core::storage
