// Small helpers shared by the store's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"

namespace qorda_core::mvcc::detail {

inline constexpr std::string_view kTarget = "engine::mvcc::database";
inline constexpr int kCheckpointGateAttempts = 1000000;
// Long passes work in slices of this many entries per call.
inline constexpr std::size_t kSlice = 1024;

// The big-endian schema cookie at byte 40 of a database header.
inline std::uint32_t schema_cookie(const std::vector<std::uint8_t>& header) {
  if (header.size() < 44) return 0;
  return (std::uint32_t{header[40]} << 24) | (std::uint32_t{header[41]} << 16) |
         (std::uint32_t{header[42]} << 8) | header[43];
}

// Raises `a` to at least `v`; the value before.
inline std::uint64_t raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
  return cur;
}

inline VarloError no_such_tx(std::uint64_t id) {
  return VarloError::no_such_transaction_id(std::to_string(id));
}

// A completion that has already finished: the caller steps again later.
inline io::Completion finished_yield() {
  io::Completion c = io::Completion::new_yield();
  c.complete(0);
  return c;
}

}  // namespace qorda_core::mvcc::detail
