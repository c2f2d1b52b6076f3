// The shaping steps of a recall, on hand-made hits: labels by age, recency
// re-ranking, conflict resolution and explanations.
#include <gtest/gtest.h>

#include "cal/ombry_facade/hit_shaping.h"
#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {
namespace {

constexpr std::int64_t kDay = 86'400'000;

TEST(RelativeTimeLabel, ByAge) {
  struct Case {
    std::int64_t age;
    const char* label;
  };
  const Case cases[] = {
      {-5'000, "just now"},          {59'999, "just now"},       {60'000, "1 minute ago"},
      {119'999, "1 minute ago"},     {120'000, "2 minutes ago"}, {3'600'000, "1 hour ago"},
      {7 * kDay, "1 week ago"},      {29 * kDay, "4 weeks ago"}, {30 * kDay, "1 month ago"},
      {364 * kDay, "12 months ago"}, {365 * kDay, "1 year ago"}, {5 * kDay, "5 days ago"},
      {800 * kDay, "2 years ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_time_label(c.age), c.label) << c.age;
}

SearchHit make_hit(std::uint8_t tag, std::optional<std::int64_t> created_at,
                   std::optional<std::string> subject = {},
                   std::optional<std::string> relation = {}) {
  SearchHit h;
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = tag;
  h.hash = Hash(bytes);
  h.score = 1.0;
  if (created_at) h.grain["created_at"] = *created_at;
  if (subject) h.grain["subject"] = *subject;
  if (relation) h.grain["relation"] = *relation;
  return h;
}

TEST(RecencyRerank, BlendsRankAndAge) {
  const std::int64_t now = 10 * kDay;
  std::vector<SearchHit> hits = {make_hit(1, now - 3 * kDay), make_hit(2, now - 2 * kDay),
                                 make_hit(3, now - 3'600'000)};
  rerank_by_recency(hits, 0.5, 16, now);
  ASSERT_EQ(hits.size(), 3u);
  // Ranks 1, 2/3 and 1/3; the hour-old hit has recency 0.5 and overtakes
  // the second.
  std::vector<int> order;
  for (const auto& h : hits) order.push_back(h.hash.bytes()[0]);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 * 0.5 + 0.5 / (1.0 + 72.0));
  EXPECT_DOUBLE_EQ(hits[1].score, (1.0 / 3.0) * 0.5 + 0.5 * 0.5);
  EXPECT_DOUBLE_EQ(hits[2].score, (2.0 / 3.0) * 0.5 + 0.5 / (1.0 + 48.0));
  // A weight of 2 is 1: the score is the recency alone; a hit without a
  // time has recency 1; a state scores its rank only; the cut keeps 2.
  std::vector<SearchHit> more = {make_hit(1, now - 3'600'000), make_hit(2, std::nullopt),
                                 make_hit(3, now)};
  more[2].grain["temporal_type"] = "state";
  rerank_by_recency(more, 2.0, 2, now);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].hash.bytes()[0], 2);
  EXPECT_DOUBLE_EQ(more[0].score, 1.0);
  EXPECT_EQ(more[1].hash.bytes()[0], 1);
  EXPECT_DOUBLE_EQ(more[1].score, 0.5);
}

TEST(ConflictResolution, NewestThenGreaterHashWins) {
  std::vector<SearchHit> hits = {
      make_hit(1, 100, "a", "r"), make_hit(2, 200, "a", "r"), make_hit(9, 50, "b", "r"),
      make_hit(7, 50, "b", "r"),  make_hit(4, 10, "a"),       make_hit(5, std::nullopt, "c", "r"),
  };
  resolve_conflicts(hits);
  std::vector<int> kept;
  for (const auto& h : hits) kept.push_back(h.hash.bytes()[0]);
  EXPECT_EQ(kept, (std::vector<int>{2, 9, 4, 5}));
}

TEST(Explanations, PartsInOrder) {
  RecallParams p;
  p.query = "tea";
  p.relation = "likes";
  std::vector<SearchHit> hits = {make_hit(1, 0, "alice", "likes"), make_hit(2, 0, "bob")};
  explain_hits(hits, p, {"alice"});
  EXPECT_EQ(*hits[0].explanation,
            "anchored on subject \"alice\"; matched the free-text query \"tea\"; relation is "
            "\"likes\"");
  EXPECT_EQ(*hits[1].explanation, "matched the free-text query \"tea\"; relation is \"likes\"");

  RecallParams bare;
  std::vector<SearchHit> one = {make_hit(1, 0)};
  explain_hits(one, bare, {});
  EXPECT_EQ(*one[0].explanation, "recent grain in this namespace");
  bare.grain_type = 0;
  explain_hits(one, bare, {});
  EXPECT_EQ(*one[0].explanation, "recent fact in this namespace");
  RecallParams listed;
  listed.relations = std::vector<std::string>{"likes"};
  std::vector<SearchHit> rel = {make_hit(1, 0, "x", "likes"), make_hit(2, 0, "x")};
  explain_hits(rel, listed, {});
  EXPECT_EQ(*rel[0].explanation, "relation is \"likes\"");
  EXPECT_EQ(*rel[1].explanation, "recent grain in this namespace");
}

TEST(RelativeLabels, AbsentWithoutCreationTime) {
  std::vector<SearchHit> hits = {make_hit(1, 1'000), make_hit(2, std::nullopt)};
  label_relative_time(hits, 1'000 + 2 * 3'600'000);
  EXPECT_EQ(*hits[0].relative_time, "2 hours ago");
  EXPECT_FALSE(hits[1].relative_time.has_value());
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
