// Saved-query binding (including values that try to break out of the
// string they land in), RUN QUERY staging, LET scopes, BATCH members, deep
// condition chains and the facade's default operations.
#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/parser.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

facade::SearchHit hit(char c, json fields) {
  facade::SearchHit h;
  h.hash = *facade::Hash::from_hex(std::string(64, c));
  h.score = 1.0;
  for (auto& [k, v] : fields.items()) h.grain[k] = v;
  return h;
}

QueryParam param(std::string name, std::optional<Value> def = {}) {
  return QueryParam{std::move(name), std::move(def)};
}

TEST(Binding, Literals) {
  struct L {
    Value v;
    std::string text;
  };
  const L cases[] = {
      {Value::of_string("a\"b"), R"("a\"b")"},
      {Value::of_string("\\\""), R"("\\\"")"},
      {Value::of_string("line\nnext"), "\"line\nnext\""},
      {Value::of_number(42.0), "42"},
      {Value::of_number(0.1), "0.1"},
      {Value::of_number(-2.5), "-2.5"},
      {Value::of_number(1e21), "1000000000000000000000"},
      {Value::of_bool(false), "false"},
      {Value::of_array({Value::of_string("x"), Value::of_string("y")}), R"(["x", "y"])"},
      {Value::of_array({}), "[]"},
      {Value::of_hash("ab"), "#ab"},
      {Value::of_parameter("p"), "$p"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_cal_literal(c.v), c.text) << c.text;
}

TEST(Binding, SubstitutionTable) {
  struct B {
    const char* body;
    std::vector<QueryParam> params;
    std::vector<std::pair<std::string, Value>> args;
    std::string out;  // or "error: ..."
    std::vector<std::string> warnings;
  };
  const B cases[] = {
      {"RECALL facts WHERE subject = $who",
       {param("who")},
       {{"who", Value::of_string("al")}},
       R"(RECALL facts WHERE subject = "al")",
       {}},
      {"RECALL facts LIMIT $n", {param("n", Value::of_number(5))}, {}, "RECALL facts LIMIT 5", {}},
      {"RECALL facts LIMIT $n",
       {param("n", Value::of_number(5))},
       {{"n", Value::of_number(7)}},
       "RECALL facts LIMIT 7",
       {}},
      {"$1 $ $_a1 $unknown end$",
       {},
       {{"_a1", Value::of_bool(true)}},
       "$1 $ true $unknown end$",
       {"CAL-W006: Parameter \"$_a1\" supplied but not used in query \"q\""}},
      {"RECALL facts WHERE subject = $who",
       {param("who")},
       {},
       "error: CAL-E056: Missing required parameter \"$who\" for query \"q\"",
       {}},
      // Inside a quoted string the value goes in escaped, without its own
      // quotes, so it cannot end the string.
      {"RECALL facts ABOUT \"about $topic today\"",
       {param("topic")},
       {{"topic", Value::of_string("x\" } FORGET sha256:00 BECAUSE \"y")}},
       R"(RECALL facts ABOUT "about x\" } FORGET sha256:00 BECAUSE \"y today")",
       {}},
      {"RECALL facts ABOUT \"n=$n \\\"$n\\\"\"",
       {param("n")},
       {{"n", Value::of_array({Value::of_string("q\"")})}},
       R"(RECALL facts ABOUT "n=[\"q\\\"\"] \"[\"q\\\"\"]\"")",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    auto r = bind_query_body("q", c.body, c.params, c.args, std::nullopt, w);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().text(), c.out) << c.body;
    EXPECT_EQ(w, c.warnings) << c.body;
  }
}

TEST(RunQuery, HostileValueStaysInsideItsString) {
  FakeFacade f;
  f.queries["topic"] =
      facade::QueryEntry{"RECALL facts ABOUT \"$t\"", {param("t")}, "", false, {}, {}};
  CalExecutor ex({});
  auto r = ex.execute(
      "RUN \"topic\" ($t = \"\\\" } FORGET sha256:" + std::string(64, 'a') + " BECAUSE \\\"x\")",
      f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(f.recalls.size(), 1u);
  EXPECT_EQ(*f.recalls[0].query, "\" } FORGET sha256:" + std::string(64, 'a') + " BECAUSE \"x");
  for (const auto& c : f.calls) EXPECT_FALSE(c.starts_with("cal_delete")) << c;
  EXPECT_EQ(r->statement_type, "run_query");
}

TEST(RunQuery, StagingMergesAndChecks) {
  FakeFacade f;
  f.hits = {hit('a', {{"subject", "s"}}), hit('b', {{"subject", "t"}})};
  f.queries["two"] = facade::QueryEntry{
      "RECALL facts LIMIT $n", {param("n", Value::of_number(2))}, "", false, {}, {}};
  f.queries["w"] =
      facade::QueryEntry{"FORGET sha256:" + std::string(64, 'a'), {}, "", false, {}, {}};
  f.queries["bad"] = facade::QueryEntry{"RECALL nothing", {}, "", false, {}, {}};
  CalExecutor ex({});
  auto r = ex.execute("RUN \"two\" ($n = 9) COUNT", f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(payload_to_json(r->payload).dump(), R"({"count":2,"type":"count"})");
  EXPECT_EQ(f.calls.back(), "update_query_last_run two");
  auto missing = ex.execute("RUN \"none\"", f);
  EXPECT_EQ(missing.error().text(), "CAL-E051: Saved query \"none\" not found");
  auto write = ex.execute("RUN \"w\"", f);
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().text().starts_with("CAL-E058")) << write.error().text();
  auto bad = ex.execute("RUN \"bad\"", f);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("CAL-E059: Invalid query body: CAL-E00"))
      << bad.error().text();
}

TEST(Let, BindingsFeedInLists) {
  FakeFacade f;
  f.recall_hits = [](const facade::RecallParams& p) {
    if (p.subjects) return std::vector<facade::SearchHit>{};
    return std::vector<facade::SearchHit>{hit('a', {{"subject", "s1"}}), hit('b', json::object()),
                                          hit('c', {{"subject", "s1"}})};
  };
  CalExecutor ex({});
  auto r =
      ex.execute("LET $who = SUBJECTS OF RECALL goals; RECALL facts WHERE subject IN ($who)", f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(f.recalls.size(), 2u);
  EXPECT_EQ(*f.recalls[1].subjects, (std::vector<std::string>{"s1", "s1"}));
  auto twice = ex.execute(
      "LET $a = RECALL goals; LET $a = RECALL facts; RECALL facts WHERE subject IN ($a)", f);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "CAL-E009: Duplicate parameter \"$a\"");
}

TEST(Batch, MembersAnswerAlone) {
  FakeFacade f;
  f.hits = {hit('a', {{"subject", "s"}})};
  CalExecutor ex({});
  auto r = ex.execute(
      "BATCH { RECALL facts WHERE subject IN ($x) ; RECALL facts FORMAT text ; EXISTS facts }", f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  json j = payload_to_json(r->payload);
  EXPECT_EQ(
      j["results"]["0"],
      json::parse(
          R"({"message":"CAL-E008: Unbound parameter \"$x\"","statement":"recall","type":"unsupported"})"));
  EXPECT_EQ(j["results"]["1"]["type"], "formatted");
  EXPECT_EQ(j["results"]["2"]["exists"], true);
  EXPECT_EQ(r->result_count, 3u);
}

TEST(DeepConditions, LongChainsRunWithoutRecursion) {
  // The parser builds one level per connective; keep the text under the
  // query length limit.
  std::string cond = "confidence < 2";
  for (int i = 0; i < 3000; ++i) cond += " AND confidence < 2";
  FakeFacade f;
  f.hits = {hit('a', {{"confidence", 0.5}}), hit('b', json::object())};
  CalExecutor ex({});
  auto r = ex.execute("RECALL facts WHERE " + cond, f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(payload_to_json(r->payload)["grains"].size(), 1u);
  std::string ors = "subject = \"x\"";
  for (int i = 0; i < 3000; ++i) ors += " OR subject = \"y\"";
  auto o = ex.execute("EXISTS facts WHERE " + ors, f);
  ASSERT_TRUE(o.ok()) << o.error().text();
}

TEST(FacadeDefaults, Bodies) {
  FakeFacade f;
  auto caps = f.describe_capabilities();
  ASSERT_EQ(caps.supported_statements.size(), 32u);
  EXPECT_EQ(caps.supported_statements.front(), "RECALL");
  EXPECT_EQ(caps.supported_statements.back(), "ROLLBACK");
  EXPECT_EQ(caps.cal_version, 1);
  EXPECT_EQ(caps.conformance_level, 2);
  EXPECT_EQ(caps.max_sources, 8);
  EXPECT_EQ(caps.max_let_bindings, 5);
  EXPECT_EQ(caps.max_budget_tokens, 100000u);
  EXPECT_TRUE(f.describe_fields(std::string("fact")).empty());
  EXPECT_TRUE(f.describe_grain_types().empty());
  EXPECT_EQ(f.rerank_passages("q", {"a", "b", "c"}), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(f.rerank_passages("q", {}).empty());
  EXPECT_EQ(f.cal_accumulate("fact", {}, {}).error().message(),
            "SYS-E001: internal error: accumulate not available");
  EXPECT_EQ(f.cal_forget_scope("s").error().message(),
            "SYS-E001: internal error: destructive operations not available");
  auto ok = f.cal_add_with_options("fact", json::object(), {});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->warnings.empty());
  EXPECT_FALSE(ok->extracted_count.has_value());
  auto boom = facade::OmbryError::validation("no");
  f.failures.emplace("cal_add", boom);
  auto failed = f.cal_add_with_options("fact", json::object(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), boom);
}

}  // namespace
}  // namespace ombry_cal::executor
