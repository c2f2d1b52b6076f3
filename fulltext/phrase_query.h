// Phrase queries: terms of one field at given relative positions, with an
// optional slop (positions may be up to that far apart, carried across the
// terms), and phrase-prefix queries whose last term is expanded to at most
// `max_expansions` dictionary terms starting with it. The number of phrase
// occurrences in a document takes the role of the term frequency in BM25.
// Positions are decoded only for documents all terms share.
#pragma once

#include <optional>
#include <vector>

#include "fulltext/query.h"

namespace ombry::fulltext {

struct PostingsWithOffset {
  SegmentPostings postings;
  uint32_t offset;
};

class PhraseScorer final : public Scorer {
 public:
  // `offset` is added to the largest term offset (1 for the phrase part of
  // a phrase-prefix query, 0 otherwise). Needs two or more postings.
  PhraseScorer(std::vector<std::pair<uint32_t, SegmentPostings>> terms,
               std::optional<Bm25Weight> bm25, FieldNormReader norms, uint32_t slop,
               uint32_t offset);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDangerResult seek_danger(uint32_t target) override;
  uint32_t doc() const override { return members_[0].postings.doc(); }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  float score() override;
  uint32_t phrase_count() const { return phrase_count_; }
  uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
  bool damaged() const;
  // The candidate positions of all terms but the last, intersected with
  // the last term's (the phrase-prefix query continues from them).
  std::vector<uint32_t>& exact_end_positions();

 private:
  uint32_t align(uint32_t candidate);
  uint32_t advance_docs();
  bool phrase_match();
  void positions_of(size_t i, std::vector<uint32_t>& out);
  uint32_t carry(bool keep);

  std::vector<PostingsWithOffset> members_;  // by doc frequency; [0] drives
  std::vector<size_t> order_;                // member index of term i (offset order)
  std::vector<uint32_t> left_, right_, left_slops_, scratch_pos_, scratch_slops_;
  std::optional<Bm25Weight> bm25_;
  FieldNormReader norms_;
  uint32_t phrase_count_ = 0;
  uint32_t slop_;
  bool io_error_ = false;
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<std::pair<uint32_t, Term>> terms, std::optional<Bm25Weight> bm25,
               uint32_t slop)
      : terms_(std::move(terms)), bm25_(std::move(bm25)), slop_(slop) {}
  Result<std::optional<std::unique_ptr<PhraseScorer>>, TindrelError> phrase_scorer(
      const SegmentReader& reader, float boost) const;
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;

 private:
  std::vector<std::pair<uint32_t, Term>> terms_;
  std::optional<Bm25Weight> bm25_;
  uint32_t slop_;
};

class PhraseQuery final : public Query {
 public:
  // Two or more terms of one field, with their position offsets.
  static PhraseQuery new_with_offset_and_slop(std::vector<std::pair<uint32_t, Term>> terms,
                                              uint32_t slop);
  static PhraseQuery create(std::vector<Term> terms);
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    for (const auto& [o, t] : terms_) v(t, true);
  }
  std::string debug() const override;
  std::vector<Term> phrase_terms() const;
  Field field() const { return field_; }
  uint32_t slop() const { return slop_; }

 private:
  Field field_ = 0;
  std::vector<std::pair<uint32_t, Term>> terms_;
  uint32_t slop_ = 0;
};

class PhrasePrefixScorer final : public Scorer {
 public:
  // One preceding term (`one`) or a phrase scorer over several (`many`).
  PhrasePrefixScorer(std::optional<std::pair<SegmentPostings, uint32_t>> one,
                     std::unique_ptr<PhraseScorer> many, std::vector<SegmentPostings> expansions,
                     uint32_t expansion_shift);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDangerResult seek_danger(uint32_t target) override;
  uint32_t doc() const override;
  uint32_t size_hint() const override;
  float score() override;
  uint32_t pair_count() const { return pair_count_; }

 private:
  bool matches_prefix();
  void move_one(uint32_t target, bool seek);
  std::optional<SegmentPostings> one_;
  uint32_t term_shift_ = 0;
  std::vector<uint32_t> term_positions_;
  std::unique_ptr<PhraseScorer> many_;
  std::vector<SegmentPostings> expansions_;
  uint32_t expansion_shift_;
  std::vector<uint32_t> buffer_;
  uint32_t pair_count_ = 0;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<std::pair<uint32_t, Term>> terms, std::pair<uint32_t, Term> prefix,
                     std::optional<Bm25Weight> bm25, uint32_t max_expansions)
      : terms_(std::move(terms)),
        prefix_(std::move(prefix)),
        bm25_(std::move(bm25)),
        max_expansions_(max_expansions) {}
  Result<std::optional<std::unique_ptr<PhrasePrefixScorer>>, TindrelError> phrase_scorer(
      const SegmentReader& reader, float boost) const;
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;

 private:
  std::vector<std::pair<uint32_t, Term>> terms_;
  std::pair<uint32_t, Term> prefix_;
  std::optional<Bm25Weight> bm25_;
  uint32_t max_expansions_;
};

class PhrasePrefixQuery final : public Query {
 public:
  static PhrasePrefixQuery new_with_offset(std::vector<std::pair<uint32_t, Term>> terms);
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    for (const auto& [o, t] : terms_) v(t, true);
  }
  std::string debug() const override;
  std::vector<Term> phrase_terms() const;

 private:
  Field field_ = 0;
  std::vector<std::pair<uint32_t, Term>> terms_;
  std::pair<uint32_t, Term> prefix_{0, Term::from_field_text(0, "")};
  uint32_t max_expansions_ = 50;
};

// The smallest byte string above every string starting with `p`; none
// when `p` is empty or all 0xFF.
std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> p);

}  // namespace ombry::fulltext
