// `TermQuery`: the documents whose field holds one exact term, scored by
// BM25. Also the delete target of the index writer: a term on the row-id
// field with scoring disabled. Postings that turn out damaged while a
// weight walks them end the walk with an invalid-data error, so no caller
// takes a cut list for a whole one.
#pragma once

#include "fulltext/query.h"

namespace ombry::fulltext {

class TermScorer final : public Scorer {
 public:
  TermScorer(SegmentPostings postings, FieldNormReader norms, Bm25Weight bm25)
      : postings_(std::move(postings)), norms_(std::move(norms)), bm25_(std::move(bm25)) {}
  uint32_t advance() override { return postings_.advance(); }
  uint32_t seek(uint32_t target) override { return postings_.seek(target); }
  uint32_t doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  float score() override {
    return bm25_.score(norms_.fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  Explanation explain() const {
    return bm25_.explain(norms_.fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  float max_score() const { return bm25_.max_score(); }
  bool damaged() const { return postings_.damaged(); }
  bool reads_freqs() { return postings_.block_postings().reads_freqs(); }
  // Block-max pruning: moves the skip state to the block holding `target`
  // without decoding it; the cursor is only read again after a seek.
  void shallow_seek(uint32_t target) { postings_.block_postings().shallow_seek(target); }
  uint32_t last_doc_in_block() {
    return postings_.block_postings().skip_reader().last_doc_in_block();
  }
  float block_max_score() { return postings_.block_postings().block_max_score(norms_, bm25_); }
  const Bm25Weight& bm25() const { return bm25_; }

 private:
  SegmentPostings postings_;
  FieldNormReader norms_;
  Bm25Weight bm25_;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, Bm25Weight bm25, bool scoring, IndexRecordOption option)
      : term_(std::move(term)), bm25_(std::move(bm25)), scoring_(scoring), option_(option) {}

  struct Outcome {
    enum class Kind : uint8_t { Matched, Absent, EveryDoc } kind;
    std::unique_ptr<TermScorer> scorer;
    uint32_t max_doc = 0;
  };
  Result<Outcome, TindrelError> specialized_scorer(const SegmentReader& reader, float boost) const;

  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;
  Result<uint32_t, TindrelError> count(const SegmentReader& reader) const override;
  Result<void, TindrelError> for_each(
      const SegmentReader& reader, const std::function<void(uint32_t, float)>& cb) const override;
  Result<void, TindrelError> for_each_no_score(
      const SegmentReader& reader,
      const std::function<void(std::span<const uint32_t>)>& cb) const override;
  Result<void, TindrelError> for_each_pruning(
      float threshold, const SegmentReader& reader,
      const std::function<float(uint32_t, float)>& cb) const override;
  const Term& term() const { return term_; }

 private:
  Result<void, TindrelError> damage_of(const Scorer& s) const;
  Term term_;
  Bm25Weight bm25_;
  bool scoring_;
  IndexRecordOption option_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermQuery>(term_, option_);
  }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  Result<TermWeight, TindrelError> specialized_weight(EnableScoring scoring) const;
  void query_terms(const std::function<void(const Term&, bool)>& visit) const override {
    visit(term_, false);
  }
  std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
  const Term& term() const { return term_; }

 private:
  Term term_;
  IndexRecordOption option_;
};

}  // namespace ombry::fulltext
