// The composable doc sets and scorers every query is built from: constant
// and boosted scores, bit-set doc sets, unions (windowed, and with a
// minimum number of matching members), leap-frog intersections,
// required-plus-optional and exclusion. All stand on their first doc once
// built. A scorer answering "not found" from `seek_danger` may be left
// unsettled; every composite here therefore seeks each member to the new
// target instead of trusting a member's `doc()`. One thread per scorer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fulltext/query.h"

namespace ombry::fulltext {

// How a union folds the scores of its members on one doc: summed in f32
// (each update computes `member score + sum`), or not at all (score 1).
enum class Combiner : uint8_t { Sum, DoNothing };

// A doc set scored with one constant for every doc.
class ConstScorer final : public Scorer {
 public:
  ConstScorer(std::unique_ptr<DocSet> docs, float score) : docs_(std::move(docs)), score_(score) {}
  uint32_t advance() override { return docs_->advance(); }
  uint32_t seek(uint32_t t) override { return docs_->seek(t); }
  SeekDangerResult seek_danger(uint32_t t) override { return docs_->seek_danger(t); }
  size_t fill_buffer(DocBlock& b) override { return docs_->fill_buffer(b); }
  uint32_t doc() const override { return docs_->doc(); }
  uint32_t size_hint() const override { return docs_->size_hint(); }
  uint64_t cost() const override { return docs_->cost(); }
  uint32_t count(const ReadOnlyBitSet& a) override { return docs_->count(a); }
  uint32_t count_including_deleted() override { return docs_->count_including_deleted(); }
  float score() override { return score_; }

 private:
  std::unique_ptr<DocSet> docs_;
  float score_;
};

// Another scorer's scores times a boost.
class BoostScorer final : public Scorer {
 public:
  BoostScorer(std::unique_ptr<Scorer> inner, float boost)
      : inner_(std::move(inner)), boost_(boost) {}
  uint32_t advance() override { return inner_->advance(); }
  uint32_t seek(uint32_t t) override { return inner_->seek(t); }
  SeekDangerResult seek_danger(uint32_t t) override { return inner_->seek_danger(t); }
  size_t fill_buffer(DocBlock& b) override { return inner_->fill_buffer(b); }
  uint32_t doc() const override { return inner_->doc(); }
  uint32_t size_hint() const override { return inner_->size_hint(); }
  uint64_t cost() const override { return inner_->cost(); }
  uint32_t count(const ReadOnlyBitSet& a) override { return inner_->count(a); }
  uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }
  float score() override { return inner_->score() * boost_; }

 private:
  std::unique_ptr<Scorer> inner_;
  float boost_;
};

// Growable bit set of doc ids below a bound, the gathering form of the
// constant-score weights.
class DocBitSet {
 public:
  explicit DocBitSet(uint32_t max_value)
      : max_value_(max_value), words_((max_value + 63ull) / 64) {}
  void insert(uint32_t d) {
    if (d >= max_value_) return;
    uint64_t& w = words_[d / 64];
    const uint64_t bit = uint64_t{1} << (d % 64);
    len_ += (w & bit) ? 0 : 1;
    w |= bit;
  }
  uint32_t max_value() const { return max_value_; }
  uint32_t len() const { return len_; }
  std::vector<uint64_t>& words() { return words_; }

 private:
  uint32_t max_value_;
  uint32_t len_ = 0;
  std::vector<uint64_t> words_;
};

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(DocBitSet bits);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return len_; }

 private:
  std::vector<uint64_t> words_;
  uint32_t len_;
  uint32_t max_value_;
  uint64_t cursor_word_ = 0;
  uint32_t cursor_index_ = 0;
  uint32_t doc_ = kTerminated;
};

class TermScorer;

// Union read in windows of 4096 doc ids: members are drained into a bit
// array and per-slot score sums, then docs come out by lowest set bit.
template <class Child>
class BufferedUnion final : public Scorer {
 public:
  static std::unique_ptr<BufferedUnion> build(std::vector<std::unique_ptr<Child>> members,
                                              Combiner combiner, uint32_t num_docs);
  ~BufferedUnion() override;
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDangerResult seek_danger(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  float score() override { return score_; }

 private:
  BufferedUnion() = default;
  bool refill();
  void remove_member(size_t i);
  void clear_window();
  std::vector<std::unique_ptr<Child>> members_;
  std::array<uint64_t, 64> bits_{};
  std::vector<float> scores_;  // 4096 slots when summing, none otherwise
  Combiner combiner_ = Combiner::Sum;
  size_t cursor_ = 64;
  uint32_t offset_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0;
  uint32_t num_docs_ = 0;
};

// Boxed members, and term scorers held by their own type so that the
// calls per posting go straight to them; both behave the same.
using BufferedUnionScorer = BufferedUnion<Scorer>;
using TermUnionScorer = BufferedUnion<TermScorer>;
extern template class BufferedUnion<Scorer>;
extern template class BufferedUnion<TermScorer>;

// Union that yields only the docs at least `minimum` members contain.
class Disjunction final : public Scorer {
 public:
  Disjunction(std::vector<std::unique_ptr<Scorer>> members, Combiner combiner, size_t minimum);
  uint32_t advance() override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  float score() override { return score_; }

