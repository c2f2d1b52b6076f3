#include "engine/core/translate/plan/bitset.h"

#include <algorithm>

namespace qorda_core::translate {

void BitSet::set_overflow(std::size_t n) {
  std::size_t w = (n - 64) / 64;
  if (!overflow_) overflow_.emplace();
  grow_overflow(w + 1);
  (*overflow_)[w] |= std::uint64_t{1} << (n % 64);
}

// Grows the overflow words to `words` (zero-filled); capacity grows to the
// larger of twice the old one and what is needed, at least 4 words, so
// members added one by one do not reallocate each time.
void BitSet::grow_overflow(std::size_t words) {
  if (words <= overflow_->size()) return;
  if (words > overflow_->capacity()) {
    overflow_->reserve(std::max({overflow_->capacity() * 2, words, std::size_t{4}}));
  }
  overflow_->resize(words, 0);
}

void BitSet::clear(std::size_t n) {
  if (n < 64) {
    inline_ &= ~(std::uint64_t{1} << n);
    return;
  }
  std::size_t w = (n - 64) / 64;
  if (!overflow_) return;
  if (w < overflow_->size()) (*overflow_)[w] &= ~(std::uint64_t{1} << (n % 64));
  // No trailing zero words; an empty list is released (also when the
  // member's word did not exist).
  while (!overflow_->empty() && overflow_->back() == 0) overflow_->pop_back();
  if (overflow_->empty()) overflow_.reset();
}

bool BitSet::get_overflow(std::size_t n) const {
  std::size_t w = (n - 64) / 64;
  return overflow_ && w < overflow_->size() && (((*overflow_)[w] >> (n % 64)) & 1u);
}

bool BitSet::overflow_intersects(const BitSet& o) const {
  for (std::size_t i = 0; i < overflow_->size() && i < o.overflow_->size(); ++i) {
    if ((*overflow_)[i] & (*o.overflow_)[i]) return true;
  }
  return false;
}

bool BitSet::overflow_subset_of(const BitSet& o) const {
  for (std::size_t i = 0; i < overflow_->size(); ++i) {
    const std::uint64_t theirs = o.overflow_ && i < o.overflow_->size() ? (*o.overflow_)[i] : 0;
    if ((*overflow_)[i] & ~theirs) return false;
  }
  return true;
}

void BitSet::union_with(const BitSet& o) {
  inline_ |= o.inline_;
  if (!o.overflow_) return;
  if (!overflow_) overflow_.emplace();
  grow_overflow(o.overflow_->size());
  for (std::size_t i = 0; i < o.overflow_->size(); ++i) (*overflow_)[i] |= (*o.overflow_)[i];
}

bool BitSet::overflow_empty() const {
  for (auto w : *overflow_) {
    if (w) return false;
  }
  return true;
}

std::vector<std::size_t> BitSet::members() const {
  std::vector<std::size_t> out;
  all_members([&](std::size_t m) {
    out.push_back(m);
    return true;
  });
  return out;
}

BitSet BitSet::try_clone() const {
  BitSet copy;
  copy.inline_ = inline_;
  if (overflow_) {
    copy.overflow_.emplace();
    copy.overflow_->reserve(overflow_->size());
    copy.overflow_->assign(overflow_->begin(), overflow_->end());
  }
  return copy;
}

ColumnMask ColumnMask::from_positions(const std::vector<std::size_t>& positions) {
  ColumnMask m;
  for (std::size_t p : positions) {
    if (p == ROWID_SENTINEL) {
      m.has_rowid_sentinel = true;
    } else {
      m.bitset.set(p);
    }
  }
  return m;
}

std::vector<std::size_t> ColumnMask::positions() const {
  std::vector<std::size_t> out = bitset.members();
  if (has_rowid_sentinel) out.push_back(ROWID_SENTINEL);
  return out;
}

}  // namespace qorda_core::translate
