// CAL text in, the exact facade calls and the exact answer out, against the
// recording fake facade.
#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

std::string hex(char c) { return std::string(64, c); }

facade::SearchHit hit(char c, std::uint8_t kind, json fields, double score = 1.0) {
  facade::SearchHit h;
  h.hash = *facade::Hash::from_hex(hex(c));
  h.grain_kind = kind;
  h.score = score;
  for (auto& [k, v] : fields.items()) h.grain[k] = v;
  return h;
}

struct Outcome {
  std::string answer;  // compact payload JSON, or "error: <text>"
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
};

Outcome run(const std::string& text, FakeFacade& f, CalExecutorConfig cfg = {}) {
  CalExecutor ex(std::move(cfg));
  f.calls.clear();
  f.recalls.clear();
  auto r = ex.execute(text, f);
  Outcome o;
  o.calls = f.calls;
  if (!r.ok()) {
    o.answer = "error: " + r.error().text();
    return o;
  }
  o.answer = payload_to_json(r->payload).dump();
  o.warnings = r->warnings;
  return o;
}

// The recall request of the first call, as compact JSON.
std::string first_recall(const Outcome& o) {
  for (const auto& c : o.calls)
    if (c.starts_with("recall ")) return c.substr(7);
  return "";
}

TEST(Executor, RecallRequests) {
  struct Case {
    const char* cal;
    CalExecutorConfig cfg;
    bool read_only;
    std::string request;
  };
  CalExecutorConfig small;
  small.max_limit = 200;
  CalExecutorConfig wide;
  wide.max_limit = 5000;
  CalExecutorConfig huge;
  huge.max_limit = 200000;
  CalExecutorConfig pinned;
  pinned.pinned_namespace = "pin";
  pinned.pinned_user = "u1";
  const Case cases[] = {
      {"RECALL facts", {}, false, R"({"grain_type":0,"limit":50,"namespace":"shared"})"},
      {"RECALL facts", small, false, R"({"grain_type":0,"limit":50,"namespace":"shared"})"},
      {"RECALL facts RECENT 5", {}, false, R"({"grain_type":0,"limit":5,"namespace":"shared"})"},
      {"RECALL facts LIMIT 500", small, false,
       R"({"grain_type":0,"limit":200,"namespace":"shared"})"},
      {"RECALL facts ORDER BY confidence", wide, false,
       R"({"grain_type":0,"limit":1000,"namespace":"shared"})"},
      {"RECALL facts ORDER BY confidence", wide, true,
       R"({"grain_type":0,"limit":5000,"namespace":"shared"})"},
      {"RECALL facts ORDER BY confidence", huge, true,
       R"({"grain_type":0,"limit":100000,"namespace":"shared"})"},
      {"RECALL facts SINCE \"7d\" UNTIL \"1d\"",
       {},
       false,
       R"({"grain_type":0,"limit":50,"namespace":"shared","time":"between 7d and 1d"})"},
      {"RECALL facts UNTIL \"1d\"",
       {},
       false,
       R"({"grain_type":0,"limit":50,"namespace":"shared","time":"before 1d"})"},
      {"RECALL facts ORDER BY created_at DESC OFFSET 20 LIMIT 10",
       {},
       false,
       R"({"grain_type":0,"limit":30,"namespace":"shared","order":["created_at",true]})"},
      {"RECALL facts WHERE subject = \"a\" AND confidence > 0.7",
       {},
       false,
       R"({"grain_type":0,"limit":50,"min_confidence":0.7,"namespace":"shared","subject":"a"})"},
      {"RECALL facts WHERE source_type = \"user\"",
       {},
       false,
       R"({"grain_type":0,"limit":1000,"namespace":"shared"})"},
      {"RECALL facts COUNT", {}, false, R"({"grain_type":0,"limit":1000,"namespace":"shared"})"},
      {"RECALL consents WHERE subject = \"alice\"",
       {},
       false,
       R"({"grain_type":9,"limit":50,"namespace":"shared","subjects":["alice","did:alice"]})"},
      {"RECALL consents WHERE subject IN (\"did:x\", \"y\", \"y\")",
       {},
       false,
       R"({"grain_type":9,"limit":50,"namespace":"shared","subjects":["did:x","y","did:y"]})"},
      {"RECALL facts WITH multi_hop(9), session_coverage(0), diversity(1.7)",
       {},
       false,
       R"({"diversity":1.0,"grain_type":0,"hops":3,"limit":50,"multi_hop":true,"namespace":"shared","session_coverage":1})"},
      {"RECALL all ABOUT \"tea\" WITH superseded",
       {},
       false,
       R"({"current_only":false,"limit":50,"namespace":"shared","query":"tea"})"},
      {"RECALL facts WHERE namespace = \"x\" AND user_id = \"me\"", pinned, false,
       R"({"grain_type":0,"limit":50,"namespace":"pin","user_id":"u1"})"},
      {"RECALL facts WHERE tags IN (\"a\", 2, true) AND tags NOT IN (\"z\")",
       {},
       false,
       R"({"excluded_tags":["z"],"grain_type":0,"limit":50,"namespace":"shared","required_tags":["a","2","true"]})"},
      {"RECALL facts WHERE content CONTAINS \"tea\"",
       {},
       false,
       R"({"grain_type":0,"limit":50,"namespace":"shared","query":"tea"})"},
      {"RECALL facts ABOUT \"x\" WHERE content CONTAINS \"tea\"",
       {},
       false,
       R"({"grain_type":0,"limit":50,"namespace":"shared","query":"x"})"},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.read_only = c.read_only;
    auto o = run(c.cal, f, c.cfg);
    EXPECT_EQ(first_recall(o), c.request) << c.cal << " -> " << o.answer;
  }
}

