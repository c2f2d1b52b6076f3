#include "engine/core/storage/slot_bitmap.h"

#include <bit>

#include "engine/core/error/error.h"

namespace qorda_core::storage {

SlotBitmap::SlotBitmap(std::uint32_t slots)
    : slots_(slots), words_count_(slots / 64), words_(new std::atomic<std::uint64_t>[slots / 64]) {
  if (slots == 0 || slots % 64 != 0) fatal("slot count must be a positive multiple of 64");
  for (std::uint32_t i = 0; i < words_count_; ++i)
    words_[i].store(~std::uint64_t{0}, std::memory_order_relaxed);
}

std::optional<std::uint32_t> SlotBitmap::try_alloc() {
  const std::uint32_t n = words_count_;
  const std::uint32_t start = std::min(hint_.load(std::memory_order_relaxed), n - 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t w = (start + i) % n;
    std::uint64_t word = words_[w].load(std::memory_order_acquire);
    while (word != 0) {
      const int b = std::countr_zero(word);
      const std::uint64_t next = word & ~(std::uint64_t{1} << b);
      if (words_[w].compare_exchange_weak(word, next, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        hint_.store(next != 0 ? w : (w + 1 == n ? 0 : w + 1), std::memory_order_relaxed);
        return w * 64 + static_cast<std::uint32_t>(b);
      }
      // `word` now holds the current value; try again with it.
    }
  }
  return std::nullopt;
}

void SlotBitmap::free(std::uint32_t slot) {
  if (slot >= slots_) fatal("free_one out of bounds");
  const std::uint32_t w = slot / 64;
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  const std::uint64_t prev = words_[w].fetch_or(bit, std::memory_order_acq_rel);
  if (prev & bit) fatal("must not already be marked free");
  // Lower the hint so the next search finds this slot early; racing
  // updates only cost search time.
  std::uint32_t h = hint_.load(std::memory_order_relaxed);
  while (w < h && !hint_.compare_exchange_weak(h, w, std::memory_order_relaxed)) {
  }
}

bool SlotBitmap::is_free(std::uint32_t slot) const {
  if (slot >= slots_) return false;
  return (words_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1;
}

}  // namespace qorda_core::storage
