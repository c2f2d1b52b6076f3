// Query evaluation in three stages: a `Query` (index-independent) compiles
// into a `Weight` for one searcher (statistics, boosts), which opens a
// `Scorer` per segment: a doc set over that segment's ids in strictly
// increasing order that also scores the doc it stands on. Queries and
// weights are immutable and shared by segment tasks; a scorer belongs to one
// task. Every doc set stands on its first doc (or TERMINATED) once built.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/bm25.h"
#include "fulltext/postings_reader.h"
#include "fulltext/schema.h"
#include "fulltext/term.h"

namespace ombry::fulltext {

class SegmentReader;
class Searcher;

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  auto operator<=>(const DocAddress&) const = default;
};

struct SeekDangerResult {
  bool found = false;
  uint32_t lower_bound = 0;  // when not found: no doc in [target, lower_bound)
};

using DocBlock = std::array<uint32_t, 64>;

class DocSet {
 public:
  virtual ~DocSet() = default;
  virtual uint32_t advance() = 0;
  virtual uint32_t seek(uint32_t target);
  virtual SeekDangerResult seek_danger(uint32_t target);
  virtual size_t fill_buffer(DocBlock& block);
  virtual uint32_t doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  virtual uint64_t cost() const { return size_hint(); }
  virtual uint32_t count(const ReadOnlyBitSet& alive);
  virtual uint32_t count_including_deleted();
};

class Scorer : public DocSet {
 public:
  virtual float score() = 0;
};

class EmptyScorer final : public Scorer {
 public:
  uint32_t advance() override { return kTerminated; }
  uint32_t doc() const override { return kTerminated; }
  uint32_t size_hint() const override { return 0; }
  float score() override { return 0; }
};

// Every doc id from 0 to max_doc - 1, each scoring 1.
class AllScorer final : public Scorer {
 public:
  explicit AllScorer(uint32_t max_doc) : max_doc_(max_doc), doc_(max_doc == 0 ? kTerminated : 0) {}
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  float score() override { return 1.0f; }

 private:
  uint32_t max_doc_;
  uint32_t doc_;
};

// Scoring enabled carries the searcher and its statistics; disabled only the schema.
class EnableScoring {
 public:
  static EnableScoring enabled_from_searcher(const Searcher& searcher);
  static EnableScoring disabled_from_schema(const Schema& schema) {
    return EnableScoring(nullptr, nullptr, &schema);
  }
  bool is_scoring_enabled() const { return searcher_ != nullptr; }
  const Searcher* searcher() const { return searcher_; }
  const Bm25StatisticsProvider* statistics() const { return stats_; }
  const Schema& schema() const { return *schema_; }

 private:
  EnableScoring(const Searcher* s, const Bm25StatisticsProvider* st, const Schema* sc)
      : searcher_(s), stats_(st), schema_(sc) {}
  const Searcher* searcher_;
  const Bm25StatisticsProvider* stats_;
  const Schema* schema_;
};

class Weight {
 public:
  virtual ~Weight() = default;
  virtual Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                               float boost) const = 0;
  virtual Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                                    uint32_t doc) const = 0;
  virtual Result<uint32_t, TindrelError> count(const SegmentReader& reader) const;
  virtual Result<void, TindrelError> for_each(const SegmentReader& reader,
                                              const std::function<void(uint32_t, float)>& cb) const;
  virtual Result<void, TindrelError> for_each_no_score(
      const SegmentReader& reader, const std::function<void(std::span<const uint32_t>)>& cb) const;
  // The callback sees every doc scoring strictly above the threshold in
  // force and answers the new threshold.
  virtual Result<void, TindrelError> for_each_pruning(
      float threshold, const SegmentReader& reader,
      const std::function<float(uint32_t, float)>& cb) const;
};

class Query {
 public:
  virtual ~Query() = default;
  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const = 0;
  virtual Result<Explanation, TindrelError> explain(const Searcher& searcher,
                                                    DocAddress address) const;
  virtual Result<size_t, TindrelError> count(const Searcher& searcher) const;
  virtual void query_terms(const std::function<void(const Term&, bool)>&) const {}
  virtual std::string debug() const = 0;
};

}  // namespace ombry::fulltext
