#include "fulltext/bm25.h"

#include <cmath>

#include "fulltext/fieldnorm.h"
#include "fulltext/term.h"

namespace ombry::fulltext {

namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kK1Plus1 = 2.2f;

std::shared_ptr<const std::array<float, 256>> make_table(float avg) {
  auto t = std::make_shared<std::array<float, 256>>();
  for (int i = 0; i < 256; ++i) {
    float dl = static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(i)));
    // K1 * (1 - B + B * dl / avgdl), in exactly this order.
    float x = dl * kB;
    x = x / avg;
    x = x + 0.25f;
    (*t)[i] = x * kK1;
  }
  return t;
}

Result<void, TindrelError> check(uint64_t n, uint64_t total) {
  if (n > total) {
    return err(TindrelError::internal_error(std::to_string(total) + " >= " + std::to_string(n)));
  }
  return {};
}

}  // namespace

float Bm25Weight::idf(uint64_t doc_freq, uint64_t total_docs) {
  float x =
      (static_cast<float>(total_docs - doc_freq) + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
  return std::log(1.0f + x);
}

Bm25Weight Bm25Weight::create(Explanation idf_explanation, float avg_field_length) {
  Bm25Weight w;
  w.scaled_idf_ = idf_explanation.value * kK1Plus1;
  w.table_ = make_table(avg_field_length);
  w.avg_field_length_ = avg_field_length;
  w.idf_explanation_ = std::move(idf_explanation);
  return w;
}

Result<Bm25Weight, TindrelError> Bm25Weight::for_one_term(uint64_t n, uint64_t total, float avg) {
  TRY(check(n, total));
  Explanation e{idf(n, total), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", {}};
  e.details.push_back({static_cast<float>(n), "n, number of docs containing this term", {}});
  e.details.push_back({static_cast<float>(total), "N, total number of docs", {}});
  return create(std::move(e), avg);
}

Result<Bm25Weight, TindrelError> Bm25Weight::for_one_term_without_explain(uint64_t n,
                                                                          uint64_t total,
                                                                          float avg) {
  TRY(check(n, total));
  Bm25Weight w;
  w.scaled_idf_ = idf(n, total) * kK1Plus1;
  w.table_ = make_table(avg);
  w.avg_field_length_ = avg;
  return w;
}

Result<Bm25Weight, TindrelError> Bm25Weight::for_doc_freqs(const std::vector<uint64_t>& dfs,
                                                           uint64_t total, float avg) {
  if (dfs.empty()) fatal("Bm25 requires at least one term");
  if (dfs.size() == 1) return for_one_term(dfs[0], total, avg);
  float sum = 0;
  for (uint64_t n : dfs) {
    TRY(check(n, total));
    sum += idf(n, total);
  }
  return create(Explanation{sum, "idf", {}}, avg);
}

Result<Bm25Weight, TindrelError> Bm25Weight::for_terms(const Bm25StatisticsProvider& stats,
                                                       const std::vector<Term>& terms) {
  if (terms.empty()) fatal("Bm25 requires at least one term");
  const Field field = terms[0].field();
  for (const auto& t : terms) {
    if (t.field() != field) fatal("All terms must belong to the same field.");
  }
  const uint64_t tokens = TRY(stats.total_num_tokens(field));
  const uint64_t total = TRY(stats.total_num_docs());
  const float avg = static_cast<float>(tokens) / static_cast<float>(total);
  std::vector<uint64_t> dfs;
  for (const auto& t : terms) dfs.push_back(TRY(stats.doc_freq(t)));
  return for_doc_freqs(dfs, total, avg);
}

// An upper bound of every score: the largest term frequency at the shortest
// length. (Id 255 is the longest field and so the smallest factor, which would
// let pruning drop documents that score higher.)
float Bm25Weight::max_score() const { return score(0, 2013265944u); }

Bm25Weight Bm25Weight::boosted(float boost) const {
  Bm25Weight w = *this;
  w.scaled_idf_ = scaled_idf_ * boost;
  return w;
}

Explanation Bm25Weight::explain(uint8_t id, uint32_t tf) const {
  float t = static_cast<float>(tf);
  float factor = t / (t + (*table_)[id]);
  Explanation top{scaled_idf_ * factor, "TermQuery, product of...", {}};
  top.details.push_back({kK1Plus1, "(K1+1)", {}});
  if (idf_explanation_) top.details.push_back(*idf_explanation_);
  Explanation tfn{factor, "freq / (freq + k1 * (1 - b + b * dl / avgdl))", {}};
  tfn.details.push_back({t, "freq, occurrences of term within document", {}});
  tfn.details.push_back({kK1, "k1, term saturation parameter", {}});
  tfn.details.push_back({kB, "b, length normalization parameter", {}});
  tfn.details.push_back({static_cast<float>(id_to_fieldnorm(id)), "dl, length of field", {}});
  tfn.details.push_back({avg_field_length_, "avgdl, average length of field", {}});
  top.details.push_back(std::move(tfn));
  return top;
}

}  // namespace ombry::fulltext
