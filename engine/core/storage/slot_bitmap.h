// The free-slot bitmap of a buffer-pool arena: one bit per slot, set = free,
// word w bit b is slot w*64 + b. Allocation and release are lock-free
// (compare-and-swap on words, atomic OR on release); the hint only steers
// where a search starts, so a stale hint costs time, never correctness.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qorda_core::storage {

class SlotBitmap {
 public:
  // `slots` must be a positive multiple of 64; all slots start free.
  explicit SlotBitmap(std::uint32_t slots);

  // Takes the lowest free slot at or after the hint's word, wrapping round.
  std::optional<std::uint32_t> try_alloc();
  // Frees a slot in use; an out-of-range or already free slot is a
  // programming error.
  void free(std::uint32_t slot);

  bool is_free(std::uint32_t slot) const;
  std::uint32_t slot_count() const { return slots_; }
  std::uint32_t hint() const {
    return static_cast<std::uint32_t>(hint_.load(std::memory_order_relaxed));
  }

 private:
  std::uint32_t slots_;
  std::uint32_t words_count_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
  std::atomic<std::uint32_t> hint_{0};
};

}  // namespace qorda_core::storage
