// Sets of small unsigned numbers (column positions, table positions, WHERE
// term positions): one inline 64-bit word, further words only for members of
// 64 and more. ColumnMask adds one flag for the rowid, which has no position.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qorda_core::translate {

class BitSet {
 public:
  // The one-word cases are inline: the planner tests and builds table and
  // column sets many times for every candidate order of a join.
  void set(std::size_t n) {
    if (n < 64) {
      inline_ |= std::uint64_t{1} << n;
    } else {
      set_overflow(n);
    }
  }
  void clear(std::size_t n);
  bool get(std::size_t n) const {
    if (n < 64) return (inline_ >> n) & 1u;
    return get_overflow(n);
  }
  bool intersects(const BitSet& o) const {
    if (inline_ & o.inline_) return true;
    if (!overflow_ || !o.overflow_) return false;
    return overflow_intersects(o);
  }
  // Whether every member is also one of `o`'s (word by word, no allocation).
  bool is_subset_of(const BitSet& o) const {
    if (inline_ & ~o.inline_) return false;
    if (!overflow_) return true;
    return overflow_subset_of(o);
  }
  void union_with(const BitSet& o);
  bool empty() const { return inline_ == 0 && (!overflow_ || overflow_empty()); }
  // True when the overflow words exist (a member of 64 or more was added).
  bool has_overflow() const { return overflow_.has_value(); }
  // The members in ascending order.
  std::vector<std::size_t> members() const;
  // Calls f(member) in ascending order while it returns true; false when
  // some call returned false. Builds no list.
  template <class F>
  bool all_members(F&& f) const {
    for (std::uint64_t w = inline_; w != 0; w &= w - 1) {
      if (!f(static_cast<std::size_t>(std::countr_zero(w)))) return false;
    }
    if (!overflow_) return true;
    for (std::size_t i = 0; i < overflow_->size(); ++i) {
      for (std::uint64_t w = (*overflow_)[i]; w != 0; w &= w - 1) {
        if (!f(64 + i * 64 + static_cast<std::size_t>(std::countr_zero(w)))) return false;
      }
    }
    return true;
  }
  // The number of overflow words held (0 without overflow storage) and
  // their capacity, for callers that size work by them.
  std::size_t overflow_words() const { return overflow_ ? overflow_->size() : 0; }
  std::size_t overflow_capacity() const { return overflow_ ? overflow_->capacity() : 0; }
  // A copy whose overflow storage holds exactly its words.
  BitSet try_clone() const;

  bool operator==(const BitSet&) const = default;

 private:
  void grow_overflow(std::size_t words);
  void set_overflow(std::size_t n);
  bool get_overflow(std::size_t n) const;
  bool overflow_intersects(const BitSet& o) const;
  bool overflow_subset_of(const BitSet& o) const;
  bool overflow_empty() const;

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
