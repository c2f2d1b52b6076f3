#include "fulltext/segment_reader.h"

#include <bit>
#include <mutex>

#include "common/log.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

IndexRecordOption lesser(IndexRecordOption a, IndexRecordOption b) {
  return static_cast<uint8_t>(a) < static_cast<uint8_t>(b) ? a : b;
}

// A damaged index names ranges outside its sections: refused as data, not stopped.
Result<FileSlice, TindrelError> checked_range(const FileSlice& s, const ByteRange& r,
                                              const char* what) {
  if (r.start > r.end || r.end > s.len()) {
    return err(TindrelError(IoError::invalid_data(
        std::string(what) + " range " + std::to_string(r.start) + ".." + std::to_string(r.end) +
        " outside its " + std::to_string(s.len()) + " bytes")));
  }
  return s.sub_slice(r.start, r.end);
}

std::optional<IndexRecordOption> reader_record_option(const FieldType& t) {
  if (t.kind() == FieldType::Kind::Facet) return IndexRecordOption::Basic;
  return t.index_record_option();
}

}  // namespace

Result<std::shared_ptr<InvertedIndexReader>, TindrelError> InvertedIndexReader::open(
    TermDictionary dict, const FileSlice& postings_section, FileSlice positions,
    IndexRecordOption option) {
  if (postings_section.len() < 8) {
    return err(TindrelError(IoError::unexpected_eof("failed to fill whole buffer")));
  }
  auto [head, body] = postings_section.split(8);
  const OwnedBytes n = TRY(head.read_bytes());
  uint64_t tokens = 0;
  for (int i = 7; i >= 0; --i) tokens = (tokens << 8) | n[static_cast<size_t>(i)];
  return std::shared_ptr<InvertedIndexReader>(
      new InvertedIndexReader(std::move(dict), body, std::move(positions), option, tokens));
}

std::shared_ptr<InvertedIndexReader> InvertedIndexReader::empty(IndexRecordOption option) {
  return std::shared_ptr<InvertedIndexReader>(new InvertedIndexReader(
      TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), option, 0));
}

Result<std::optional<TermInfo>, TindrelError> InvertedIndexReader::get_term_info(
    const Term& term) const {
  return TRY(dict_.get(term.value_bytes()));
}

Result<BlockSegmentPostings, TindrelError> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  const FileSlice slice = TRY(checked_range(postings_, info.postings_range, "postings"));
  OwnedBytes bytes = TRY(slice.read_bytes());
  if (info.doc_freq >= 128) {
    // A skip length beyond the term's bytes is damage, reported as such.
    ByteReader r(bytes.as_span());
    const uint64_t skip_len = TRY(VInt::deserialize(r));
    if (skip_len > r.remaining()) {
      return err(TindrelError(IoError::invalid_data("skip data beyond the term's postings")));
    }
  }
  return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), option_, requested);
}

Result<SegmentPostings, TindrelError> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  const IndexRecordOption effective = lesser(requested, option_);
  BlockSegmentPostings block = TRY(read_block_postings_from_terminfo(info, effective));
  std::optional<PositionReader> positions;
  if (effective == IndexRecordOption::WithFreqsAndPositions) {
    const FileSlice slice = TRY(checked_range(positions_, info.positions_range, "positions"));
    positions = TRY(PositionReader::open(TRY(slice.read_bytes())));
  }
  return SegmentPostings(std::move(block), std::move(positions));
}

Result<std::optional<SegmentPostings>, TindrelError> InvertedIndexReader::read_postings(
    const Term& term, IndexRecordOption requested) const {
  auto info = TRY(get_term_info(term));
  if (!info) return std::optional<SegmentPostings>();
  return std::optional<SegmentPostings>(TRY(read_postings_from_terminfo(*info, requested)));
}

Result<uint32_t, TindrelError> InvertedIndexReader::doc_freq(const Term& term) const {
  auto info = TRY(get_term_info(term));
  return info ? info->doc_freq : 0u;
}

Result<ReadOnlyBitSet, TindrelError> open_alive_bitset(OwnedBytes bytes, uint32_t max_doc,
                                                       const std::string& path) {
  auto set = ReadOnlyBitSet::open(std::move(bytes));
  if (!set.ok()) return err(TindrelError(DataCorruption::in_file(path, set.error().message)));
  if (set->max_value() != max_doc || set->num_words() != (uint64_t{max_doc} + 63) / 64) {
    return err(TindrelError(DataCorruption::in_file(
        path, "deleted-documents set of bound " + std::to_string(set->max_value()) + " and " +
                  std::to_string(set->num_words()) + " words for " + std::to_string(max_doc) +
                  " documents")));
  }
  if (max_doc % 64 != 0 && set->num_words() > 0 &&
      (set->word(set->num_words() - 1) >> (max_doc % 64)) != 0) {
    return err(TindrelError(
        DataCorruption::in_file(path, "deleted-documents set marks documents past its bound")));
  }
  return std::move(set).value();
}

