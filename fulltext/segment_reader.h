// Read access to one segment as it stood when opened: per-field inverted
// indexes (built on first use and cached), field norms, the store and fast
// field files, and the live documents. Readers are immutable but for the
// cache and are shared by any number of threads; every range taken from the
// files is checked, so a damaged segment gives errors, never a stop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/composite_file.h"
#include "fulltext/fast_field_reader.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/index.h"
#include "fulltext/postings_reader.h"
#include "fulltext/term.h"
#include "fulltext/term_dictionary.h"

namespace ombry::fulltext {

// One field's inverted index in one segment.
class InvertedIndexReader {
 public:
  // The postings section begins with the field's token count (u64 LE).
  static Result<std::shared_ptr<InvertedIndexReader>, TindrelError> open(
      TermDictionary dict, const FileSlice& postings_section, FileSlice positions,
      IndexRecordOption option);
  static std::shared_ptr<InvertedIndexReader> empty(IndexRecordOption option);

  const TermDictionary& terms() const { return dict_; }
  IndexRecordOption record_option() const { return option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }

  Result<std::optional<TermInfo>, TindrelError> get_term_info(const Term& term) const;
  // The effective option is the lesser of `requested` and the field's.
  Result<SegmentPostings, TindrelError> read_postings_from_terminfo(
      const TermInfo& info, IndexRecordOption requested) const;
  Result<BlockSegmentPostings, TindrelError> read_block_postings_from_terminfo(
      const TermInfo& info, IndexRecordOption requested) const;
  // Nothing when the term is absent from this segment.
  Result<std::optional<SegmentPostings>, TindrelError> read_postings(
      const Term& term, IndexRecordOption requested) const;
  Result<uint32_t, TindrelError> doc_freq(const Term& term) const;

 private:
  InvertedIndexReader(TermDictionary d, FileSlice p, FileSlice q, IndexRecordOption o, uint64_t n)
      : dict_(std::move(d)),
        postings_(std::move(p)),
        positions_(std::move(q)),
        option_(o),
        total_num_tokens_(n) {}
  TermDictionary dict_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption option_;
  uint64_t total_num_tokens_;
};

// Opens a ".del" body: the bound must equal `max_doc`, the words cover it
// exactly and no bit is set at or above it; anything else is corruption of `path`.
Result<ReadOnlyBitSet, TindrelError> open_alive_bitset(OwnedBytes bytes, uint32_t max_doc,
                                                       const std::string& path);

class SegmentReader {
 public:
  // `custom` restricts the live documents further (merges); search passes none.
  static Result<std::shared_ptr<SegmentReader>, TindrelError> open(
      const Segment& segment, std::optional<ReadOnlyBitSet> custom = std::nullopt);

  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<uint64_t> delete_opstamp() const { return delete_opstamp_; }
  uint32_t max_doc() const { return max_doc_; }
  uint32_t num_docs() const { return num_docs_; }
  uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return alive_.has_value(); }
  const std::optional<ReadOnlyBitSet>& alive_bitset() const { return alive_; }
  bool is_deleted(uint32_t doc) const { return alive_ && !alive_->contains(doc); }
  const Schema& schema() const { return schema_; }
  const FileSlice& store_file() const { return store_; }
  const FileSlice& fast_fields_file() const { return fast_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const FieldNormReaders& fieldnorm_readers() const { return *norms_; }

  Result<std::shared_ptr<InvertedIndexReader>, TindrelError> inverted_index(Field field) const;
  Result<FieldNormReader, TindrelError> get_fieldnorms_reader(Field field) const;

 private:
  SegmentReader() = default;
  SegmentId segment_id_ = SegmentId::from_bytes({});
  std::optional<uint64_t> delete_opstamp_;
  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  std::optional<CompositeFile> terms_, postings_, positions_;
  FileSlice store_ = FileSlice::empty();
  FileSlice fast_ = FileSlice::empty();
  std::optional<FastFieldReaders> fast_fields_;
  std::optional<FieldNormReaders> norms_;
  Schema schema_;
  std::optional<ReadOnlyBitSet> alive_;
  mutable std::shared_mutex cache_mu_;
  mutable std::map<Field, std::shared_ptr<InvertedIndexReader>> cache_;
};

// Both sets (when present) must have the same bound.
std::optional<ReadOnlyBitSet> intersect_alive_bitset(std::optional<ReadOnlyBitSet> left,
                                                     std::optional<ReadOnlyBitSet> right);

}  // namespace ombry::fulltext
