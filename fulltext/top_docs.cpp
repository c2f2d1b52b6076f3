#include "fulltext/top_docs.h"

#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

Result<std::vector<ScoredAddress>, TindrelError> collect_segment_top_k(size_t k,
                                                                       const Weight& weight,
                                                                       const SegmentReader& reader,
                                                                       uint32_t segment_ord) {
  TopNComputer<uint32_t> top(k, reader.max_doc());
  const auto& alive = reader.alive_bitset();
  if (alive) {
    top.set_threshold(kLowestFinite);
    float running = kLowestFinite;
    TRY(weight.for_each_pruning(kLowestFinite, reader, [&](uint32_t doc, float score) {
      if (!alive->contains(doc)) return running;
      top.push(score, doc);
      running = top.threshold().value_or(kLowestFinite);
      return running;
    }));
  } else {
    TRY(weight.for_each_pruning(kLowestFinite, reader, [&](uint32_t doc, float score) {
      top.push(score, doc);
      return top.threshold().value_or(kLowestFinite);
    }));
  }
  auto& buf = top.buffer();
  if (buf.size() > k) top.truncate_top_n();
  std::vector<ScoredAddress> out;
  out.reserve(buf.size());
  for (const auto& c : buf) out.push_back({c.score, DocAddress{segment_ord, c.doc}});
  return out;
}

}  // namespace ombry::fulltext
