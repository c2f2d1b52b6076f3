#include "fulltext/index_merger.h"

#include <cmath>

#include "common/log.h"
#include "fulltext/fast_fields_port.h"
#include "fulltext/inverted_index_serializer.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kMergerTarget = "tindrel::indexer::merger";
constexpr uint32_t kNoDoc = UINT32_MAX;

bool merge_indexed(const FieldType& t) {
  return t.kind() == FieldType::Kind::Facet || t.is_indexed();
}

}  // namespace

Result<IndexMerger, TindrelError> IndexMerger::open(
    Schema schema, const std::vector<Segment>& segments,
    std::vector<std::optional<ReadOnlyBitSet>> alive) {
  IndexMerger m;
  m.schema_ = std::move(schema);
  alive.resize(segments.size());
  uint64_t total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentMeta& meta = segments[i].meta();
    if (meta.max_doc() == meta.num_deleted_docs()) continue;
    auto r = TRY(SegmentReader::open(segments[i], std::move(alive[i])));
    total += r->num_docs();
    m.readers_.push_back(std::move(r));
  }
  if (total >= kMaxMergedDocs) {
    return err(TindrelError::invalid_argument(
        "The segment resulting from this merge would have " + std::to_string(total) +
        " docs,which exceeds the limit " + std::to_string(kMaxMergedDocs) + "."));
  }
  m.max_doc_ = static_cast<uint32_t>(total);
  return m;
}

IndexMerger::Mapping IndexMerger::doc_id_mapping() const {
  Mapping m;
  m.new_to_old.reserve(max_doc_);
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const auto& r = *readers_[ord];
    if (r.has_deletes()) m.stacked = false;
    for (uint32_t d = 0; d < r.max_doc(); ++d)
      if (!r.is_deleted(d)) m.new_to_old.push_back({ord, d});
  }
  return m;
}

Result<void, TindrelError> IndexMerger::write_fieldnorms(CompositeWrite norms,
                                                         const Mapping& m) const {
  for (Field f = 0; f < schema_.num_fields(); ++f) {
    if (!schema_.entry(f).field_type.has_fieldnorms()) continue;
    std::vector<FieldNormReader> old;
    for (const auto& r : readers_) old.push_back(TRY(r->get_fieldnorms_reader(f)));
    std::vector<uint8_t> bytes;
    bytes.reserve(m.new_to_old.size());
    for (const auto& [ord, doc] : m.new_to_old) bytes.push_back(old[ord].fieldnorm_id(doc));
    TRY(norms.start_section(f).write_all(bytes));
  }
  TRY(norms.close());
  return {};
}

Result<void, TindrelError> IndexMerger::write_postings(InvertedIndexSerializer& out,
                                                       const FieldNormReaders& norms,
                                                       const Mapping& m) const {
  std::vector<std::vector<uint32_t>> old_to_new(readers_.size());
  for (size_t i = 0; i < readers_.size(); ++i) old_to_new[i].assign(readers_[i]->max_doc(), kNoDoc);
  for (uint32_t n = 0; n < m.new_to_old.size(); ++n) {
    const auto& [ord, doc] = m.new_to_old[n];
    old_to_new[ord][doc] = n;
  }
  for (Field f = 0; f < schema_.num_fields(); ++f) {
    std::optional<FieldNormReader> fn;
    if (auto r = norms.get_field(f)) fn = TRY(std::move(*r));
    if (!merge_indexed(schema_.entry(f).field_type)) continue;
    TRY(write_postings_for_field(f, out, std::move(fn), old_to_new));
  }
  return {};
}

