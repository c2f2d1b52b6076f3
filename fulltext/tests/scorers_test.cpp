#include <gtest/gtest.h>

#include "fulltext/scorers.h"

namespace ombry::fulltext {
namespace {

// A scorer over a fixed list of (doc, score).
class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<std::pair<uint32_t, float>> docs) : docs_(std::move(docs)) {}
  static std::unique_ptr<Scorer> of(std::vector<uint32_t> ds, float score = 1.0f) {
    std::vector<std::pair<uint32_t, float>> v;
    for (uint32_t d : ds) v.emplace_back(d, score);
    return std::make_unique<VecScorer>(std::move(v));
  }
  uint32_t advance() override {
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  uint32_t doc() const override { return i_ < docs_.size() ? docs_[i_].first : kTerminated; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  float score() override { return docs_[i_].second; }

 private:
  std::vector<std::pair<uint32_t, float>> docs_;
  size_t i_ = 0;
};

std::vector<uint32_t> drain(Scorer& s) {
  std::vector<uint32_t> out;
  for (uint32_t d = s.doc(); d != kTerminated; d = s.advance()) out.push_back(d);
  return out;
}

using Docs = std::vector<uint32_t>;

TEST(DocSetContract, EmptyAndProvidedSeekDanger) {
  EmptyScorer e;
  EXPECT_EQ(e.doc(), kTerminated);
  DocBlock b;
  EXPECT_EQ(e.fill_buffer(b), 0u);
  EXPECT_EQ(e.count_including_deleted(), 0u);
  auto r = e.seek_danger(5);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.lower_bound, kTerminated);
  auto v = VecScorer::of({10, 20});
  r = v->seek_danger(7);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.lower_bound, 10u);
  EXPECT_EQ(v->doc(), 10u);
  EXPECT_TRUE(v->seek_danger(10).found);
  r = v->seek_danger(kTerminated);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.lower_bound, kTerminated);
}

TEST(DocSetContract, FillBufferOfExactly64) {
  Docs d;
  for (uint32_t i = 0; i < 64; ++i) d.push_back(i * 3);
  auto s = VecScorer::of(d);
  DocBlock b;
  EXPECT_EQ(s->fill_buffer(b), 64u);
  EXPECT_EQ(s->doc(), kTerminated);
  EXPECT_EQ(s->fill_buffer(b), 0u);
}

TEST(AllScorer, WalksFillsAndCounts) {
  AllScorer a(3);
  EXPECT_EQ(drain(a), (Docs{0, 1, 2}));
  AllScorer b(200);
  DocBlock blk;
  EXPECT_EQ(b.fill_buffer(blk), 64u);
  EXPECT_EQ(b.fill_buffer(blk), 64u);
  EXPECT_EQ(b.fill_buffer(blk), 64u);
  EXPECT_EQ(b.fill_buffer(blk), 8u);
  EXPECT_EQ(blk[7], 199u);
  AllScorer c(3);
  c.advance();
  EXPECT_EQ(c.count_including_deleted(), 2u);
}

TEST(BitSetDocSet, WalkSeekAndBounds) {
  auto make = [] {
    DocBitSet bits(131);
    for (uint32_t d : {3u, 64u, 130u}) bits.insert(d);
    return BitSetDocSet(std::move(bits));
  };
  auto a = make();
  Docs got;
  for (uint32_t d = a.doc(); d != kTerminated; d = a.advance()) got.push_back(d);
  EXPECT_EQ(got, (Docs{3, 64, 130}));
  auto b = make();
  EXPECT_EQ(b.seek(65), 130u);
  auto c = make();
  EXPECT_EQ(c.seek(64), 64u);
  auto d = make();
  EXPECT_EQ(d.seek(131), kTerminated);
  BitSetDocSet e{DocBitSet(500)};
  EXPECT_EQ(e.doc(), kTerminated);
  EXPECT_EQ(e.size_hint(), 0u);
  DocBitSet dup(10);
  dup.insert(4);
  dup.insert(4);
  EXPECT_EQ(dup.len(), 1u);
}

