#include "fulltext/bitset.h"

#include <bit>
#include <cstring>

#include "fulltext/vint.h"

namespace ombry::fulltext {

BitSet BitSet::with_all(uint32_t max_value) {
  BitSet s(max_value);
  for (auto& w : s.words_) w = ~uint64_t{0};
  if (max_value % 64 != 0) s.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  return s;
}

void BitSet::insert(uint32_t el) {
  if (el < max_value_) words_[el / 64] |= uint64_t{1} << (el % 64);
}

void BitSet::remove(uint32_t el) {
  if (el < max_value_) words_[el / 64] &= ~(uint64_t{1} << (el % 64));
}

bool BitSet::contains(uint32_t el) const {
  return el < max_value_ && (words_[el / 64] >> (el % 64)) & 1;
}

uint32_t BitSet::len() const {
  uint32_t n = 0;
  for (auto w : words_) n += static_cast<uint32_t>(std::popcount(w));
  return n;
}

std::vector<uint8_t> BitSet::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(4 + 8 * words_.size());
  append_u32_le(out, max_value_);
  for (auto w : words_) append_u64_le(out, w);
  return out;
}

Result<void, IoError> BitSet::serialize(Write& w) const { return w.write_all(serialize()); }

Result<ReadOnlyBitSet, IoError> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return err(IoError::invalid_data("bit set of " + std::to_string(bytes.len()) +
                                     " bytes lacks its 4-byte bound"));
  }
  if ((bytes.len() - 4) % 8 != 0) {
    return err(IoError::invalid_data("bit set word area of " + std::to_string(bytes.len() - 4) +
                                     " bytes is not a whole number of words"));
  }
  return ReadOnlyBitSet(load_u32_le(bytes.data()), bytes.slice_from(4));
}

uint64_t ReadOnlyBitSet::load_word(size_t i) const { return load_u64_le(words_.data() + 8 * i); }

bool ReadOnlyBitSet::contains(uint32_t el) const {
  if (el >= max_value_ || el / 64 >= num_words()) return false;
  return (load_word(el / 64) >> (el % 64)) & 1;
}

uint32_t ReadOnlyBitSet::len() const {
  uint32_t n = 0;
  auto it = iter();
  while (it.next()) ++n;
  return n;
}

std::optional<uint32_t> ReadOnlyBitSet::Iter::next() {
  for (;;) {
    if (!loaded_) {
      if (word_idx_ >= set_->num_words()) return std::nullopt;
      cur_ = set_->load_word(word_idx_);
      loaded_ = true;
    }
    if (cur_ == 0) {
      ++word_idx_;
      loaded_ = false;
      continue;
    }
    uint64_t el = 64 * static_cast<uint64_t>(word_idx_) + std::countr_zero(cur_);
    cur_ &= cur_ - 1;
    if (el >= set_->max_value_) {
      // Every later bit stands for a larger element.
      word_idx_ = set_->num_words();
      loaded_ = false;
      return std::nullopt;
    }
    return static_cast<uint32_t>(el);
  }
}

std::vector<uint32_t> ReadOnlyBitSet::to_vec() const {
  std::vector<uint32_t> out;
  auto it = iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  if (a.max_value_ != b.max_value_) {
    fatal("assertion `left == right` failed\n  left: " + std::to_string(a.max_value_) +
          "\n right: " + std::to_string(b.max_value_));
  }
  if (a.words_.len() != b.words_.len()) {
    fatal("assertion `left == right` failed\n  left: " + std::to_string(a.words_.len()) +
          "\n right: " + std::to_string(b.words_.len()));
  }
  std::vector<uint8_t> words(a.words_.len());
  for (size_t i = 0; i < a.num_words(); ++i) {
    uint64_t w = a.load_word(i) & b.load_word(i);
    std::memcpy(words.data() + 8 * i, &w, 8);
  }
  return ReadOnlyBitSet(a.max_value_, OwnedBytes::from_vec(std::move(words)));
}

}  // namespace ombry::fulltext
