// ASSEMBLE: cross-source de-duplication, the grain cap, pins, budget
// fitting, the relevance judge and the single-source path, through the
// engine's pieces and as CAL text against the recording fake facade.
#include <gtest/gtest.h>

#include "cal/assemble/engine.h"
#include "cal/assemble/post_merge.h"
#include "cal/render/grain_view.h"
#include "cal/render/token_estimate.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::assemble {
namespace {

using json = nlohmann::json;
using ombry_core::decide::Answer;
using ombry_core::decide::DecideRequest;
using ombry_core::decide::Decision;
using ombry_core::decide::QuestionKind;
using testing::FakeFacade;

CalGrainResult g(const std::string& hash, json fields = json::object()) {
  CalGrainResult r;
  r.hash = hash;
  r.grain_type = "fact";
  r.fields = std::move(fields);
  return r;
}

std::string shape(const SourceResults& rs) {
  std::string s;
  for (const auto& [label, gs] : rs) {
    s += label + ":";
    for (const auto& x : gs) s += x.hash.empty() ? "_" : x.hash;
    s += " ";
  }
  return s;
}

TEST(AssembleDedup, ByHashAndByField) {
  SourceResults rs = {
      {"a", {g("1"), g("2"), g("1")}}, {"b", {g("2"), g("3")}}, {"l", {g("")}}, {"m", {g("")}}};
  EXPECT_EQ(shape(dedup_by_hash(rs)), "a:12 b:3 l:_ m:_ ");
  SourceResults two = {{"a", {g("1"), g("2")}}, {"b", {g("2"), g("3")}}};
  std::vector<PrioritySpec> b_first = {{"b", 0.6, {}}, {"a", 0.4, {}}};
  EXPECT_EQ(shape(dedup_across_sources(two, "_hash", b_first)), "a:1 b:23 ");
  std::vector<PrioritySpec> equal = {{"a", 0.5, {}}, {"b", 0.5, {}}};
  EXPECT_EQ(shape(dedup_across_sources(two, "_hash", equal)), "a:12 b:3 ");
  EXPECT_EQ(shape(dedup_across_sources(rs, "_hash", std::nullopt)), "a:12 b:3 l:_ m: ");
  SourceResults three = {{"a", {g("1"), g("2")}}, {"b", {g("2")}}, {"c", {g("1")}}};
  std::vector<PrioritySpec> only_b = {{"b", 1.0, {}}};
  EXPECT_EQ(shape(dedup_across_sources(three, "_hash", only_b)), "a:1 b:2 c: ");
  SourceResults subjects = {{"a",
                             {g("1", {{"subject", "u1"}}), g("2", {{"subject", "u1"}}),
                              g("3", {{"subject", "u2"}}), g("4", {{"subject", 7}}), g("5")}}};
  EXPECT_EQ(shape(dedup_across_sources(subjects, "subject", std::nullopt)), "a:134 ");
}

TEST(AssembleDedup, GrainCap) {
  auto many = [](std::size_t n, char tag) {
    std::vector<CalGrainResult> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(g(std::string(1, tag) + std::to_string(i)));
    return v;
  };
  std::vector<std::string> w;
  SourceResults exact = {{"a", many(2000, 'a')}};
  EXPECT_TRUE(apply_grain_cap(exact, w).empty());
  EXPECT_TRUE(w.empty());
  SourceResults over = {{"a", many(2001, 'a')}};
  auto removed = apply_grain_cap(over, w);
  EXPECT_EQ(over[0].second.size(), 2000u);
  EXPECT_EQ(removed["a"].size(), 1u);
  EXPECT_EQ(
      w,
      (std::vector<std::string>{"Post-dedup grain count (2001) exceeds cap (2000); truncating"}));
  SourceResults split = {
      {"a", many(1500, 'a')}, {"b", many(1500, 'b')}, {"c", many(1, 'c')}, {"d", {}}};
  apply_grain_cap(split, w);
  EXPECT_EQ(split[0].second.size(), 1000u);
  EXPECT_EQ(split[1].second.size(), 1000u);
  EXPECT_EQ(split[2].second.size(), 1u);
  EXPECT_EQ(split[3].second.size(), 0u);
  SourceResults uneven = {{"a", many(2500, 'a')}, {"b", many(500, 'b')}};
  apply_grain_cap(uneven, w);
  EXPECT_EQ(uneven[0].second.size(), 1667u);
  EXPECT_EQ(uneven[1].second.size(), 334u);
}

TEST(AssembleDedup, SubjectReferences) {
  auto where = [](const std::string& cond) {
    auto q = parse_with_params("RECALL facts WHERE " + cond);
    EXPECT_TRUE(q.ok()) << cond;
    return q->statement.as<RecallStmt>().where_clause->condition;
  };
  EXPECT_TRUE(condition_references_subject(where("subject = \"u1\"")));
  EXPECT_TRUE(condition_references_subject(where("(subject = \"u1\") OR (type = \"fact\")")));
  EXPECT_TRUE(condition_references_subject(where("type = \"x\" AND subject IN (\"a\")")));
  EXPECT_FALSE(condition_references_subject(where("NOT (subject = \"u1\")")));
  EXPECT_FALSE(condition_references_subject(where("subject NOT IN (\"a\")")));
}

facade::SearchHit hit(char c, json fields) {
  facade::SearchHit h;
  h.hash = *facade::Hash::from_hex(std::string(64, c));
  h.score = 1.0;
  for (auto& [k, v] : fields.items()) h.grain[k] = v;
  return h;
}

std::uint32_t tokens(const CalGrainResult& r) {
  return render::estimate_tokens(render::GrainView::of(r), 0);
}

struct Run {
  CalResult<executor::CalExecResult> r;
  json payload;
};

Run run(const std::string& cal, FakeFacade& f) {
  executor::CalExecutor ex({});
  f.calls.clear();
  auto r = ex.execute(cal, f);
  json p = r.ok() ? payload_to_json(r->payload) : json();
  return {std::move(r), std::move(p)};
}

TEST(AssembleCal, PinsAtTheBudgetAndOneTokenOver) {
  CalGrainResult lit;
  lit.grain_type = "literal";
  lit.fields = json{{"content", "be brief"}};
  const std::uint32_t t = tokens(lit);
  FakeFacade f;
  auto base =
      "ASSEMBLE \"c\" FROM b: PIN LITERAL \"be brief\", a: PIN LITERAL \"be brief\" BUDGET ";
  auto fit = run(base + std::to_string(2 * t), f);
  ASSERT_TRUE(fit.r.ok()) << fit.r.error().text();
  EXPECT_EQ(fit.payload["sources"][0]["tokens_used"],
            fit.payload["sources"][0]["tokens_allocated"]);
  auto over = run(base + std::to_string(2 * t - 1), f);
  ASSERT_FALSE(over.r.ok());
  EXPECT_EQ(over.r.error().text(),
            "CAL-E122: pinned ASSEMBLE source(s) [a, b] need " + std::to_string(2 * t) +
                " tokens but BUDGET is " + std::to_string(2 * t - 1) +
                " \xE2\x80\x94 a PIN is never summarised or dropped, so raise the budget or "
                "shorten the pinned text");
  for (const auto& c : f.calls) EXPECT_FALSE(c.starts_with("note_assembly_budget")) << c;
}

TEST(AssembleCal, FittingKeepsTheFirstGrainAndStopsAtTheFirstMiss) {
  FakeFacade f;
  std::string big(40000, 'x');
  f.recall_hits = [&](const facade::RecallParams& p) {
    if (p.grain_type == 0)
      return std::vector<facade::SearchHit>{hit('1', {{"content", big}}),
                                            hit('2', {{"content", "s"}})};
    return std::vector<facade::SearchHit>{hit('3', {{"content", "t"}}),
                                          hit('4', {{"content", "u"}})};
  };
  auto r = run("ASSEMBLE \"c\" FROM a: RECALL facts, b: RECALL events PRIORITY a: 1", f);
  ASSERT_TRUE(r.r.ok()) << r.r.error().text();
  const auto& src = r.payload["sources"];
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[0]["grain_count"], 1);  // over its share, kept anyway
  EXPECT_EQ(src[1]["tokens_allocated"], 0);
  EXPECT_EQ(src[1]["grain_count"], 1);  // share 0, first grain kept
  EXPECT_EQ(r.payload["budget_limit"], 4000);
  EXPECT_EQ(r.payload["total_available"], 4);
  ASSERT_EQ(r.r->warnings.size(), 1u);
  EXPECT_EQ(r.r->warnings[0],
            "CAL-W017: the default BUDGET 4000 tokens dropped 2 of 4 grains from source(s) [a, b] "
            "\xE2\x80\x94 this assembly is a window, not the whole match. No BUDGET clause was "
            "written, so the 4000-token default applied \xE2\x80\x94 write one (ceiling 16000 "
            "tokens), or narrow the source.");
  EXPECT_EQ(f.calls.back(), "note_assembly_budget true");
}

