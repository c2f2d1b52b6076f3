// BM25 over the store's posting tables and hybrid recall, on four grains
// whose texts give the two query tokens a document frequency of two each.
#include <cmath>

#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

// Texts of 4, 5, 5 and 3 tokens (average 4.25): "green" in seqs 1 and 3,
// "tea" in seqs 1 and 2.
void add_corpus(Ombry& h) {
  const auto g1 = fact("alice", "likes", "green tea");
  const auto g2 = fact("bob", "drinks", "tea every morning");
  const auto g3 = fact("dave", "paints", "green garden doors");
  const auto g4 = fact("carol", "knows", "dave");
  ASSERT_TRUE(h.add_batch_inner({&g1, &g2, &g3, &g4}).ok());
}

TEST(StoreSearch, Bm25OnTheFourGrainCorpus) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  const auto ns = h.ns_param_ids("shared").value();
  ASSERT_EQ(ns.size(), 1u);
  auto hits = h.search_text_scored(ns, "green tea", 10, false);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits.value().size(), 3u);
  const std::int64_t seqs[] = {1, 3, 2};
  const double scores[] = {1.420477, 0.646476, 0.646476};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits.value()[i].first, seqs[i]);
    EXPECT_NEAR(hits.value()[i].second, scores[i], 5e-7);
  }
  // A token twice counts twice; separators alone find nothing.
  auto doubled = h.search_text_scored(ns, "tea TEA", 10, false).value();
  ASSERT_EQ(doubled.size(), 2u);
  EXPECT_NEAR(doubled[1].second, 2 * std::log(2.0) * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 5 / 4.25)),
              1e-9);
  EXPECT_TRUE(h.search_text_inner(ns, " ,;! ", 10, false).value().empty());
  EXPECT_TRUE(h.search_text_inner(ns, "green", 0, false).value().empty());
  EXPECT_TRUE(h.search_text_inner({}, "green", 10, false).value().empty());
  EXPECT_TRUE(
      h.search_text_inner(h.ns_param_ids("elsewhere").value(), "green", 10, false).value().empty());
}

TEST(StoreSearch, SupersededHitsLeaveUnlessAsked) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash old_hash = h.add(fact("alice", "likes", "green tea")).value();
  ASSERT_TRUE(h.supersede(old_hash, fact("alice", "likes", "black coffee")).ok());
  const auto ns = h.ns_param_ids("shared").value();
  EXPECT_TRUE(h.search_text_inner(ns, "green", 5, false).value().empty());
  EXPECT_EQ(h.search_text_inner(ns, "green", 5, true).value(), std::vector<std::int64_t>{1});
  EXPECT_EQ(Ombry::live_seqs(h.db(), {1, 2, 2, 9}).value(), std::set<std::int64_t>{2});
  EXPECT_TRUE(Ombry::live_seqs(h.db(), {}).value().empty());
}

TEST(StoreRecall, HybridFusesTheSubjectAndTextLegs) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  auto hits = h.recall_hybrid_scored("shared", std::string("alice"), std::nullopt,
                                     std::string("green tea"), 3, std::nullopt, HybridOptions{});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits.value().size(), 3u);
  const char* objects[] = {"green tea", "green garden doors", "tea every morning"};
  const float scores[] = {1.0f, 0.49180329f, 0.48387095f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits.value()[i].grain.get_str("object"), objects[i]);
    EXPECT_FLOAT_EQ(hits.value()[i].score, scores[i]);
  }
  // Without a query only the subject leg runs; an unknown subject or scope
  // finds nothing, without error.
  auto subject_only = h.recall_hybrid_scored("shared", std::string("dave"), std::nullopt,
                                             std::nullopt, 5, std::nullopt, HybridOptions{});
  ASSERT_EQ(subject_only.value().size(), 1u);
  EXPECT_EQ(subject_only.value()[0].score, 1.0f);
  EXPECT_TRUE(h.recall_hybrid_scored("shared", std::string("nobody"), std::nullopt, std::nullopt, 5,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  EXPECT_TRUE(h.recall_hybrid_scored("nowhere", std::nullopt, std::nullopt, std::string("tea"), 5,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  EXPECT_TRUE(h.recall_hybrid_scored("shared", std::nullopt, std::nullopt, std::string("tea"), 0,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  auto scoped = h.recall_hybrid_scoped_scored({"sh*"}, std::nullopt, std::nullopt,
                                              std::string("tea"), 5, std::nullopt, HybridOptions{});
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().code(), "VAL-E001");
  // A prefix scope resolves through the namespace registry.
  auto pattern = h.recall_hybrid_scored("shared.*", std::nullopt, std::nullopt, std::string("tea"),
                                        5, std::nullopt, HybridOptions{});
  ASSERT_TRUE(pattern.ok()) << pattern.error().message();
  EXPECT_EQ(pattern.value().size(), 2u);
}

TEST(StoreRecall, PointReads) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  auto latest = h.latest("shared", "bob", "drinks");
  ASSERT_TRUE(latest.ok() && latest.value());
  EXPECT_EQ(latest.value()->get_str("object"), "tea every morning");
  EXPECT_EQ(h.latest("shared", "bob", "never").value(), std::nullopt);
  EXPECT_EQ(h.latest("team.*", "bob", "drinks").error().code(), "VAL-E001");
  EXPECT_EQ(h.heads("team.*", "bob", "drinks").error().code(), "VAL-E001");
  EXPECT_EQ(h.get(Hash()).error().message(), "MEM-E001: grain not found: " + Hash().to_hex());
  EXPECT_FALSE(Ombry::has_grain(h.db(), Hash()).value());
  EXPECT_EQ(Ombry::blob_by_hash(h.db(), Hash()).value(), std::nullopt);
  EXPECT_EQ(h.current_head(Hash()).value(), Hash());
  EXPECT_EQ(h.grain_namespace(Hash()).value(), std::nullopt);
  EXPECT_EQ(h.grain_count().value(), 4u);
  const Hash first = latest.value()->hash();
  EXPECT_EQ(h.grain_namespace(first).value(), std::optional<std::string>("shared"));
}

}  // namespace
}  // namespace ombry_store