Result<void, TindrelError> IndexMerger::write_postings_for_field(
    Field field, InvertedIndexSerializer& out, std::optional<FieldNormReader> norms,
    const std::vector<std::vector<uint32_t>>& old_to_new) const {
  std::vector<std::shared_ptr<InvertedIndexReader>> inverted;
  std::vector<TermStreamer> streams;
  uint64_t total_tokens = 0;
  for (const auto& r : readers_) {
    auto inv = TRY(r->inverted_index(field));
    if (!r->has_deletes()) {
      total_tokens += inv->total_num_tokens();
    } else if (auto fr = r->fieldnorm_readers().get_field(field)) {
      const FieldNormReader reader = TRY(std::move(*fr));
      uint64_t counts[256] = {};
      for (uint32_t d = 0; d < r->max_doc(); ++d)
        if (!r->is_deleted(d)) ++counts[reader.fieldnorm_id(d)];
      for (int id = 0; id < 256; ++id)
        total_tokens += counts[id] * id_to_fieldnorm(static_cast<uint8_t>(id));
    } else if (r->max_doc() != 0) {
      const double share = static_cast<double>(r->num_docs()) / static_cast<double>(r->max_doc());
      const double est = static_cast<double>(inv->total_num_tokens()) * share;
      total_tokens += est <= 0                       ? 0
                      : est >= 1.8446744073709552e19 ? UINT64_MAX
                                                     : static_cast<uint64_t>(est);
    }
    streams.push_back(inv->terms().stream());
    inverted.push_back(std::move(inv));
  }
  const IndexRecordOption option = serialized_record_option(schema_.entry(field).field_type);
  auto fs = TRY(out.new_field(field, total_tokens, std::move(norms)));
  TermMerger merger(std::move(streams));
  std::vector<uint32_t> positions, deltas;
  positions.reserve(1000);
  deltas.reserve(512);
  while (merger.advance()) {
    struct Kept {
      uint32_t ord;
      SegmentPostings postings;
    };
    std::vector<Kept> kept;
    uint32_t doc_freq = 0;
    for (const auto& [ord_index, term_ord] : merger.current()) {
      const uint32_t ord = static_cast<uint32_t>(ord_index);
      const TermInfo info = TRY(inverted[ord]->terms().term_info_from_ord(term_ord));
      SegmentPostings p = TRY(inverted[ord]->read_postings_from_terminfo(info, option));
      const auto& alive = readers_[ord]->alive_bitset();
      const uint32_t n = alive ? p.doc_freq_given_deletes(*alive) : p.doc_freq();
      if (n == 0) continue;
      doc_freq += n;
      kept.push_back({ord, std::move(p)});
    }
    if (doc_freq == 0) continue;
    const bool has_freqs = !kept[0].postings.block_postings().freqs().empty();
    for (auto& k : kept) {
      if (k.postings.block_postings().freqs().empty() == has_freqs) {
        return err(TindrelError(
            DataCorruption::comment_only("Term freqs are inconsistent across segments")));
      }
    }
    TRY(fs->new_term(merger.key(), doc_freq, has_freqs));
    for (auto& k : kept) {
      for (uint32_t d = k.postings.doc(); d != kTerminated; d = k.postings.advance()) {
        const uint32_t nd = d < old_to_new[k.ord].size() ? old_to_new[k.ord][d] : kNoDoc;
        if (nd == kNoDoc) continue;
        positions.clear();
        deltas.clear();
        uint32_t tf = 0;
        if (has_freqs) {
          TRY(k.postings.append_positions_with_offset(0, positions));
          tf = k.postings.term_freq();
          uint32_t prev = 0;
          for (uint32_t p : positions) {
            deltas.push_back(p - prev);
            prev = p;
          }
        }
        fs->write_doc(nd, tf,
                      option == IndexRecordOption::WithFreqsAndPositions
                          ? std::span<const uint32_t>(deltas)
                          : std::span<const uint32_t>());
      }
      if (k.postings.damaged()) {
        return err(TindrelError(IoError::invalid_data("damaged postings met while merging")));
      }
    }
    TRY(fs->close_term());
  }
  TRY(fs->close());
  return {};
}

Result<void, TindrelError> IndexMerger::write_storable_fields(StoreWriter& store) const {
  for (const auto& r : readers_) {
    auto reader = TRY(StoreReader::open(r->store_file(), 1));
    size_t blocks = 0;
    if (!r->has_deletes() && reader->compressor() == store.compressor()) {
      auto cur = reader->checkpoint_cursor();
      while (blocks < 7 && cur.next()) ++blocks;
    }
    if (blocks >= 6) {
      TRY(store.stack(*reader));
      continue;
    }
    const ReadOnlyBitSet* alive = r->alive_bitset() ? &*r->alive_bitset() : nullptr;
    auto it = reader->iter_raw(alive);
    while (auto doc = it.next()) {
      OwnedBytes bytes = TRY(std::move(*doc));
      TRY(store.store_bytes(bytes.as_span()));
    }
  }
  return {};
}

Result<uint32_t, TindrelError> IndexMerger::write(SegmentSerializer serializer) const {
  const Mapping mapping = doc_id_mapping();
  OMBRY_LOG(debug, kMergerTarget, "write-fieldnorms");
  if (auto norms = serializer.extract_fieldnorms_serializer()) {
    TRY(write_fieldnorms(std::move(*norms), mapping));
  }
  OMBRY_LOG(debug, kMergerTarget, "write-postings");
  const FileSlice norms_file = TRY(serializer.segment().open_read(SegmentComponent::FieldNorms));
  const FieldNormReaders norms = TRY(FieldNormReaders::open(norms_file));
  TRY(write_postings(serializer.postings_serializer(), norms, mapping));
  OMBRY_LOG(debug, kMergerTarget, "write-storagefields");
  TRY(write_storable_fields(serializer.store_writer()));
  OMBRY_LOG(debug, kMergerTarget, "write-fastfields");
  FastFieldsMergeInput input;
  for (const auto& r : readers_) {
    input.files.push_back(r->fast_fields_file());
    input.row_counts.push_back(r->max_doc());
  }
  input.stacked = mapping.stacked;
  input.new_to_old = mapping.new_to_old;
  TRY(merge_fast_fields(schema_, input, serializer.fast_field_write()));
  OMBRY_LOG(debug, kMergerTarget, "close-serializer");
  TRY(std::move(serializer).close());
  return max_doc_;
}

}  // namespace ombry::fulltext