class ScriptedJudge final : public ombry_core::decide::DecisionBackend {
 public:
  bool calibrated_ = true;
  std::vector<float> scores;
  mutable std::vector<DecideRequest> seen;
  ombry::Result<Decision, ombry_core::decide::DecideError> decide(
      const DecideRequest& r) const override {
    seen.push_back(r);
    Decision d;
    for (std::size_t j = 0; j < r.questions.size() / 2; ++j) {
      Answer s;
      s.kind = QuestionKind::Score;
      s.score = scores.at(j);
      d.answers["rel_" + std::to_string(j)] = s;
      Answer v;
      v.kind = QuestionKind::Noul;
      v.p = 0.5F;
      d.answers["verbatim_" + std::to_string(j)] = v;
    }
    d.provider = "judge-a";
    d.calibrated = calibrated_;
    return d;
  }
  bool calibrated() const override { return calibrated_; }
  std::string describe() const override { return "scripted"; }
};

TEST(AssembleCal, RelevanceJudge) {
  FakeFacade f;
  f.hits = {hit('1', {{"content", "tea"}}), hit('2', {{"content", "cars"}}),
            hit('3', {{"content", "more tea"}})};
  auto judge = std::make_shared<ScriptedJudge>();
  judge->scores = {1.0F, 0.0F, 3.0F};
  f.backend = judge;
  auto r =
      run("ASSEMBLE \"c\" FROM a: RECALL facts ABOUT \"tea\", b: LITERAL \"x\" BUDGET 4000", f);
  ASSERT_TRUE(r.r.ok()) << r.r.error().text();
  std::vector<std::string> kept;
  for (const auto& x : r.payload["grains"])
    kept.push_back(x["hash"].get<std::string>().substr(0, 1));
  // Kept in their own order; the off-topic grain is gone.
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "3", ""}));
  ASSERT_EQ(r.r->warnings.size(), 1u);
  EXPECT_EQ(r.r->warnings[0],
            "CAL-W019: decision backend judge-a judged 1 grain(s) from source(s) [a] off-topic for "
            "the source's query (relevance below 0.1) and they were omitted before the budget "
            "applied. Remove the decider to see them.");
  // Only the RECALL with ABOUT was judged, with what is left of the limit.
  ASSERT_EQ(judge->seen.size(), 1u);
  ASSERT_TRUE(judge->seen[0].timeout.has_value());
  EXPECT_LE(*judge->seen[0].timeout, std::chrono::milliseconds(kOverallLimitMs));
  judge->calibrated_ = false;
  auto u = run("ASSEMBLE \"c\" FROM a: RECALL facts ABOUT \"tea\"", f);
  ASSERT_TRUE(u.r.ok());
  EXPECT_EQ(u.payload["grains"].size(), 3u);
  EXPECT_TRUE(u.r->warnings.empty());
}

