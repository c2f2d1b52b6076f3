// The alive documents of a segment with deletions, read from its ".del"
// body: a u32 bound then u64 LE words, bit d set when doc d is alive. Opening
// checks the body against the segment's max_doc: too few words for it, or a
// set bit at or above it, is data corruption naming the file; counts cover
// docs below max_doc only. Immutable and shared by search threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

class AliveBitSet {
 public:
  static Result<AliveBitSet, TindrelError> open(OwnedBytes body, uint32_t max_doc,
                                                std::string_view path);
  // A set where every doc below max_doc is alive (tests, merges).
  static AliveBitSet all_alive(uint32_t max_doc);

  bool is_alive(uint32_t doc) const { return doc < max_doc_ && bits_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint32_t alive_count() const { return alive_count_; }
  uint32_t max_doc() const { return max_doc_; }
  const ReadOnlyBitSet& bitset() const { return bits_; }

 private:
  AliveBitSet(ReadOnlyBitSet bits, uint32_t max_doc, uint32_t count)
      : bits_(std::move(bits)), max_doc_(max_doc), alive_count_(count) {}
  friend Result<AliveBitSet, TindrelError> intersect_alive_bitsets(const AliveBitSet& a,
                                                                   const AliveBitSet& b);
  ReadOnlyBitSet bits_;
  uint32_t max_doc_;
  uint32_t alive_count_;
};

// Docs alive in both; sets of different max_doc cannot be intersected.
Result<AliveBitSet, TindrelError> intersect_alive_bitsets(const AliveBitSet& a,
                                                          const AliveBitSet& b);

}  // namespace ombry::fulltext
