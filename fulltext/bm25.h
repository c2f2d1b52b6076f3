// BM25, the engine's one similarity: K1 = 1.2, B = 0.75, all in single
// precision in a fixed order so that scoring, explanations and block maxima
// agree bit for bit. The length-normalisation table of the 256 fieldnorm
// ids is shared by every copy of a weight.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

// A score and how it was computed.
struct Explanation {
  float value = 0;
  std::string description;
  std::vector<Explanation> details;
};

class Term;
using Field = uint32_t;

// Corpus statistics for term weights; a searcher implements it.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual Result<uint64_t, TindrelError> total_num_tokens(Field field) const = 0;
  virtual Result<uint64_t, TindrelError> total_num_docs() const = 0;
  virtual Result<uint64_t, TindrelError> doc_freq(const Term& term) const = 0;
};

class Bm25Weight {
 public:
  // Terms of one field (at least one): the field's average length from the
  // provider, the idfs summed in list order; the provider's first error.
  static Result<Bm25Weight, TindrelError> for_terms(const Bm25StatisticsProvider& stats,
                                                    const std::vector<Term>& terms);
  // Refuses a document frequency above the total (damaged statistics).
  static Result<Bm25Weight, TindrelError> for_one_term(uint64_t doc_freq, uint64_t total_docs,
                                                       float avg_field_length);
  static Result<Bm25Weight, TindrelError> for_one_term_without_explain(uint64_t doc_freq,
                                                                       uint64_t total_docs,
                                                                       float avg_field_length);
  // Several terms of one field: the idfs summed in list order.
  static Result<Bm25Weight, TindrelError> for_doc_freqs(const std::vector<uint64_t>& doc_freqs,
                                                        uint64_t total_docs,
                                                        float avg_field_length);
  static Bm25Weight create(Explanation idf_explanation, float avg_field_length);

  static float idf(uint64_t doc_freq, uint64_t total_docs);

  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    float t = static_cast<float>(term_freq);
    return (t / ((*table_)[fieldnorm_id] + t)) * scaled_idf_;
  }
  // Never below score() of any fieldnorm id and term frequency.
  float max_score() const;
  Bm25Weight boosted(float boost) const;
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float scaled_idf() const { return scaled_idf_; }
  float avg_field_length() const { return avg_field_length_; }
  float length_norm(uint8_t id) const { return (*table_)[id]; }
  const std::optional<Explanation>& idf_explanation() const { return idf_explanation_; }

 private:
  Bm25Weight() = default;
  std::optional<Explanation> idf_explanation_;
  std::shared_ptr<const std::array<float, 256>> table_;
  float scaled_idf_ = 0;
  float avg_field_length_ = 0;
};

}  // namespace ombry::fulltext
