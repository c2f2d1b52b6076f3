// Pipeline stages over statement answers, written as CAL pipelines, and the
// field-name check that runs before a RECALL.
#include <gtest/gtest.h>

#include "cal/parser.h"
#include "cal/shaping/pipeline.h"

namespace ombry_cal::shaping {
namespace {

using json = nlohmann::json;

std::vector<PipelineStage> stages(const std::string& pipe) {
  auto q = parse_with_params("RECALL facts " + pipe);
  EXPECT_TRUE(q.ok()) << pipe << ": " << (q.ok() ? "" : q.error().text());
  return q.ok() ? q->pipeline : std::vector<PipelineStage>{};
}

CalGrainResult pipeline_grain(const std::string& hash, const char* fields) {
  CalGrainResult g;
  g.hash = hash;
  g.grain_type = "fact";
  g.score = 1.0;
  g.fields = json::parse(fields);
  return g;
}

CalResultPayload grains(std::vector<CalGrainResult> gs, std::uint64_t total) {
  payload::Grains p;
  p.grains = std::move(gs);
  p.total_available = total;
  return CalResultPayload{std::move(p)};
}

std::vector<CalGrainResult> five() {
  return {pipeline_grain("a", R"({"subject":"s1","k":"x","n":3})"),
          pipeline_grain("b", R"({"subject":null,"k":"y","n":1})"),
          pipeline_grain("c", R"({"k":"x","n":2})"),
          pipeline_grain("d", R"({"subject":"s1","k":"z","object":"o"})"),
          pipeline_grain("e", R"({"k":"x","n":"many"})")};
}

struct Case {
  const char* pipeline;
  std::string payload;  // compact payload JSON
  std::vector<std::string> warnings;
};

std::string run(const std::string& pipe, std::vector<std::string>& w, std::uint64_t max = 1000) {
  auto out = apply_pipeline(grains(five(), 99), stages(pipe), max, w);
  return payload_to_json(out.payload).dump();
}

TEST(Pipeline, Table) {
  const std::string dash = "\xE2\x80\x94";
  const std::string ell = "\xE2\x80\xA6";
  auto w016 = [&](const std::string& stage, const std::string& kind, const std::string& reason) {
    return "CAL-W016: " + stage + " has no effect on a " + kind + " result " + dash + " " + reason +
           ". The stage was skipped; the result is the same as without it.";
  };
  const Case cases[] = {
      {"| COUNT", R"({"count":5,"type":"count"})", {}},
      {"| COUNT | COUNT",
       R"({"count":5,"type":"count"})",
       {w016("COUNT", "count", "a count is a scalar; stage it before | COUNT")}},
      {"| COUNT | ORDER BY confidence DESC",
       R"({"count":5,"type":"count"})",
       {w016("ORDER BY confidence DESC", "count", "a count is a scalar; stage it before | COUNT")}},
      {"| GROUP BY k | COUNT",
       R"({"field":"k","groups":[{"fields":{"count":3,"key":"x"},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0},{"fields":{"count":1,"key":"y"},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0},{"fields":{"count":1,"key":"z"},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"total_available":3,"type":"group_counts"})",
       {}},
      {"| GROUP BY k | COUNT | LIMIT 1",
       R"({"field":"k","groups":[{"fields":{"count":3,"key":"x"},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"total_available":3,"type":"group_counts"})",
       {}},
      {"| GROUP BY k | COUNT | ORDER BY k",
       "",
       {w016("ORDER BY k ASC", "group counts",
             "a grouped count is already one row per group, ordered most frequent first; stage "
             "it before GROUP BY " +
                 ell + " COUNT")}},
      {"| GROUP BY k, subject | COUNT | FIRST",
       R"({"field":"k, subject","groups":[{"fields":{"count":2,"key":"x · ","keys":["x",""]},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"total_available":4,"type":"group_counts"})",
       {}},
      {"| GROUP BY nothing | COUNT",
       R"({"field":"nothing","groups":[{"fields":{"count":5,"key":""},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"total_available":1,"type":"group_counts"})",
       {"CAL-W018: none of the 5 grains carries \"nothing\", so they were all grouped under the "
        "empty key " +
        dash +
        " this ranking has one group because the key is absent, not because "
        "one value dominates. Check the field name against DESCRIBE FIELDS."}},
      {"| SUM n",
       R"({"counted":3,"field":"n","function":"sum","missing":1,"skipped":1,"type":"aggregate","value":6})",
       {"CAL-W020: SUM n left out 2 of 5 grains " + dash +
        " 1 carried a value that is not a "
        "number and 1 carried none " +
        dash +
        " so it is an aggregate over the rest, not over "
        "every row. Narrow the query with WHERE to the grains that carry the value."}},
      {"| GROUP BY k | MAX n | OFFSET 1",
       R"({"field":"k","function":"max","groups":[{"fields":{"count":1,"key":"y","value":1},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0},{"fields":{"count":1,"key":"z","value":null},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"path":"n","total_available":3,"type":"group_aggregates"})",
       {"CAL-W020: MAX n left out 2 of 5 grains " + dash +
        " 1 carried a value that is not a "
        "number and 1 carried none " +
        dash +
        " so it is an aggregate over the rest, not over "
        "every row. Narrow the query with WHERE to the grains that carry the value."}},
      {"| SUBJECTS",
       R"({"grains":[{"fields":{"value":"s1"},"grain_type":"extracted","hash":"","is_deterministic":true,"score":0.0},{"fields":{"value":null},"grain_type":"extracted","hash":"","is_deterministic":true,"score":0.0},{"fields":{"value":"s1"},"grain_type":"extracted","hash":"","is_deterministic":true,"score":0.0}],"total_available":3,"type":"grains"})",
       {}},
      {"| OBJECTS | HASHES",
       R"({"grains":[{"fields":{"value":""},"grain_type":"extracted","hash":"","is_deterministic":true,"score":0.0}],"total_available":1,"type":"grains"})",
       {}},
      {"| OFFSET 9", R"({"grains":[],"total_available":0,"type":"grains"})", {}},
      {"| OFFSET 4 | PROJECT k AS kind, missing",
       R"({"grains":[{"fields":{"kind":"x"},"grain_type":"fact","hash":"e","score":1.0}],"total_available":1,"type":"grains"})",
       {}},
      {"| ORDER BY n DESC | SELECT n | LIMIT 2",
       R"({"grains":[{"fields":{"n":3},"grain_type":"fact","hash":"a","score":1.0},{"fields":{"n":2},"grain_type":"fact","hash":"c","score":1.0}],"total_available":2,"type":"grains"})",
       {}},
      {"| GROUP BY k | GROUP BY subject | COUNT | LIMIT 1",
       R"({"field":"subject","groups":[{"fields":{"count":2,"key":""},"grain_type":"group","hash":"","is_deterministic":true,"score":0.0}],"total_available":3,"type":"group_counts"})",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    std::string got = run(c.pipeline, w);
    if (!c.payload.empty()) {
      EXPECT_EQ(got, c.payload) << c.pipeline;
    }
    EXPECT_EQ(w, c.warnings) << c.pipeline;
  }
}

TEST(Pipeline, OrderByResetsTotalGroupByKeepsIt) {
  std::vector<std::string> w;
  auto sorted = apply_pipeline(grains(five(), 99), stages("| ORDER BY n"), 1000, w);
  EXPECT_EQ(std::get<payload::Grains>(sorted.payload.body).total_available, 5u);
  EXPECT_FALSE(sorted.group_fields.has_value());
  auto grouped = apply_pipeline(grains(five(), 99), stages("| GROUP BY k"), 1000, w);
  EXPECT_EQ(std::get<payload::Grains>(grouped.payload.body).total_available, 99u);
  EXPECT_EQ(grouped.group_fields, (std::vector<std::string>{"k"}));
  auto capped = apply_pipeline(grains(five(), 99), stages("| LIMIT 500"), 2, w);
  EXPECT_EQ(std::get<payload::Grains>(capped.payload.body).grains.size(), 2u);
  // LIMIT 0 comes only from a hand-built stage (the parser refuses it).
  PipelineStage zero;
  zero.kind = PipelineStage::Kind::limit;
  zero.value = 0;
  auto none = apply_pipeline(grains(five(), 99), {zero}, 1000, w);
  EXPECT_EQ(payload_to_json(none.payload).dump(),
            R"({"grains":[],"total_available":0,"type":"grains"})");
  auto untouched = apply_pipeline(grains(five(), 99), {}, 1000, w);
  EXPECT_EQ(std::get<payload::Grains>(untouched.payload.body).total_available, 99u);
  // Empty lists: no W018, zero groups.
  auto empty = apply_pipeline(grains({}, 0), stages("| GROUP BY f | COUNT"), 1000, w);
  EXPECT_EQ(payload_to_json(empty.payload).dump(),
            R"({"field":"f","groups":[],"total_available":0,"type":"group_counts"})");
  EXPECT_TRUE(w.empty());
}

TEST(Pipeline, PostPipelineWhereKeepsOnlyTrue) {
  PipelineStage where;
  where.kind = PipelineStage::Kind::filter;
  where.condition = Condition::comparison("n", Comparator::gt, Value::of_number(1));
  auto hashes = stages("| HASHES");
  std::vector<PipelineStage> st;
  st.push_back(std::move(where));
  st.push_back(hashes.at(0));
  std::vector<std::string> w;
  auto out = apply_pipeline(grains(five(), 99), st, 1000, w);
  std::vector<std::string> kept;
  for (const auto& g : std::get<payload::Grains>(out.payload.body).grains)
    kept.push_back(g.fields["value"]);
  // d lacks n (unknown) and e holds text (false): both dropped.
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(pipeline_stage_name(st[0]), "WHERE (post-pipeline)");
}

TEST(Pipeline, SkipsOnOtherAnswers) {
  std::vector<std::string> w;
  CalResultPayload ex{payload::Exists{true, "h"}};
  auto out = apply_pipeline(std::move(ex), stages("| LIMIT 1"), 1000, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "CAL-W016: LIMIT 1 has no effect on a exists result \xE2\x80\x94 this statement does "
            "not return a grain list. The stage was skipped; the result is the same as without "
            "it.");
  w.clear();
  payload::Formatted f;
  f.text = "x";
  apply_pipeline(CalResultPayload{f}, stages("| FIRST"), 1000, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("on a formatted result \xE2\x80\x94 FORMAT has already rendered"),
            std::string::npos);
  w.clear();
  apply_pipeline(CalResultPayload{payload::Purged{3}}, stages("| COUNT"), 1000, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("on a non-grain result"), std::string::npos);
}

TEST(PipelineFields, Validation) {
  struct V {
    const char* pipe;
    std::optional<std::size_t> kind;
    std::string error;  // empty: accepted
    std::optional<std::string> hint;
  };
  const std::optional<std::size_t> facts = 0;
  const std::optional<std::size_t> states = 2;
  const V cases[] = {
      {"| ORDER BY confidence", facts, "", {}},
      {"| ORDER BY plan", states, "", {}},
      {"| ORDER BY plan", facts,
       "CAL-E060: Field \"plan\" is not available on grain type \"facts\"",
       "'plan' exists on a different grain type, not on facts"},
      {"| ORDER BY subj", facts,
       "CAL-E060: Field \"subj\" is not available on grain type \"facts\"", "subject"},
      {"| ORDER BY subjects_count", facts,
       "CAL-E060: Field \"subjects_count\" is not available on grain type \"facts\"", "subject"},
      {"| GROUP BY context.user", facts,
       "CAL-E060: Field \"context\" is not available on grain type \"facts\"",
       "'context' exists on a different grain type, not on facts"},
      {"| GROUP BY meta.anything", facts,
       "CAL-E060: Field \"meta\" is not available on grain type \"facts\"", std::nullopt},
      {"| GROUP BY subject.x", std::nullopt, "", {}},
      {"| ORDER BY plan", std::nullopt,
       "CAL-E060: Field \"plan\" is not available on grain type \"*\"",
       "'plan' exists on a different grain type, not on *"},
      {"| PROJECT confidence AS zzz", facts, "", {}},
      {"| SELECT subject, zz | ORDER BY yy", facts,
       "CAL-E060: Field \"zz\" is not available on grain type \"facts\"", std::nullopt},
      {"| LIMIT 3 | OFFSET 1 | COUNT", facts, "", {}},
  };
  for (const auto& c : cases) {
    auto r = validate_pipeline_fields(stages(c.pipe), c.kind);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.error) << c.pipe;
    if (!r.ok()) EXPECT_EQ(r.error().hint, c.hint) << c.pipe;
  }
  // A root holding ":" always passes; the error goes in written order.
  PipelineStage s;
  s.kind = PipelineStage::Kind::order_by;
  s.field = "ns:field.deep";
  EXPECT_TRUE(validate_pipeline_fields({s}, facts).ok());
}

}  // namespace
}  // namespace ombry_cal::shaping
