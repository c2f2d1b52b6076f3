// The try-lock word of the log's coordination: a reader/writer lock and a
// 32-bit value packed into one 64-bit atomic. Bit 0 is the writer bit, bits
// 1..31 hold twice the reader count, bits 32..63 the value (a frame number
// for read marks). Nothing here ever blocks; a lost lock is the caller's
// Busy. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorda_core::storage {

// Stops the process on a broken internal invariant. Never reached through
// correct use; input and the operating system never lead here.
[[noreturn]] void wal_fatal(std::string_view message);

// A value that marks a read mark as not in use.
inline constexpr std::uint32_t READ_MARK_UNUSED = 0xFFFFFFFFu;

class QordaRwLock {
 public:
  static constexpr int kReadAttempts = 1'000'000;

  explicit QordaRwLock(std::uint32_t value = 0) : word_(std::uint64_t{value} << 32) {}

  // A shared hold; fails at once while a writer holds the lock.
  bool try_read();
  // The exclusive hold; succeeds only with no reader and no writer.
  bool try_write();
  // Releases whichever hold the caller has.
  void unlock();

  std::uint32_t value() const {
    return static_cast<std::uint32_t>(word_.load(std::memory_order_seq_cst) >> 32);
  }
  // Only while held exclusively.
  void set_value(std::uint32_t v);

  // Low 32 bits: 2 x readers + writer bit.
  std::uint32_t holders() const {
    return static_cast<std::uint32_t>(word_.load(std::memory_order_seq_cst));
  }
  bool has_readers() const { return (holders() & ~1u) != 0; }
  bool is_write_locked() const { return (holders() & 1u) != 0; }

  // Replaces the low 32 bits from `expected` to `desired`, keeping the value;
  // used to turn the caller's own single shared hold into the exclusive one
  // and back.
  bool cas_holders(std::uint32_t expected, std::uint32_t desired);
  void store_holders(std::uint32_t holders);

  std::uint64_t raw() const { return word_.load(std::memory_order_seq_cst); }
  std::string to_string() const { return "QordaRwLock(" + std::to_string(raw()) + ")"; }

 private:
  std::atomic<std::uint64_t> word_;
};

}  // namespace qorda_core::storage