TEST(Executor, RecallRefusalsBeforeTheStore) {
  struct Case {
    const char* cal;
    std::string error;
  };
  const Case cases[] = {
      {"RECALL facts WITH exhaustive",
       "error: CAL-E002: Unexpected token: expected ABOUT clause (WITH exhaustive requires a "
       "semantic search query), found no ABOUT clause"},
      {"RECALL facts WHERE subject = 42",
       "error: CAL-E020: Incompatible types: string vs Number { value: 42.0 }"},
      {"RECALL facts WHERE subject IN ($who)", "error: CAL-E008: Unbound parameter \"$who\""},
      {"RECALL facts WHERE NOT tags IN (\"x\")",
       "error: CAL-E061: Engine-level field \"tags\" cannot be used under NOT/OR; it narrows the "
       "scan and has no per-grain value to filter on"},
      {"RECALL facts WHERE tags = \"x\"",
       "error: CAL-E061: Engine-level field \"tags\" cannot be used with comparator =; it narrows "
       "the scan and has no per-grain value to filter on"},
      {"RECALL facts WHERE colour = \"red\"",
       "error: CAL-E060: Field \"colour\" is not available on grain type \"facts\""},
      {"RECALL facts ORDER BY plan",
       "error: CAL-E060: Field \"plan\" is not available on grain type \"facts\""},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    auto o = run(c.cal, f);
    EXPECT_EQ(o.answer, c.error) << c.cal;
    EXPECT_TRUE(o.calls.empty()) << c.cal;
  }
  FakeFacade f;
  auto o = run("RECALL all WHERE colour = \"red\"", f);
  EXPECT_EQ(first_recall(o), R"({"limit":1000,"namespace":"shared"})");
  EXPECT_EQ(o.warnings,
            (std::vector<std::string>{
                "CAL-W010: WHERE field 'colour' is not a recognized field on any grain "
                "type; it will match only grains that carry it. Check the field name."}));
}

