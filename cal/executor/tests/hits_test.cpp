// Store hits as grain results: hashes, kinds, supersession and breakdowns.
#include <gtest/gtest.h>

#include "cal/executor/hits.h"

namespace ombry_cal {
namespace {

ombry_core::Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return ombry_core::Hash(bytes);
}

std::string repeat(const char* pair) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += pair;
  return s;
}

TEST(HitsToGrainResults, FieldsKindsAndSupersession) {
  EXPECT_TRUE(hits_to_grain_results({}).empty());
  ombry_store::SearchHit a;
  a.hash = hash_of(0xAB);
  a.grain_kind = 0;
  a.score = 0.5;
  a.grain = {{"alpha", 1}, {"Zeta", "z"}, {"superseded_by", "kept"}};
  a.superseded_by = hash_of(0x01);
  a.explanation = "matched";
  ombry_store::SearchHit b;
  b.hash = hash_of(0x02);
  b.grain_kind = 12;
  b.superseded_by = hash_of(0x03);
  b.breakdown = ombry_store::ScoreBreakdown{};
  b.breakdown->bm25_rank = 2;
  b.breakdown->rrf_score = 0.25;
  b.breakdown->final_score = 0.75;
  ombry_store::SearchHit c;
  c.grain_kind = 200;
  auto rs = hits_to_grain_results({a, b, c});
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].hash, repeat("ab"));
  EXPECT_EQ(rs[0].grain_type, "fact");
  EXPECT_EQ(rs[0].fields.dump(), R"({"Zeta":"z","alpha":1,"superseded_by":"kept"})");
  EXPECT_FALSE(rs[0].score_breakdown);
  EXPECT_EQ(rs[0].explanation, "matched");
  EXPECT_EQ(rs[0].score, 0.5);
  EXPECT_FALSE(rs[0].is_deterministic);
  EXPECT_FALSE(rs[0].contested_by);
  EXPECT_EQ(rs[1].grain_type, "trigger");
  EXPECT_EQ(rs[1].fields["superseded_by"], repeat("03"));
  ASSERT_TRUE(rs[1].score_breakdown);
  EXPECT_EQ(rs[1].score_breakdown->size(), 11u);
  EXPECT_EQ((*rs[1].score_breakdown)["bm25_rank"], 2);
  EXPECT_TRUE((*rs[1].score_breakdown)["vector_score"].is_null());
  EXPECT_EQ((*rs[1].score_breakdown)["final_score"], 0.75);
  EXPECT_EQ(rs[2].grain_type, "trigger");
  EXPECT_EQ(rs[2].fields, nlohmann::json::object());
}

}  // namespace
}  // namespace ombry_cal
