// Range queries: the documents whose value in one field lies between two
// bounds, each included, excluded or open. Indexed fields walk the term
// dictionary between the bounds and gather every term's documents; fast
// fields scan their column in growing windows: numbers and dates in their
// order-preserving u64 form, text and bytes as the range of term ordinals
// of the column's dictionary, IP addresses as 128-bit values, JSON paths by
// the value type of the bounds (a number bound converted to the kind of
// the path's numeric column). Every match scores the boost. Both bounds
// open matches every document of the field (every term of an indexed
// field, every document of a fast field).
#pragma once

#include <optional>
#include <vector>

#include "fulltext/fst.h"
#include "fulltext/query.h"

namespace ombry::fulltext {

struct TermBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::optional<Term> term;
  static TermBound unbounded() { return {}; }
  static TermBound included(Term t) { return {Kind::Included, std::move(t)}; }
  static TermBound excluded(Term t) { return {Kind::Excluded, std::move(t)}; }
};

class InvertedIndexRangeWeight final : public Weight {
 public:
  InvertedIndexRangeWeight(Field field, Bound lower, Bound upper, std::optional<uint64_t> limit)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;

 private:
  Field field_;
  Bound lower_, upper_;
  std::optional<uint64_t> limit_;
};

class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(TermBound lower, TermBound upper)
      : lower_(std::move(lower)), upper_(std::move(upper)) {}
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;

 private:
  TermBound lower_, upper_;
};

class RangeQuery final : public Query {
 public:
  // Terms of one field; `field` names it when both bounds are open.
  RangeQuery(Field field, TermBound lower, TermBound upper)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)) {}
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  std::string debug() const override;

 private:
  Field field_;
  TermBound lower_, upper_;
};

}  // namespace ombry::fulltext