TEST(Executor, ResidualFilterOrderTruncateAndBoundedScanWarning) {
  FakeFacade f;
  f.recall_hits = [](const facade::RecallParams& p) {
    std::vector<facade::SearchHit> out;
    for (std::uint64_t i = 0; i < *p.limit; ++i)
      out.push_back(hit(i % 2 ? 'b' : 'a', 0, {{"confidence", i % 10 / 10.0}}));
    return out;
  };
  auto o = run("RECALL facts LIMIT 10 ORDER BY confidence DESC", f);
  EXPECT_EQ(first_recall(o), R"({"grain_type":0,"limit":1000,"namespace":"shared"})");
  json a = json::parse(o.answer);
  EXPECT_EQ(a["grains"].size(), 10u);
  EXPECT_EQ(a["grains"][0]["fields"]["confidence"], 0.9);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0],
            "CAL-W015: ORDER BY confidence ran over the first 1000 matching grains (the effective "
            "max_limit, 1000) and that scan came back full \xE2\x80\x94 grains past it were never "
            "considered, so this is a bounded answer, not the true one. Narrow the query with "
            "WHERE/ABOUT/SINCE, or raise max_limit (above 1000 only on a read-only handle).");
  // Residual: unknown truth drops, the window returns to the default.
  FakeFacade g;
  g.hits = {hit('a', 0, {{"source_type", "user"}}), hit('b', 0, json::object()),
            hit('c', 0, {{"source_type", "tool"}})};
  auto r = run("RECALL facts WHERE source_type = \"user\"", g);
  EXPECT_EQ(r.answer,
            R"({"grains":[{"fields":{"source_type":"user"},"grain_type":"fact","hash":")" +
                hex('a') +
                R"(","is_deterministic":true,"score":1.0}],"total_available":1,"type":"grains"})");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Executor, ScoreOptionsAndDedup) {
  FakeFacade f;
  f.hits = {hit('a', 0, {{"subject", "x"}}, 0.95), hit('b', 0, {{"subject", "x"}}, 0.5),
            hit('c', 0, {{"subject", "y"}}, 0.2), hit('d', 0, json::object(), 0.1)};
  auto o = run("RECALL facts WITH min_score(0.9), dedup(subject)", f);
  EXPECT_EQ(json::parse(o.answer)["grains"].size(), 3u);  // dedup only; min_score inert
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_TRUE(o.warnings[0].starts_with("CAL-W014: WITH min_score has no effect on RECALL"));
  auto about = run("RECALL facts ABOUT \"q\" WITH min_score(0.4), score_breakdown", f);
  auto grains = json::parse(about.answer)["grains"];
  ASSERT_EQ(grains.size(), 2u);
  EXPECT_EQ(grains[1]["hash"], hex('b'));
  ASSERT_EQ(about.warnings.size(), 1u);
  EXPECT_TRUE(about.warnings[0].starts_with("CAL-W014: WITH score_breakdown has no effect"));
  EXPECT_EQ(run("RECALL facts WITH llm_rerank", f).answer.substr(0, 24),
            "error: CAL-E116: WITH ll");
}

TEST(Executor, Contradictions) {
  FakeFacade f;
  f.hits = {hit('a', 0, {{"subject", "s"}, {"relation", "r"}}), hit('b', 0, json::object()),
            hit('c', 0, json::object())};
  f.forks = {{"shared", "s", "r", {hex('a'), hex('c'), hex('e')}}};
  auto o = run("RECALL facts CONTRADICTIONS", f);
  json a = json::parse(o.answer);
  ASSERT_EQ(a["grains"].size(), 2u);
  EXPECT_EQ(a["grains"][0]["contested_by"], json::array({hex('c'), hex('e')}));
  EXPECT_EQ(a["grains"][1]["contested_by"], json::array({hex('a'), hex('e')}));
  // Annotating keeps every grain.
  auto ann = run("RECALL facts WITH contradiction_detection", f);
  json b = json::parse(ann.answer);
  ASSERT_EQ(b["grains"].size(), 3u);
  EXPECT_FALSE(b["grains"][1].contains("contested_by"));
  // A failing fork list: filtering keeps none, annotating keeps all; both warn.
  f.failures.emplace("open_forks", facade::OmbryError::internal("down"));
  auto down = run("RECALL facts CONTRADICTIONS", f);
  EXPECT_EQ(json::parse(down.answer)["grains"].size(), 0u);
  EXPECT_EQ(down.warnings, (std::vector<std::string>{
                               "contradiction detection unavailable (SYS-E001: internal error: "
                               "down); fork status not applied"}));
  auto down2 = run("RECALL facts WITH contradiction_detection", f);
  EXPECT_EQ(json::parse(down2.answer)["grains"].size(), 3u);
  EXPECT_EQ(down2.warnings.size(), 1u);
}