TEST(AssembleCal, SingleSourceAndStreaming) {
  FakeFacade f;
  std::string a(64, 'a');
  std::string upper(64, 'B');
  f.known_hashes = {a, std::string(64, 'b')};
  auto r = run("ASSEMBLE FROM sha256:" + a + ", sha256:" + upper +
                   ", sha256:" + std::string(64, 'c') + ", sha256:" + a + " BUDGET 2",
               f);
  ASSERT_TRUE(r.r.ok()) << r.r.error().text();
  ASSERT_EQ(r.payload["grains"].size(), 2u);
  EXPECT_EQ(r.payload["grains"][1]["hash"], std::string(64, 'b'));
  EXPECT_EQ(f.calls.back(), "note_assembly_budget true");
  auto p = run("ASSEMBLE \"x\" FROM $p", f);
  ASSERT_TRUE(p.r.ok());
  EXPECT_EQ(p.payload["message"],
            "Parameter source $p is not yet supported in single-source ASSEMBLE. Use a RECALL "
            "subquery instead.");
  auto bad = run("ASSEMBLE FROM RECALL facts WHERE tags = \"x\"", f);
  ASSERT_FALSE(bad.r.ok());
  EXPECT_TRUE(bad.r.error().text().starts_with("CAL-E061")) << bad.r.error().text();
}

TEST(AssemblePostMerge, Options) {
  payload::Assembled a;
  auto obs = [](const char* h, const char* content, double score) {
    CalGrainResult r = g(h, {{"content", content}});
    r.grain_type = "observation";
    r.score = score;
    return r;
  };
  a.grains = {obs("1", "Alice likes tea", 0.2), obs("2", "alice  LIKES tea", 0.9),
              obs("3", "Paris", 0.5), obs("4", "paris", 0.4), obs("5", "Paris France", 0.1)};
  WithOption dedup;
  dedup.kind = WithOption::Kind::dedup;
  apply_assemble_post_merge_options(a, {dedup});
  std::string kept;
  for (const auto& x : a.grains) kept += x.hash;
  EXPECT_EQ(kept, "135");
  EXPECT_EQ(a.total_available, 3u);
  payload::Assembled c;
  c.grains = {
      g("1", {{"subject", "s"}, {"relation", "r"}, {"object", "blue"}, {"created_at", 100}}),
      g("2", {{"subject", "s"}, {"relation", "r"}, {"object", "green"}, {"created_at", 200}}),
      g("3", {{"subject", "t"}, {"relation", "r"}, {"object", "x"}}),
      g("4", {{"subject", "t"}, {"relation", "r"}, {"object", "x"}}), g("5")};
  WithOption conflict;
  conflict.kind = WithOption::Kind::conflict_resolution;
  WithOption floor;
  floor.kind = WithOption::Kind::min_score;
  floor.number = 0.5;
  c.grains[4].is_deterministic = true;
  apply_assemble_post_merge_options(c, {conflict, floor});
  kept.clear();
  for (const auto& x : c.grains) kept += x.hash;
  EXPECT_EQ(kept, "5");
}

}  // namespace
}  // namespace ombry_cal::assemble