TEST(BufferedUnion, WindowsMergeInOrderAndSumScores) {
  std::vector<std::unique_ptr<Scorer>> m;
  m.push_back(std::make_unique<VecScorer>(
      std::vector<std::pair<uint32_t, float>>{{1, 1.0f}, {5, 2.0f}, {4100, 1.0f}}));
  m.push_back(std::make_unique<VecScorer>(
      std::vector<std::pair<uint32_t, float>>{{5, 0.5f}, {9000, 1.0f}}));
  auto u = BufferedUnionScorer::build(std::move(m), Combiner::Sum, 10000);
  EXPECT_EQ(u->doc(), 1u);
  EXPECT_EQ(u->advance(), 5u);
  EXPECT_EQ(u->score(), 2.5f);
  EXPECT_EQ(u->advance(), 4100u);
  EXPECT_EQ(u->advance(), 9000u);
  EXPECT_EQ(u->advance(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> none;
  none.push_back(VecScorer::of({}));
  EXPECT_EQ(BufferedUnionScorer::build(std::move(none), Combiner::Sum, 10)->doc(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> dn;
  dn.push_back(VecScorer::of({2, 3}, 7.0f));
  auto d = BufferedUnionScorer::build(std::move(dn), Combiner::DoNothing, 10);
  EXPECT_EQ(d->score(), 1.0f);
}

TEST(BufferedUnion, SeeksInsideAndBeyondTheWindow) {
  auto build = [] {
    std::vector<std::unique_ptr<Scorer>> m;
    m.push_back(VecScorer::of({3, 70, 5000}));
    m.push_back(VecScorer::of({5000, 9000, 20000}));
    return BufferedUnionScorer::build(std::move(m), Combiner::Sum, 30000);
  };
  auto u = build();
  EXPECT_EQ(u->seek(4), 70u);
  EXPECT_EQ(u->seek(70), 70u);
  EXPECT_EQ(u->seek(4500), 5000u);
  EXPECT_EQ(u->score(), 2.0f);
  EXPECT_EQ(u->seek(15000), 20000u);
  EXPECT_EQ(u->advance(), kTerminated);
  auto v = build();
  auto r = v->seek_danger(9001);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.lower_bound, 20000u);
  EXPECT_EQ(v->seek(9001), 20000u);
  auto w = build();
  EXPECT_TRUE(w->seek_danger(9000).found);
  EXPECT_EQ(w->doc(), 9000u);
  EXPECT_FALSE(w->seek_danger(kTerminated).found);
}

TEST(BufferedUnion, SizeHintFollowsTheIndependenceEstimate) {
  std::vector<std::unique_ptr<Scorer>> m;
  Docs a(100), b(200);
  for (uint32_t i = 0; i < 100; ++i) a[i] = i * 70;
  for (uint32_t i = 0; i < 200; ++i) b[i] = i * 30;
  m.push_back(VecScorer::of(a));
  m.push_back(VecScorer::of(b));
  auto u = BufferedUnionScorer::build(std::move(m), Combiner::Sum, 1000);
  // 1000 * (1 - (1 - 0.8 * 0.1) * (1 - 0.8 * 0.2)) = 227.2
  EXPECT_EQ(u->size_hint(), 227u);
  EXPECT_EQ(u->cost(), 300u);
}

TEST(Disjunction, MinimumMatches) {
  std::vector<std::unique_ptr<Scorer>> m;
  m.push_back(VecScorer::of({1, 2, 3}, 1.0f));
  m.push_back(VecScorer::of({2, 3}, 2.0f));
  m.push_back(VecScorer::of({3, 4}, 4.0f));
  Disjunction d(std::move(m), Combiner::Sum, 2);
  EXPECT_EQ(d.doc(), 2u);
  EXPECT_EQ(d.score(), 3.0f);
  EXPECT_EQ(d.advance(), 3u);
  EXPECT_EQ(d.score(), 7.0f);
  EXPECT_EQ(d.advance(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> two;
  two.push_back(VecScorer::of({1}));
  two.push_back(VecScorer::of({1}));
  EXPECT_EQ(Disjunction(std::move(two), Combiner::Sum, 3).doc(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> one;
  one.push_back(VecScorer::of({5, 9}));
  one.push_back(VecScorer::of({1, 9}));
  Disjunction u(std::move(one), Combiner::Sum, 1);
  EXPECT_EQ(drain(u), (Docs{1, 5, 9}));
}

TEST(Intersection, LeapFrogScoresAndEstimates) {
  std::vector<std::unique_ptr<Scorer>> m;
  m.push_back(VecScorer::of({1, 3, 5, 7}, 1.0f));
  m.push_back(VecScorer::of({3, 4, 7}, 2.0f));
  m.push_back(VecScorer::of({0, 3, 7, 9}, 4.0f));
  auto s = intersect_scorers(std::move(m), 10);
  EXPECT_EQ(s->doc(), 3u);
  EXPECT_EQ(s->score(), 7.0f);
  EXPECT_EQ(s->advance(), 7u);
  EXPECT_EQ(s->advance(), kTerminated);

  std::vector<std::unique_ptr<Scorer>> apart;
  apart.push_back(VecScorer::of({1, 3}));
  apart.push_back(VecScorer::of({2, 4}));
  auto e = intersect_scorers(std::move(apart), 10);
  EXPECT_NE(dynamic_cast<EmptyScorer*>(e.get()), nullptr);
  EXPECT_EQ(intersect_scorers({}, 10)->doc(), kTerminated);

  EXPECT_EQ(intersection_size_hint({100, 200, 500}, 1000), 13u);
  EXPECT_EQ(intersection_size_hint({100, 200}, 0), 0u);
}

TEST(RequiredOptional, OptionalMovesOnlyForScores) {
  auto req = std::make_unique<VecScorer>(
      std::vector<std::pair<uint32_t, float>>{{2, 1.0f}, {4, 1.0f}, {6, 1.0f}});
  auto opt =
      std::make_unique<VecScorer>(std::vector<std::pair<uint32_t, float>>{{4, 0.5f}, {5, 0.5f}});
  RequiredOptionalScorer s(std::move(req), std::move(opt), Combiner::Sum);
  EXPECT_EQ(s.score(), 1.0f);
  EXPECT_EQ(s.advance(), 4u);
  EXPECT_EQ(s.score(), 1.5f);
  EXPECT_EQ(s.score(), 1.5f);
  EXPECT_EQ(s.advance(), 6u);
  EXPECT_EQ(s.score(), 1.0f);
}

TEST(Exclude, RemovesExcludedDocs) {
  struct Case {
    Docs under, excluded, want;
  } cases[] = {
      {{1, 2, 3, 4}, {1, 3}, {2, 4}},
      {{1, 2, 3, 4}, {}, {1, 2, 3, 4}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Scorer>> ex;
    if (!c.excluded.empty()) ex.push_back(VecScorer::of(c.excluded));
    Exclude e(VecScorer::of(c.under), std::move(ex));
    EXPECT_EQ(drain(e), c.want);
  }
  std::vector<std::unique_ptr<Scorer>> ex;
  ex.push_back(VecScorer::of({2, 3}));
  Exclude e(VecScorer::of({1, 2, 3, 4}), std::move(ex));
  EXPECT_EQ(e.seek(2), 4u);
}

// An intersection nested in a union: a probe that misses must not leave
// the union trusting a member's stale position ("+x +((b AND c) OR a)").
TEST(Composites, UnionOverIntersectionAfterMissedProbe) {
  auto inner = [] {
    std::vector<std::unique_ptr<Scorer>> bc;
    bc.push_back(VecScorer::of({5000, 9000, 13000}));  // b
    bc.push_back(VecScorer::of({9000, 13001}));        // c
    return intersect_scorers(std::move(bc), 20000);
  };
  std::vector<std::unique_ptr<Scorer>> u;
  u.push_back(inner());
  u.push_back(VecScorer::of({100, 13001}));  // a
  auto un = BufferedUnionScorer::build(std::move(u), Combiner::Sum, 20000);
  std::vector<std::unique_ptr<Scorer>> top;
  top.push_back(VecScorer::of({100, 9000, 13000, 13001}));  // x
  top.push_back(std::move(un));
  auto s = intersect_scorers(std::move(top), 20000);
  EXPECT_EQ(drain(*s), (Docs{100, 9000, 13001}));
}

TEST(BoostAndConst, ScoresAndDebug) {
  BoostScorer b(std::make_unique<AllScorer>(3), 2.5f);
  EXPECT_EQ(b.score(), 2.5f);
  ConstScorer c(std::make_unique<AllScorer>(3), 0.5f);
  EXPECT_EQ(c.score(), 0.5f);
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(2.0f), "2");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 2.5f).debug(),
            "Boost(query=AllQuery, boost=2.5)");
}

}  // namespace
}  // namespace ombry::fulltext
