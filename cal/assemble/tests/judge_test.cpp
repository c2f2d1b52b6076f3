// The relevance judge against a scripted back-end: batching, the requests it
// sends, answer checks with their exact texts, provenance and ranking.
#include <gtest/gtest.h>

#include <functional>

#include "cal/assemble/judge.h"

namespace ombry_cal::judge {
namespace {

using ombry_core::Json;
using ombry_core::decide::Answer;
using ombry_core::decide::Decision;
using ombry_core::decide::QuestionKind;

// Answers every request through `answer`, keeping each request it saw.
class ScriptedBackend final : public DecisionBackend {
 public:
  std::function<ombry::Result<Decision, DecideError>(const DecideRequest&, std::size_t)> answer;
  mutable std::vector<DecideRequest> seen;

  ombry::Result<Decision, DecideError> decide(const DecideRequest& r) const override {
    seen.push_back(r);
    return answer(r, seen.size() - 1);
  }
  bool calibrated() const override { return true; }
  std::string describe() const override { return "scripted"; }
};

Answer score(float v) {
  Answer a;
  a.kind = QuestionKind::Score;
  a.score = v;
  return a;
}
Answer noul(float p) {
  Answer a;
  a.kind = QuestionKind::Noul;
  a.p = p;
  return a;
}

// Every position answered with the same score and probability.
Decision uniform(const DecideRequest& r, float s, float p, std::string provider = "prov") {
  Decision d;
  for (std::size_t j = 0; j < r.questions.size() / 2; ++j) {
    d.answers["rel_" + std::to_string(j)] = score(s);
    d.answers["verbatim_" + std::to_string(j)] = noul(p);
  }
  d.provider = std::move(provider);
  d.latency_ms = 7;
  d.calibrated = true;
  return d;
}

TEST(Judge, CapChars) {
  EXPECT_EQ(cap_chars("abc", 3), "abc");
  EXPECT_EQ(cap_chars("abcd", 3), "abc");
  EXPECT_EQ(cap_chars("", 0), "");
  std::string e(601, 'x');
  EXPECT_EQ(cap_chars(e, 600).size(), 600u);
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "\xC3\xA9";  // é
  EXPECT_EQ(cap_chars(wide, 600).size(), 1200u);
  EXPECT_EQ(cap_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
}

TEST(Judge, RequestShape) {
  auto batches = disclosure_requests("q?", {"one", std::string(601, 'y')});
  ASSERT_EQ(batches.size(), 1u);
  const DecideRequest& r = batches[0].second;
  EXPECT_EQ(batches[0].first, 0u);
  EXPECT_EQ(r.state.dump(), R"({"candidates":[{"i":0,"text":"one"},{"i":1,"text":")" +
                                std::string(600, 'y') + R"("}],"query":"q?"})");
  ASSERT_EQ(r.questions.size(), 4u);
  const auto& rel = r.questions.at("rel_1");
  EXPECT_EQ(rel.kind, QuestionKind::Score);
  EXPECT_EQ(rel.instructions, "How relevant is candidates[1] to `query` for answering it?");
  EXPECT_EQ(rel.levels,
            (std::vector<std::string>{"off-topic", "tangential", "relevant", "directly answers"}));
  const auto& verb = r.questions.at("verbatim_0");
  EXPECT_EQ(verb.kind, QuestionKind::Noul);
  EXPECT_EQ(verb.instructions,
            "Would a one-line summary of candidates[0] lose a detail `query` needs?");
  EXPECT_FALSE(verb.criteria.has_value());
  EXPECT_FALSE(r.timeout.has_value());
  EXPECT_TRUE(disclosure_requests("q", {}).empty());
}

TEST(Judge, BatchesStayWithinTheStateBound) {
  // An item of 600 characters is 617 to 619 bytes of JSON as its "i" grows;
  // the base {"candidates":[],"query":"q"} is 29.
  std::vector<std::string> cands(400, std::string(600, 'c'));
  auto batches = disclosure_requests("q", cands);
  ASSERT_GT(batches.size(), 1u);
  std::size_t covered = 0;
  for (const auto& [first, r] : batches) {
    EXPECT_EQ(first, covered);
    EXPECT_LE(r.state.dump().size(), kMaxStateBytes);
    EXPECT_EQ(r.state["candidates"][0]["i"], 0);
    covered += r.state["candidates"].size();
  }
  EXPECT_EQ(covered, cands.size());
  // 29 + 10 * 618 + 90 * 619 + 80 * 620 = 111519; one more would pass the bound.
  EXPECT_EQ(batches[0].second.state["candidates"].size(), 180u);
  // A query over the bound alone: one candidate per request.
  auto lone = disclosure_requests(std::string(112001, 'q'), {"a", "b", "c"});
  ASSERT_EQ(lone.size(), 3u);
  EXPECT_EQ(lone[2].first, 2u);
}

