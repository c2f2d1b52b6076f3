#include "fulltext/query.h"

#include "fulltext/searcher.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

uint32_t DocSet::seek(uint32_t target) {
  uint32_t d = doc();
  while (d < target) d = advance();
  return d;
}

SeekDangerResult DocSet::seek_danger(uint32_t target) {
  if (target > kTerminated - 1) return {false, target};
  if (doc() < target) seek(target);
  if (doc() == target) return {true, target};
  return {false, doc()};
}

size_t DocSet::fill_buffer(DocBlock& block) {
  if (doc() == kTerminated) return 0;
  size_t n = 0;
  while (n < block.size()) {
    block[n++] = doc();
    if (advance() == kTerminated) break;
  }
  return n;
}

uint32_t DocSet::count(const ReadOnlyBitSet& alive) {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != kTerminated; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (uint32_t d = doc(); d != kTerminated; d = advance()) ++n;
  return n;
}

uint32_t AllScorer::advance() {
  if (doc_ == kTerminated) return doc_;
  doc_ = doc_ + 1 >= max_doc_ ? kTerminated : doc_ + 1;
  return doc_;
}

uint32_t AllScorer::seek(uint32_t target) {
  if (doc_ == kTerminated || target <= doc_) return doc_;
  doc_ = target >= max_doc_ ? kTerminated : target;
  return doc_;
}

EnableScoring EnableScoring::enabled_from_searcher(const Searcher& searcher) {
  return EnableScoring(&searcher, &searcher, &searcher.schema());
}

Result<uint32_t, TindrelError> Weight::count(const SegmentReader& reader) const {
  auto s = TRY(scorer(reader, 1.0f));
  if (reader.alive_bitset()) return s->count(*reader.alive_bitset());
  return s->count_including_deleted();
}

Result<void, TindrelError> Weight::for_each(const SegmentReader& reader,
                                            const std::function<void(uint32_t, float)>& cb) const {
  auto s = TRY(scorer(reader, 1.0f));
  for (uint32_t d = s->doc(); d != kTerminated; d = s->advance()) cb(d, s->score());
  return {};
}

Result<void, TindrelError> Weight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const uint32_t>)>& cb) const {
  auto s = TRY(scorer(reader, 1.0f));
  DocBlock block;
  for (;;) {
    const size_t n = s->fill_buffer(block);
    cb(std::span<const uint32_t>(block.data(), n));
    if (n < block.size()) break;
  }
  return {};
}

Result<void, TindrelError> Weight::for_each_pruning(
    float threshold, const SegmentReader& reader,
    const std::function<float(uint32_t, float)>& cb) const {
  auto s = TRY(scorer(reader, 1.0f));
  for (uint32_t d = s->doc(); d != kTerminated; d = s->advance()) {
    const float score = s->score();
    if (score > threshold) threshold = cb(d, score);
  }
  return {};
}

Result<Explanation, TindrelError> Query::explain(const Searcher& searcher,
                                                 DocAddress address) const {
  auto w = TRY(weight(EnableScoring::enabled_from_searcher(searcher)));
  return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

Result<size_t, TindrelError> Query::count(const Searcher& searcher) const {
  auto w = TRY(weight(EnableScoring::disabled_from_schema(searcher.schema())));
  size_t n = 0;
  for (const auto& r : searcher.segment_readers()) n += TRY(w->count(*r));
  return n;
}

}  // namespace ombry::fulltext