TEST(Executor, ExistsSetOpsCoalesce) {
  FakeFacade f;
  f.known_hashes = {hex('a')};
  auto e = run("EXISTS sha256:" + hex('a'), f);
  EXPECT_EQ(e.answer, R"({"exists":true,"hash":")" + hex('a') + R"(","type":"exists"})");
  EXPECT_EQ(e.calls, (std::vector<std::string>{"exists " + hex('a')}));
  auto none = run("EXISTS facts", f);
  EXPECT_EQ(none.answer, R"({"exists":false,"hash":"","type":"exists"})");
  EXPECT_EQ(first_recall(none), R"({"grain_type":0,"limit":1})");

  FakeFacade s;
  s.recall_hits = [](const facade::RecallParams& p) {
    if (p.subject == "one")
      return std::vector<facade::SearchHit>{hit('1', 0, json::object()),
                                            hit('2', 0, json::object())};
    return std::vector<facade::SearchHit>{hit('2', 0, json::object()), hit('3', 0, json::object())};
  };
  auto hashes = [](const std::string& answer) {
    std::string out;
    json doc = json::parse(answer);
    for (const auto& g : doc["grains"]) out += g["hash"].get<std::string>()[0];
    return out;
  };
  EXPECT_EQ(hashes(run("RECALL facts WHERE subject = \"one\" UNION RECALL facts", s).answer),
            "123");
  EXPECT_EQ(hashes(run("RECALL facts WHERE subject = \"one\" INTERSECT RECALL facts", s).answer),
            "2");
  EXPECT_EQ(hashes(run("RECALL facts WHERE subject = \"one\" EXCEPT RECALL facts", s).answer), "1");

  FakeFacade c;
  c.recall_hits = [](const facade::RecallParams& p) {
    if (p.subject == "hit") return std::vector<facade::SearchHit>{hit('9', 0, json::object())};
    return std::vector<facade::SearchHit>{};
  };
  auto co =
      run("COALESCE { RECALL facts WHERE subject = \"miss\" } OR { RECALL facts WHERE subject = "
          "\"hit\" } "
          "OR { RECALL facts }",
          c);
  EXPECT_EQ(hashes(co.answer), "9");
  EXPECT_EQ(co.warnings,
            (std::vector<std::string>{
                "COALESCE: branch 2 returned results; short-circuited 1 remaining branch(es)"}));
  EXPECT_EQ(c.recalls.size(), 2u);
  auto empty = run("COALESCE { RECALL facts } OR { RECALL goals }", c);
  EXPECT_EQ(empty.answer, R"({"grains":[],"total_available":0,"type":"grains"})");
}

TEST(Executor, ScopesAndDestructiveSwitch) {
  FakeFacade f;
  CalExecutorConfig write;
  write.caller_scopes = {"write"};
  EXPECT_EQ(run("RECALL facts", f, write).answer.substr(0, 9), R"({"grains")");
  EXPECT_EQ(run("FORGET sha256:" + hex('a') + " BECAUSE \"x\"", f, write).answer,
            "error: CAL-E114: insufficient scope: 'forget' requires 'admin' scope");
  CalExecutorConfig read;
  read.caller_scopes = {"read"};
  EXPECT_EQ(run("REMEMBER \"x\"", f, read).answer,
            "error: CAL-E114: insufficient scope: 'remember' requires 'write' scope");
  EXPECT_TRUE(f.calls.empty());
  CalExecutorConfig safe;
  safe.allow_destructive = false;
  auto p = run("PURGE OLDER THAN 30d BECAUSE \"tidy\"", f, safe);
  EXPECT_EQ(
      p.answer,
      R"({"message":"Destructive operations are disabled for this session (started with --no-destructive-ops).","statement":"purge","type":"unsupported"})");
  EXPECT_TRUE(p.calls.empty());
}

