// The accumulator ANALYZE feeds row by row while it scans an index: how
// many rows it saw and, for each leading group of key columns, at how many
// rows that group changed. It travels between the program's steps as a
// blob: the key column count n, the row count, then the n counts, each a
// little-endian unsigned 64-bit integer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorda_core::functions {

struct StatAccum {
  std::vector<std::uint64_t> distinct;  // one per key column
  std::uint64_t rows = 0;

  static StatAccum make(std::uint64_t key_columns);
  // One more row whose first key column that differs from the previous
  // row's is `start` (0-based); n or more means none differs.
  void push(std::uint64_t start);
  std::vector<std::uint8_t> to_bytes() const;
  // Nothing when `bytes` is shorter than its own count says.
  static std::optional<StatAccum> from_bytes(std::span<const std::uint8_t> bytes);
  // "N d1 d2 ...": the row count, then the rows per distinct prefix of
  // 1, 2, ... columns rounded up (N for a count of 0); empty without rows.
  std::string get_stat1() const;
};

}  // namespace qorda_core::functions