TEST(Judge, JudgmentsAndProvenance) {
  ScriptedBackend b;
  b.answer = [](const DecideRequest& r, std::size_t n) -> ombry::Result<Decision, DecideError> {
    return uniform(r, n == 0 ? 1.5F : 3.0F, 1.0F, n == 2 ? "other" : "prov");
  };
  std::vector<std::string> cands(400, std::string(600, 'c'));
  auto j = judge_candidates(b, "q", cands, std::nullopt);
  ASSERT_TRUE(j.ok()) << j.error().text();
  ASSERT_EQ(j->judgments.size(), 400u);
  EXPECT_EQ(j->judgments[0].relevance, 0.5F);
  EXPECT_EQ(j->judgments[0].verbatim, 1.0F);
  EXPECT_EQ(j->judgments[399].relevance, 1.0F);
  EXPECT_EQ(j->provenance.providers, "prov,other");
  EXPECT_EQ(j->provenance.decisions, 3u);
  EXPECT_EQ(j->provenance.latency_ms, 21u);
  EXPECT_TRUE(j->provenance.calibrated);
  EXPECT_EQ(b.seen.size(), 3u);

  ScriptedBackend none;
  none.answer = [](const DecideRequest& r, std::size_t) -> ombry::Result<Decision, DecideError> {
    return uniform(r, 0, 0);
  };
  auto empty = judge_candidates(none, "q", {}, Duration::zero());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->judgments.empty());
  EXPECT_EQ(empty->provenance.providers, "");
  EXPECT_EQ(empty->provenance.modes, "");
  EXPECT_EQ(empty->provenance.decisions, 0u);
  EXPECT_TRUE(empty->provenance.calibrated);
  EXPECT_TRUE(none.seen.empty());
}

TEST(Judge, BudgetReachesTheRequestAndAZeroBudgetSendsNothing) {
  ScriptedBackend b;
  b.answer = [](const DecideRequest& r, std::size_t) -> ombry::Result<Decision, DecideError> {
    return uniform(r, 2, 0.5F);
  };
  auto zero = judge_candidates(b, "q", {"a"}, Duration::zero());
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(),
            "DEC-E004: decision deadline exceeded: the 0 ms judgment budget was spent before "
            "every request was sent");
  EXPECT_TRUE(b.seen.empty());
  auto hour = judge_candidates(b, "q", {"a"}, std::chrono::hours(1));
  ASSERT_TRUE(hour.ok());
  ASSERT_EQ(b.seen.size(), 1u);
  ASSERT_TRUE(b.seen[0].timeout.has_value());
  EXPECT_LE(*b.seen[0].timeout, std::chrono::hours(1));
  EXPECT_GT(*b.seen[0].timeout, std::chrono::minutes(59));
}

TEST(Judge, MalformedAnswers) {
  struct Case {
    const char* name;
    std::function<void(Decision&)> spoil;
    std::string text;  // empty: accepted
  };
  const std::string e3 = "DEC-E003: malformed decision answer: candidate 1: ";
  const Case cases[] = {
      {"score 3", [](Decision& d) { d.answers["rel_1"] = score(3); }, ""},
      {"score 0", [](Decision& d) { d.answers["rel_1"] = score(0); }, ""},
      {"noul 1.0", [](Decision& d) { d.answers["verbatim_1"] = noul(1.0F); }, ""},
      {"extra keys ignored", [](Decision& d) { d.answers["other"] = noul(7); }, ""},
      {"score 3.5", [](Decision& d) { d.answers["rel_1"] = score(3.5F); },
       e3 + "rel_1 is not a score in 0..=3 (Score(3.5))"},
      {"negative", [](Decision& d) { d.answers["rel_1"] = score(-1); },
       e3 + "rel_1 is not a score in 0..=3 (Score(-1.0))"},
      {"nan", [](Decision& d) { d.answers["rel_1"] = score(std::nanf("")); },
       e3 + "rel_1 is not a score in 0..=3 (Score(null))"},
      {"choice",
       [](Decision& d) {
         Answer a;
         a.kind = QuestionKind::Choice;
         a.choice = "x";
         d.answers["rel_1"] = a;
       },
       e3 + "rel_1 is not a score in 0..=3 (Choice(\"x\"))"},
      {"missing rel", [](Decision& d) { d.answers.erase("rel_1"); },
       e3 + "rel_1 is not a score in 0..=3 (no answer)"},
      {"noul 1.01", [](Decision& d) { d.answers["verbatim_1"] = noul(1.01F); },
       e3 + "verbatim_1 is not a noul in 0..=1 (Noul(1.0099999904632568))"},
      {"missing verbatim", [](Decision& d) { d.answers.erase("verbatim_1"); },
       e3 + "verbatim_1 is not a noul in 0..=1 (no answer)"},
  };
  for (const auto& c : cases) {
    ScriptedBackend b;
    b.answer = [&](const DecideRequest& r, std::size_t) -> ombry::Result<Decision, DecideError> {
      Decision d = uniform(r, 2, 0.5F);
      c.spoil(d);
      return d;
    };
    auto j = judge_candidates(b, "q", {"a", "b"}, std::nullopt);
    EXPECT_EQ(j.ok() ? std::string() : j.error().text(), c.text) << c.name;
  }
  // The back-end's own error passes through.
  ScriptedBackend failing;
  failing.answer = [](const DecideRequest&, std::size_t) -> ombry::Result<Decision, DecideError> {
    return ombry::err(DecideError::not_configured("no back-end"));
  };
  auto f = judge_candidates(failing, "q", {"a"}, std::nullopt);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), ombry_core::decide::DecideErrorKind::NotConfigured);
}

TEST(Judge, RankingIsStableOnRelevanceOnly) {
  std::vector<Judgment> js = {{0.5F, 0.0F}, {1.0F, 0.0F}, {0.5F, 1.0F}, {0.0F, 1.0F}};
  EXPECT_EQ(by_relevance_desc(js), (std::vector<std::size_t>{1, 0, 2, 3}));
  EXPECT_TRUE(by_relevance_desc({}).empty());
}

}  // namespace
}  // namespace ombry_cal::judge
