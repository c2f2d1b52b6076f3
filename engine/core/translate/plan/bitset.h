// Sets of small unsigned numbers (column positions, table positions, WHERE
// term positions): one inline 64-bit word, further words only for members of
// 64 and more. ColumnMask adds one flag for the rowid, which has no position.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qorda_core::translate {

class BitSet {
 public:
  void set(std::size_t n);
  void clear(std::size_t n);
  bool get(std::size_t n) const;
  bool intersects(const BitSet& o) const;
  void union_with(const BitSet& o);
  bool empty() const;
  // True when the overflow words exist (a member of 64 or more was added).
  bool has_overflow() const { return overflow_.has_value(); }
  // The members in ascending order.
  std::vector<std::size_t> members() const;

  bool operator==(const BitSet&) const = default;

 private:
  std::uint64_t inline_ = 0;
  std::optional<std::vector<std::uint64_t>> overflow_;
};

struct ColumnMask {
  BitSet bitset;
  bool has_rowid_sentinel = false;
  bool operator==(const ColumnMask&) const = default;
};

}  // namespace qorda_core::translate
