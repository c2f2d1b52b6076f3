// `BooleanQuery`: clauses tagged Should / Must / MustNot. A document must
// match every Must clause, no MustNot clause and at least
// `minimum_number_should_match` Should clauses; its score sums the
// matching clauses' scores. Per segment the weight picks the cheapest
// structure (union of term scorers served by block-max WAND, windowed
// union, minimum-match disjunction, intersection, required-optional,
// exclusion). Queries and weights are immutable and shared by segment tasks.
#pragma once

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "fulltext/occur.h"
#include "fulltext/scorers.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses, size_t minimum,
                bool scoring, Combiner combiner = Combiner::Sum)
      : clauses_(std::move(clauses)), minimum_(minimum), scoring_(scoring), combiner_(combiner) {}

  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;
  Result<void, TindrelError> for_each_pruning(
      float threshold, const SegmentReader& reader,
      const std::function<float(uint32_t, float)>& cb) const override;

  // A union of frequency-reading term scorers (block-max WAND can serve
  // it), or any other scorer.
  using Specialized =
      std::variant<std::vector<std::unique_ptr<TermScorer>>, std::unique_ptr<Scorer>>;
  Result<Specialized, TindrelError> complex_scorer(const SegmentReader& reader, float boost,
                                                   Combiner combiner) const;

 private:
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses_;
  size_t minimum_;
  bool scoring_;
  Combiner combiner_;
};

class BooleanQuery final : public Query {
 public:
  explicit BooleanQuery(std::vector<std::pair<Occur, std::unique_ptr<Query>>> clauses,
                        size_t minimum = 0)
      : clauses_(std::move(clauses)), minimum_(minimum) {}
  std::unique_ptr<Query> box_clone() const override;
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    for (const auto& [o, q] : clauses_) q->query_terms(v);
  }
  std::string debug() const override;
  const std::vector<std::pair<Occur, std::unique_ptr<Query>>>& clauses() const { return clauses_; }
  size_t minimum_number_should_match() const { return minimum_; }

 private:
  std::vector<std::pair<Occur, std::unique_ptr<Query>>> clauses_;
  size_t minimum_;
};

// Visits, in increasing doc order, every doc of the union of `scorers`
// whose summed score beats the threshold in force; the callback answers
// the new threshold. Returns the first damaged postings error.
Result<void, TindrelError> block_wand(std::vector<std::unique_ptr<TermScorer>> scorers,
                                      float threshold,
                                      const std::function<float(uint32_t, float)>& cb);

}  // namespace ombry::fulltext
