// Writing one segment's inverted index, field by field and term by term:
// the term dictionary (".term"), the postings with skip and block-max data
// (".idx") and the positions (".pos"), each a composite file with one
// section per field. Per-term bytes stay in memory until the term closes.
// Used by the one thread that finalises or merges a segment.
//
// Postings of a term with n documents: when n >= 128 a VInt skip length and
// one skip entry per full block (u32 last doc, doc width | 0x40, then with
// term frequencies: frequency width, [u32 frequency sum with positions],
// block-max fieldnorm id, block-max term frequency capped at 255); the full
// blocks (strict doc deltas, then frequencies minus 1, packed 128 at a
// time); the tail as VInt doc deltas then VInt frequencies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/bm25.h"
#include "fulltext/composite_file.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/term_dictionary.h"

namespace ombry::fulltext {

enum class IndexRecordOption : uint8_t { Basic, WithFreqs, WithFreqsAndPositions };

// Positions of one term: VInt count m of full blocks, m widths, m packed
// blocks of 128 deltas, then the tail deltas as VInts.
class PositionSerializer {
 public:
  explicit PositionSerializer(CountingWriter& out)
      : out_(&out), section_start_(out.bytes_written()) {}
  void write_position_deltas(std::span<const uint32_t> deltas);
  // Writes the term's positions; returns the section's byte count after them.
  Result<uint64_t, IoError> close_term();
  uint64_t written() const { return out_->bytes_written() - section_start_; }

 private:
  void flush_block();
  CountingWriter* out_;
  uint64_t section_start_;
  std::vector<uint32_t> block_;
  std::vector<uint8_t> widths_;
  std::vector<uint8_t> bytes_;
};

class PositionReader {
 public:
  static Result<PositionReader, IoError> open(OwnedBytes bytes);
  // Fills `out` with the deltas from `offset` on; reading past the term's
  // deltas or into damaged blocks is an error.
  Result<void, IoError> read(uint64_t offset, std::span<uint32_t> out);
  // An upper bound on the deltas the term holds: full blocks plus one
  // variable-length tail of at most 128. Callers size buffers by it.
  uint64_t max_deltas() const { return uint64_t{orig_widths_.len()} * 128 + 128; }

 private:
  Result<void, IoError> load_block(uint64_t k);
  OwnedBytes widths_, packed_, orig_widths_, orig_packed_;
  uint64_t anchor_offset_ = 0;
  int64_t block_offset_ = INT64_MAX;
  uint32_t block_[128] = {};
  size_t block_len_ = 0;
};

class FieldSerializer {
 public:
  // Registers the field's section in the three composite files and writes
  // the field's token count. The writers must outlive the field serializer.
  static Result<std::unique_ptr<FieldSerializer>, IoError> create(
      CompositeWrite& terms, CompositeWrite& postings, CompositeWrite& positions, Field field,
      IndexRecordOption option, uint64_t total_num_tokens,
      std::optional<FieldNormReader> fieldnorms);

  Result<void, IoError> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                 bool record_term_freq);
  // Doc ids strictly increase within a term; deltas.size() == term_freq with positions.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  Result<void, IoError> close_term();
  Result<void, IoError> close();

 private:
  FieldSerializer(IndexRecordOption option, CountingWriter& postings, TermDictionaryBuilder dict,
                  std::optional<FieldNormReader> fieldnorms, float avg_len);
  void write_block();
  uint8_t fieldnorm_id(uint32_t doc) const;

  IndexRecordOption option_;
  CountingWriter* postings_;
  uint64_t postings_start_;
  TermDictionaryBuilder dict_;
  std::optional<PositionSerializer> positions_;
  std::optional<FieldNormReader> fieldnorms_;
  float avg_len_;
  bool term_open_ = false;
  bool term_has_freqs_ = false;
  TermInfo info_;
  std::optional<Bm25Weight> bm25_;
  uint32_t docs_[128];
  uint32_t freqs_[128];
  size_t block_len_ = 0;
  uint32_t last_encoded_doc_ = 0;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> skip_;
};

}  // namespace ombry::fulltext