TEST(Executor, WritesAndErasure) {
  FakeFacade f;
  auto purge = run("PURGE OLDER THAN 12h TYPE event BECAUSE \"tidy\"", f);
  EXPECT_EQ(purge.answer, R"({"count":4,"type":"purged"})");
  EXPECT_EQ(purge.calls, (std::vector<std::string>{"cal_purge_stale - 1000 event 0.5 tidy"}));
  auto forget = run("FORGET sha256:" + hex('a') + " BECAUSE \"gone\"", f);
  EXPECT_EQ(forget.answer, R"({"count":1,"target":"hash:)" + hex('a') + R"(","type":"forgotten"})");
  f.failures.emplace("cal_delete", facade::OmbryError::validation("held"));
  EXPECT_EQ(run("FORGET sha256:" + hex('a'), f).answer,
            "error: CAL-E092: Invalid query: VAL-E001: validation error: held");
  f.failures.emplace("cal_remember", facade::OmbryError::internal("full"));
  EXPECT_EQ(
      run("REMEMBER \"note\"", f).answer,
      R"({"message":"REMEMBER failed: SYS-E001: internal error: full","statement":"remember","type":"unsupported"})");
  CalExecutorConfig frozen;
  frozen.tier1_enabled = false;
  EXPECT_EQ(run("REMEMBER \"note\"", f, frozen).answer,
            "error: CAL-E044: Tier 1 (Evolve) is not enabled: REMEMBER");
}

TEST(Executor, PurgeRefusesAgesThatMeanEverything) {
  // Only the JSON form can carry such ages; the parser refuses them.
  for (double age : {-1.0, 0.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    CalQuery q;
    PurgeStmt p;
    p.min_age_days = age;
    p.reason = "tidy";
    q.statement.kind = StatementKind::purge;
    q.statement.body = p;
    FakeFacade f;
    CalExecutor ex({});
    auto r = ex.execute_parsed(q, "PURGE", f);
    ASSERT_FALSE(r.ok()) << age;
    EXPECT_TRUE(r.error().text().starts_with(
        "CAL-E002: Unexpected token: expected a positive age like 90d, 6h, or 30m, found "))
        << r.error().text();
    EXPECT_TRUE(f.calls.empty()) << age;
  }
}

TEST(Executor, PlanCacheAndQueryHash) {
  CalExecutor ex({});
  EXPECT_EQ(compute_query_hash("RECALL facts"), compute_query_hash("  RECALL facts\n"));
  ASSERT_TRUE(ex.parse_cached("RECALL facts").ok());
  ASSERT_TRUE(ex.parse_cached(" RECALL facts").ok());
  EXPECT_EQ(ex.plan_cache_len(), 2u);
  EXPECT_FALSE(ex.parse_cached("RECALL nothing at all").ok());
  EXPECT_EQ(ex.plan_cache_len(), 2u);
  for (int i = 0; i < 254; ++i)
    ASSERT_TRUE(ex.parse_cached("RECALL facts LIMIT " + std::to_string(i + 1)).ok());
  EXPECT_EQ(ex.plan_cache_len(), 256u);
  ASSERT_TRUE(ex.parse_cached("RECALL goals").ok());
  EXPECT_EQ(ex.plan_cache_len(), 1u);
}

TEST(Executor, ResultJsonCountsAndWarnings) {
  FakeFacade f;
  f.hits = {hit('a', 0, {{"subject", "s"}})};
  f.egress = json{{"sent", 0}};
  CalExecutor ex({});
  auto r = ex.execute("RECALL facts | LIMIT 1", f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->statement_type, "recall");
  EXPECT_EQ(r->result_count, 1u);
  json j = payload_json(*r);
  EXPECT_EQ(j["anonymized"], f.egress);
  ASSERT_EQ(j["warnings"].size(), 1u);
  EXPECT_TRUE(j["warnings"][0].get<std::string>().starts_with("CAL-W007"));
  f.egress.reset();
  auto quiet = ex.execute("RECALL facts LIMIT 1", f);
  json q = payload_json(*quiet);
  EXPECT_FALSE(q.contains("warnings"));
  EXPECT_FALSE(q.contains("anonymized"));
  auto unsup = ex.execute("REVERT sha256:" + hex('a') + " BECAUSE \"x\"", f);
  ASSERT_TRUE(unsup.ok()) << unsup.error().text();
  EXPECT_EQ(unsup->result_count, 0u);
}

}  // namespace
}  // namespace ombry_cal::executor

