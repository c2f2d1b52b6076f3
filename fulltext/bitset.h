// Sets of 32-bit elements below a bound, one bit per element. Serialized:
// the bound as u32 LE, then u64 LE words, lowest elements first. This is the
// content of a segment's deleted-documents file (a set bit means alive).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

class BitSet {
 public:
  explicit BitSet(uint32_t max_value) : max_value_(max_value), words_((max_value + 63ull) / 64) {}
  static BitSet with_all(uint32_t max_value);

  uint32_t max_value() const { return max_value_; }
  // Elements at or above the bound are ignored by insert and absent in contains.
  void insert(uint32_t el);
  void remove(uint32_t el);
  bool contains(uint32_t el) const;
  uint32_t len() const;
  std::vector<uint8_t> serialize() const;
  Result<void, IoError> serialize(Write& w) const;

 private:
  uint32_t max_value_;
  std::vector<uint64_t> words_;
};

class ReadOnlyBitSet {
 public:
  // Refuses fewer than 4 bytes and a word area that is not whole words.
  static Result<ReadOnlyBitSet, IoError> open(OwnedBytes bytes);

  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.len() / 8; }
  uint64_t word(size_t i) const { return load_word(i); }
  bool contains(uint32_t el) const;
  uint32_t len() const;

  // Lazy iteration in ascending order, one word at a time.
  class Iter {
   public:
    std::optional<uint32_t> next();

   private:
    friend class ReadOnlyBitSet;
    explicit Iter(const ReadOnlyBitSet* set) : set_(set) {}
    const ReadOnlyBitSet* set_;
    size_t word_idx_ = 0;
    uint64_t cur_ = 0;
    bool loaded_ = false;
  };
  Iter iter() const { return Iter(this); }
  std::vector<uint32_t> to_vec() const;

 private:
  ReadOnlyBitSet(uint32_t max_value, OwnedBytes words)
      : max_value_(max_value), words_(std::move(words)) {}
  uint64_t load_word(size_t i) const;
  friend ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);
  uint32_t max_value_;
  OwnedBytes words_;
};

// Word-wise AND; both sets must have the same bound and word count.
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

}  // namespace ombry::fulltext