 private:
  struct Entry {
    uint32_t doc;
    std::unique_ptr<Scorer> scorer;
  };
  std::vector<Entry> heap_;  // min-heap by doc
  Combiner combiner_;
  size_t minimum_;
  uint32_t doc_ = kTerminated;
  float score_ = 0;
  float sum_ = 0;
};

// Leap-frog intersection; the cheapest member drives.
class Intersection final : public Scorer {
 public:
  // Members already aligned on one common doc, sorted by cost.
  Intersection(std::vector<std::unique_ptr<Scorer>> members, uint32_t num_docs)
      : members_(std::move(members)), num_docs_(num_docs) {}
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDangerResult seek_danger(uint32_t target) override;
  uint32_t doc() const override { return members_[0]->doc(); }
  uint32_t size_hint() const override;
  uint64_t cost() const override { return members_[0]->cost(); }
  float score() override;

 private:
  uint32_t align(uint32_t candidate);
  std::vector<std::unique_ptr<Scorer>> members_;
  uint32_t num_docs_;
};

// One scorer over the docs common to all; empty list gives EmptyScorer.
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                          uint32_t num_docs);

// The estimate of an intersection of sets of the given sizes among N docs.
uint32_t intersection_size_hint(const std::vector<uint32_t>& hints, uint32_t num_docs);

// Walks `required`; adds `optional`'s score where it also matches, moving
// `optional` only when a score is read.
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(std::unique_ptr<Scorer> req, std::unique_ptr<Scorer> opt, Combiner c)
      : req_(std::move(req)), opt_(std::move(opt)), combiner_(c) {}
  uint32_t advance() override {
    cache_.reset();
    return req_->advance();
  }
  uint32_t seek(uint32_t t) override {
    cache_.reset();
    return req_->seek(t);
  }
  SeekDangerResult seek_danger(uint32_t t) override {
    cache_.reset();
    return req_->seek_danger(t);
  }
  uint32_t doc() const override { return req_->doc(); }
  uint32_t size_hint() const override { return req_->size_hint(); }
  uint64_t cost() const override { return req_->cost(); }
  float score() override;

 private:
  std::optional<float> cache_;
  std::unique_ptr<Scorer> req_;
  std::unique_ptr<Scorer> opt_;
  Combiner combiner_;
};

// `underlying` minus every doc of the excluded doc sets.
class Exclude final : public Scorer {
 public:
  Exclude(std::unique_ptr<Scorer> underlying, std::vector<std::unique_ptr<Scorer>> excluded);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return under_->doc(); }
  uint32_t size_hint() const override { return under_->size_hint(); }
  float score() override { return under_->score(); }

 private:
  bool excluded(uint32_t d);
  std::unique_ptr<Scorer> under_;
  std::vector<std::unique_ptr<Scorer>> excluded_;
};

// ---------------------------------------------------------------- queries

class AllWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring) const override {
    return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
  }
  std::string debug() const override { return "AllQuery"; }
};

class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader&, float) const override {
    return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  }
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring) const override {
    return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
  }
  Result<size_t, TindrelError> count(const Searcher&) const override { return size_t{0}; }
  std::string debug() const override { return "EmptyQuery"; }
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, float boost)
      : inner_(std::move(inner)), boost_(boost) {}
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;
  Result<uint32_t, TindrelError> count(const SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  std::unique_ptr<Weight> inner_;
  float boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BoostQuery>(inner_->box_clone(), boost_);
  }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    inner_->query_terms(v);
  }
  std::string debug() const override;
  float boost() const { return boost_; }
  const Query& inner() const { return *inner_; }

 private:
  std::unique_ptr<Query> inner_;
  float boost_;
};

// The shortest decimal text that reads back as the same float.
std::string float_text(float f);

std::string no_match_text(uint32_t doc);

}  // namespace ombry::fulltext
