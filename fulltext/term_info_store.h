// Term infos of one field, by term ordinal, in blocks of 256: the first
// record of a block whole in a 39-byte header, the others as bit-packed
// offsets from it. Serialized: u64 L (header bytes), u64 N (terms), the
// headers, then the bit data. Opening checks that the headers cover N terms;
// a lookup checks widths and ranges, so damage gives an error, not a crash.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

struct TermInfo {
  uint32_t doc_freq = 0;
  ByteRange postings_range;
  ByteRange positions_range;
  bool operator==(const TermInfo&) const = default;
};

inline constexpr size_t kTermInfoBlockLen = 256;
inline constexpr size_t kTermInfoHeaderLen = 39;

class TermInfoStoreWriter {
 public:
  void write_term_info(const TermInfo& info);
  uint64_t num_terms() const { return num_terms_; }
  // Flushes the open block and writes the whole store.
  Result<void, IoError> serialize(Write& w);
  std::vector<uint8_t> serialize_to_vec();

 private:
  void flush_block();
  std::vector<uint8_t> headers_;
  std::vector<uint8_t> bits_;
  std::vector<TermInfo> block_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  static Result<TermInfoStore, IoError> open(const FileSlice& data);
  uint64_t num_terms() const { return num_terms_; }
  // The record of ordinal `ord` (below num_terms).
  Result<TermInfo, IoError> get(uint64_t ord) const;

 private:
  uint64_t num_terms_ = 0;
  OwnedBytes headers_;
  OwnedBytes bits_;
};

}  // namespace ombry::fulltext