namespace ombry_cal::executor {
namespace {

TEST(ExecutorWrites, AddAndWorkflowFields) {
  struct Case {
    const char* cal;
    CalExecutorConfig cfg;
    std::vector<std::string> calls;
    std::vector<std::string> warning_codes;
  };
  CalExecutorConfig pinned;
  pinned.pinned_namespace = "pin";
  const Case cases[] = {
      {"ADD fact SET subject = \"a\" SET subject = \"b\" SET n = 3.0 SET x = 3.5 SET big = "
       "9007199254740992 BECAUSE \"r\"",
       {},
       {R"(cal_add fact {"add_reason":"r","big":9.007199254740992e+15,"n":3,"namespace":"shared","subject":"b","x":3.5})"},
       {"CAL-W005"}},
      {"ADD fact SET namespace = \"mine\" BECAUSE \"r\"",
       {},
       {R"(cal_add fact {"add_reason":"r","namespace":"mine"})"},
       {}},
      {"ADD fact SET namespace = \"mine\" BECAUSE \"r\"",
       pinned,
       {R"(cal_add fact {"add_reason":"r","namespace":"pin"})"},
       {}},
      {"ADD fact SET a = 1 WITH auto_relate, occurrence, auto_relate BECAUSE \"r\"",
       {},
       {R"(cal_add fact {"a":1,"add_reason":"r","namespace":"shared"})"},
       {"CAL-W014", "CAL-W013", "CAL-W013"}},
      {"ADD workflow \"p\" a -> b * 2 -> c BIND a = sha256:aaaaaaaa BECAUSE \"r\"",
       {},
       {R"(cal_add workflow {"bindings":{"a":"sha256:aaaaaaaa"},"edges":[{"dst":"b","src":"a"},{"dst":"c","src":"b"}],"name":"p","namespace":"shared","nodes":["a","b","c"],"retries":{"b":2}})"},
       {}},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    auto o = run(c.cal, f, c.cfg);
    EXPECT_EQ(o.calls, c.calls) << c.cal << " -> " << o.answer;
    std::vector<std::string> codes;
    for (const auto& w : o.warnings) codes.push_back(w.substr(0, 8));
    EXPECT_EQ(codes, c.warning_codes) << c.cal;
  }
  FakeFacade f;
  auto refused = run("ADD event SET a = 1 BECAUSE \"r\"", f);
  EXPECT_EQ(
      refused.answer,
      R"({"message":"Grain type 'event' cannot be created via ADD. Addable types: fact, observation, goal, skill.","statement":"add","type":"unsupported"})");
  EXPECT_TRUE(refused.calls.empty());
  auto acc =
      run("ACCUMULATE fact WHERE subject = \"s\" AND relation = \"r\" ADD n = 1 BECAUSE \"r\"", f);
  EXPECT_EQ(
      acc.answer,
      R"({"message":"ACCUMULATE failed: SYS-E001: internal error: accumulate not available","statement":"accumulate","type":"unsupported"})");
}

TEST(ExecutorWrites, SupersedeReadsTheCurrentGrain) {
  FakeFacade f;
  std::string h(64, 'a');
  f.known_hashes = {h};
  auto o = run("SUPERSEDE sha256:" + h + " SET object = \"green\" BECAUSE \"changed\"", f);
  EXPECT_EQ(o.calls,
            (std::vector<std::string>{
                "get " + h,
                "cal_supersede " + h + R"( fact {"object":"green","supersede_reason":"changed"})"}))
      << o.answer;
  auto missing =
      run("SUPERSEDE sha256:" + std::string(64, 'b') + " SET object = \"x\" BECAUSE \"r\"", f);
  EXPECT_EQ(
      json::parse(missing.answer)["message"],
      "cannot retrieve grain for SUPERSEDE: MEM-E001: grain not found: " + std::string(64, 'b'));
}

TEST(ExecutorReads, DispatchedReads) {
  FakeFacade f;
  auto trace = run("RUN TRACE \"r1\" LIMIT 5000", f);
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"cal_run_trace r1 1024"}));
  auto entity = run("ENTITY \"ann\" RELATION \"likes\" AT 1000", f);
  EXPECT_EQ(entity.answer, R"({"at_ms":1000,"axis":"world","grain":null,"type":"entity_at"})");
  f.forks = {{"ns", "s", "r", {"h1", "h2"}}};
  EXPECT_EQ(
      run("SHOW FORKS", f).answer,
      R"({"forks":[{"heads":["h1","h2"],"namespace":"ns","relation":"r","subject":"s"}],"type":"forks"})");
  f.failures.emplace("open_forks", facade::OmbryError::internal("x"));
  EXPECT_EQ(json::parse(run("SHOW FORKS", f).answer)["message"],
            "SHOW FORKS failed: SYS-E001: internal error: x");
}

}  // namespace
}  // namespace ombry_cal::executor