std::optional<ReadOnlyBitSet> intersect_alive_bitset(std::optional<ReadOnlyBitSet> left,
                                                     std::optional<ReadOnlyBitSet> right) {
  if (!left) return right;
  if (!right) return left;
  if (left->max_value() != right->max_value()) {
    fatal("assertion `left == right` failed: alive bit sets of different sizes");
  }
  return intersect_bitsets(*left, *right);
}

Result<std::shared_ptr<SegmentReader>, TindrelError> SegmentReader::open(
    const Segment& segment, std::optional<ReadOnlyBitSet> custom) {
  auto r = std::shared_ptr<SegmentReader>(new SegmentReader());
  r->terms_.emplace(TRY(CompositeFile::open(TRY(segment.open_read(SegmentComponent::Terms)))));
  r->store_ = TRY(segment.open_read(SegmentComponent::Store));
  r->postings_.emplace(
      TRY(CompositeFile::open(TRY(segment.open_read(SegmentComponent::Postings)))));
  if (auto pos = segment.open_read(SegmentComponent::Positions); pos.ok()) {
    r->positions_.emplace(TRY(CompositeFile::open(*pos)));
  } else {
    r->positions_.emplace(CompositeFile::empty());
  }
  r->schema_ = segment.schema();
  r->fast_ = TRY(segment.open_read(SegmentComponent::FastFields));
  r->fast_fields_.emplace(TRY(FastFieldReaders::open(r->fast_, r->schema_)));
  r->norms_.emplace(
      TRY(FieldNormReaders::open(TRY(segment.open_read(SegmentComponent::FieldNorms)))));
  const SegmentMeta& meta = segment.meta();
  std::optional<ReadOnlyBitSet> stored;
  if (meta.deletes() && meta.num_deleted_docs() != 0) {
    const std::string path = meta.relative_path(SegmentComponent::Delete);
    const FileSlice del = TRY(segment.open_read(SegmentComponent::Delete));
    stored = TRY(open_alive_bitset(TRY(del.read_bytes()), meta.max_doc(), path));
  }
  r->alive_ = intersect_alive_bitset(std::move(stored), std::move(custom));
  r->segment_id_ = meta.id();
  r->max_doc_ = meta.max_doc();
  r->num_docs_ = r->alive_ ? r->alive_->len() : r->max_doc_;
  r->delete_opstamp_ = meta.delete_opstamp();
  return r;
}

Result<std::shared_ptr<InvertedIndexReader>, TindrelError> SegmentReader::inverted_index(
    Field field) const {
  {
    std::shared_lock g(cache_mu_);
    if (auto it = cache_.find(field); it != cache_.end()) return it->second;
  }
  const FieldEntry& entry = schema_.entry(field);
  const auto option = reader_record_option(entry.field_type);
  if (!option) {
    OMBRY_LOG(warn, "tindrel::index::segment_reader",
              "Field " + debug_quote(entry.name) + " does not seem indexed.");
  }
  auto postings = postings_->open_read_with_idx(field, 0);
  if (!option || !postings)
    return InvertedIndexReader::empty(option.value_or(IndexRecordOption::Basic));
  auto terms = terms_->open_read_with_idx(field, 0);
  if (!terms) {
    return err(TindrelError(DataCorruption::comment_only(
        "Failed to open field " + debug_quote(entry.name) +
        "'s term dictionary in the composite file. Has the schema been modified?")));
  }
  auto positions = positions_->open_read_with_idx(field, 0);
  if (!positions) {
    return err(TindrelError(DataCorruption::comment_only(
        "Failed to open field " + debug_quote(entry.name) +
        "'s positions in the composite file. Has the schema been modified?")));
  }
  TermDictionary dict = TRY(TermDictionary::open(*terms));
  auto reader = TRY(InvertedIndexReader::open(std::move(dict), *postings, *positions, *option));
  std::unique_lock g(cache_mu_);
  cache_[field] = reader;
  return reader;
}

Result<FieldNormReader, TindrelError> SegmentReader::get_fieldnorms_reader(Field field) const {
  if (auto r = norms_->get_field(field)) return std::move(*r);
  return err(TindrelError::schema_error("Field norm not found for field " +
                                        debug_quote(schema_.entry(field).name) +
                                        ". Was the field set to record norm during indexing?"));
}

}  // namespace ombry::fulltext
