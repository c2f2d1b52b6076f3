// Reading one term's postings: `SkipReader` walks the skip entries,
// `BlockSegmentPostings` decodes blocks of up to 128 documents lazily and
// bounds their scores, `SegmentPostings` is the document cursor scorers use.
// A damaged range (cut skip entries, blocks past the bytes, ids running
// backwards or past TERMINATED) ends the postings and sets `damaged()`;
// nothing is read outside the term's bytes. One thread per postings object.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/bm25.h"
#include "fulltext/bytes.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/postings_serializer.h"

namespace ombry::fulltext {

inline constexpr uint32_t kTerminated = 2147483647u;

class SkipReader {
 public:
  SkipReader() = default;
  // Over a term's skip entries (empty for fewer than 128 documents).
  SkipReader(OwnedBytes skip, uint32_t doc_freq, IndexRecordOption layout);

  struct BlockInfo {
    bool bitpacked = false;
    uint8_t doc_width = 0, freq_width = 0;
    bool strict = false;
    uint32_t tf_sum = 0;
    uint8_t block_max_fieldnorm_id = 0;
    uint32_t block_max_tf = 0;
    uint32_t tail_docs = 0;
  };

  bool read_block_info();  // false when the entry is cut off
  void advance();
  uint32_t last_doc_in_block() const { return last_doc_in_block_; }
  uint32_t last_doc_in_previous_block() const { return last_doc_in_prev_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return info_; }
  bool damaged() const { return damaged_; }

 private:
  OwnedBytes skip_;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  uint32_t last_doc_in_block_ = kTerminated;
  uint32_t last_doc_in_prev_ = 0;
  uint32_t remaining_ = 0;
  BlockInfo info_;
  IndexRecordOption layout_ = IndexRecordOption::Basic;
  bool damaged_ = false;
};

enum class FreqReadingOption : uint8_t { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // `data` is the term's postings range; `field_option` the field's record
  // option, `requested` what the caller wants decoded.
  static BlockSegmentPostings open(uint32_t doc_freq, OwnedBytes data,
                                   IndexRecordOption field_option, IndexRecordOption requested);
  static BlockSegmentPostings empty();

  std::span<const uint32_t> docs() const { return {docs_, doc_len_}; }
  std::span<const uint32_t> freqs() const { return {freqs_, freq_len_}; }
  uint32_t doc(size_t i) const { return docs_[i]; }
  uint32_t freq(size_t i) const { return freqs_[i]; }
  uint32_t doc_freq() const { return doc_freq_; }
  const SkipReader& skip_reader() const { return skip_; }

  void load_block();
  void advance();
  // Index in the block of the first document not below target (0..128).
  size_t seek(uint32_t target);
  void shallow_seek(uint32_t target);
  // An upper bound of the scores of the current block's documents under
  // `bm25`. The stored block maximum was chosen under the segment's own
  // average field length (`set_segment_average`); the bound is widened so
  // that it holds under whatever average the query scores with.
  float block_max_score(const FieldNormReader& norms, const Bm25Weight& bm25);
  void set_segment_average(float avg) { segment_avg_ = avg; }
  bool damaged() const { return damaged_ || skip_.damaged(); }
  bool has_freqs() const { return mode_ != FreqReadingOption::NoFreq; }
  bool reads_freqs() const { return mode_ == FreqReadingOption::ReadFreq; }
  // Ends the postings: every slot TERMINATED, nothing more read.
  void mark_damaged();

 private:
  bool skip_to(uint32_t target);
  std::optional<float> block_max_;
  std::optional<float> segment_avg_;
  uint32_t docs_[128];
  uint32_t freqs_[128];
  size_t doc_len_ = 0, freq_len_ = 0;
  SkipReader skip_;
  OwnedBytes data_;
  uint32_t doc_freq_ = 0;
  bool loaded_ = false;
  FreqReadingOption mode_ = FreqReadingOption::NoFreq;
  bool damaged_ = false;
};

class SegmentPostings {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions);
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), {}); }

  uint32_t doc() const { return block_.doc(cursor_); }
  uint32_t advance();
  uint32_t seek(uint32_t target);
  uint32_t size_hint() const { return block_.doc_freq(); }
  uint32_t doc_freq() const { return block_.doc_freq(); }
  uint32_t term_freq() const { return block_.freq(cursor_); }
  uint32_t doc_freq_given_deletes(const ReadOnlyBitSet& alive) const;
  // Appends offset + each absolute position of the current document.
  Result<void, IoError> append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& out);
  bool damaged() const { return block_.damaged(); }
  BlockSegmentPostings& block_postings() { return block_; }

 private:
  BlockSegmentPostings block_;
  std::optional<PositionReader> positions_;
  size_t cursor_ = 0;
};

}  // namespace ombry::fulltext
