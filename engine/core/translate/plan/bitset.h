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
  // Whether every member is also one of `o`'s (word by word, no allocation).
  bool is_subset_of(const BitSet& o) const;
  void union_with(const BitSet& o);
  bool empty() const;
  // True when the overflow words exist (a member of 64 or more was added).
  bool has_overflow() const { return overflow_.has_value(); }
  // The members in ascending order.
  std::vector<std::size_t> members() const;
  // The number of overflow words held (0 without overflow storage) and
  // their capacity, for callers that size work by them.
  std::size_t overflow_words() const { return overflow_ ? overflow_->size() : 0; }
  std::size_t overflow_capacity() const { return overflow_ ? overflow_->capacity() : 0; }
  // A copy whose overflow storage holds exactly its words.
  BitSet try_clone() const;

  bool operator==(const BitSet&) const = default;

 private:
  void grow_overflow(std::size_t words);

  std::uint64_t inline_ = 0;
  std::optional<std::vector<std::uint64_t>> overflow_;
};

// The column position that stands for the rowid in position lists.
inline constexpr std::size_t ROWID_SENTINEL = static_cast<std::size_t>(-1);

struct ColumnMask {
  BitSet bitset;
  bool has_rowid_sentinel = false;
  bool operator==(const ColumnMask&) const = default;

  // From column positions; the rowid sentinel sets the flag, never a bit.
  static ColumnMask from_positions(const std::vector<std::size_t>& positions);
  // The positions in ascending order, then the sentinel once if the rowid is in.
  std::vector<std::size_t> positions() const;
};

}  // namespace qorda_core::translate