namespace ombry_cal::executor {
namespace {

TEST(ExecutorAdmin, GrantsGovernanceDefinitions) {
  FakeFacade f;
  auto g =
      run("GRANT Read, run, write ON \"team\", * TO \"agent:x\" WITH because(\"onboarding\")", f);
  ASSERT_FALSE(g.answer.starts_with("error")) << g.answer;
  json granted = json::parse(g.answer);
  EXPECT_EQ(granted["object"], "read,write ON *,team");  // "run" is no verb
  EXPECT_EQ(granted["principal"], "agent:x");
  EXPECT_EQ(g.calls, (std::vector<std::string>{"cal_grant agent:x"}));
  CalExecutorConfig frozen;
  frozen.tier1_enabled = false;
  EXPECT_EQ(run("REVOKE write ON * FROM \"agent:x\" WITH reason(\"left\")", f, frozen).answer,
            "error: CAL-E044: Tier 1 (Evolve) is not enabled: REVOKE");
  auto a = run("APPROVE sha256:aaaaaaaa BECAUSE \"why\"", f);
  ASSERT_FALSE(a.answer.starts_with("error")) << a.answer;
  EXPECT_EQ(json::parse(a.answer)["statement"], "approve");
  EXPECT_TRUE(json::parse(a.answer)["message"].get<std::string>().starts_with(
      "governance is not wired on this surface"));
  auto d = run("DEFINE TEMPLATE list AS \"{{subject}}\"", f);
  EXPECT_EQ(d.answer, R"({"name":"list","type":"template_defined"})");
  f.failures.emplace("define_template", facade::OmbryError::validation("bad name"));
  EXPECT_EQ(run("DEFINE TEMPLATE other AS \"x\"", f).answer,
            "error: CAL-E115: Invalid template name \"other\"");
  f.failures.clear();
  f.failures.emplace("define_template", facade::OmbryError::validation("template syntax broken"));
  EXPECT_TRUE(run("DEFINE TEMPLATE other AS \"x\"", f).answer.starts_with("error: CAL-E049"));
  CalExecutorConfig safe;
  safe.allow_destructive = false;
  auto drop = run("DROP TEMPLATE \"list\"", f, safe);
  ASSERT_FALSE(drop.answer.starts_with("error")) << drop.answer;
  EXPECT_EQ(json::parse(drop.answer)["statement"], "drop_template");
}

}  // namespace
}  // namespace ombry_cal::executor
