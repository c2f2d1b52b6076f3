// EXPLAIN and DESCRIBE: CAL text in, the exact plan or description out,
// and the facade calls they make (none that read or write grains).
#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

struct Outcome {
  json answer;        // the payload JSON; null on error
  std::string error;  // the error text
  std::string wrapped;
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
};

Outcome run(const std::string& text, FakeFacade& f, CalExecutorConfig cfg = {},
            std::shared_ptr<const GovernanceHost> host = nullptr) {
  CalExecutor ex(std::move(cfg));
  if (host) ex.with_governance(std::move(host));
  f.calls.clear();
  auto r = ex.execute(text, f);
  Outcome o;
  o.calls = f.calls;
  if (!r.ok()) {
    o.error = r.error().text();
    o.wrapped = r.error().wrapped_code;
    return o;
  }
  o.answer = payload_to_json(r->payload);
  o.warnings = r->warnings;
  return o;
}

json plan_of(const std::string& text, FakeFacade& f, CalExecutorConfig cfg = {}) {
  auto o = run(text, f, std::move(cfg));
  EXPECT_EQ(o.error, "") << text;
  EXPECT_EQ(o.answer["type"], "explain") << text;
  return o.answer["plan"];
}

TEST(Explain, PlansByStatement) {
  struct Case {
    const char* cal;
    json grain_type;
    std::vector<std::string> index_usage;
    std::vector<std::string> filters;  // before the session notes
    std::string routing;
    std::string cost_class;
  };
  const Case cases[] = {
      {"EXPLAIN RECALL facts", "fact", {}, {}, "structural", "O(n) full scan"},
      {"EXPLAIN RECALL all", nullptr, {}, {}, "structural", "O(n) full scan"},
      {"EXPLAIN RECALL facts ABOUT \"tea\" WHERE subject = \"x\"",
       "fact",
       {"bm25_fts", "hexastore"},
       {"subject"},
       "hybrid_rrf",
       "O(log n) hybrid with RRF fusion"},
      {"EXPLAIN RECALL facts LIKE \"tea\" WHERE confidence > 0.5",
       "fact",
       {"bm25_fts"},
       {"confidence"},
       "bm25",
       "O(log n) index lookup"},
      {"EXPLAIN RECALL facts WHERE subject = \"a\" AND (subject = \"b\" OR object = \"c\")",
       "fact",
       {"hexastore"},
       {"subject", "object"},
       "structural",
       "O(log n) index lookup"},
      {"EXPLAIN RECALL goals WHERE NOT confidence > 0.1 SINCE \"7d\"",
       "goal",
       {},
       {"confidence", "temporal"},
       "structural",
       "O(n) full scan"},
      {"EXPLAIN RECALL triggers", "trigger", {}, {}, "structural", "O(n) full scan"},
      {"EXPLAIN ASSEMBLE FROM RECALL facts BUDGET 100",
       nullptr,
       {"bm25_fts", "hexastore"},
       {"sources: 1", "budget_allocation"},
       "multi_source_assemble(1_sources)",
       "O(log n) hybrid with RRF fusion"},
      {"EXPLAIN ASSEMBLE FROM a: RECALL facts, b: RECALL events FORMAT json WITH DEDUP(subject)",
       nullptr,
       {"bm25_fts", "hexastore"},
       {"sources: 2", "dedup"},
       "multi_source_assemble(2_sources)",
       "O(log n) hybrid with RRF fusion"},
      {"EXPLAIN BATCH { RECALL facts FORMAT markdown; RECALL events COUNT }",
       nullptr,
       {},
       {"parallel_execution: 2 statements", "per_entry_format", "per_entry_pipeline"},
       "parallel_batch",
       "O(n) full scan"},
      {"EXPLAIN COALESCE { RECALL facts } OR { RECALL events } ELSE { RECALL goals }",
       nullptr,
       {"bm25_fts", "hexastore"},
       {"fallback_chain: 2 branches", "else_fallback"},
       "coalesce_fallback",
       "O(log n) hybrid with RRF fusion"},
      {"EXPLAIN ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" BECAUSE "
       "\"r\"",
       nullptr,
       {},
       {},
       "unknown",
       "O(n) full scan"},
      {"EXPLAIN RECALL facts UNION RECALL events", nullptr, {}, {}, "unknown", "O(n) full scan"},
      {"EXPLAIN EXPLAIN RECALL facts", nullptr, {}, {}, "unknown", "O(n) full scan"},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.namespace_.reset();
    json plan = plan_of(c.cal, f);
    EXPECT_EQ(plan["grain_type"], c.grain_type) << c.cal;
    EXPECT_EQ(plan["index_usage"], json(c.index_usage)) << c.cal;
    EXPECT_EQ(plan["filters"], json(c.filters)) << c.cal;
    EXPECT_EQ(plan["query_routing"], c.routing) << c.cal;
    EXPECT_EQ(plan["estimated_cost"], c.cost_class + " (namespace: not set)") << c.cal;
  }
}

TEST(Explain, StatementTypeAndPipeline) {
  FakeFacade f;
  auto o = run("EXPLAIN RECALL facts LIMIT 5", f);
  ASSERT_EQ(o.error, "");
  // LIMIT 5 here is the RECALL's own clause; stages after it come from the query.
  EXPECT_EQ(o.answer["plan"]["statement_type"], "recall");
  EXPECT_EQ(o.answer["plan"]["pipeline"], json({"execute_recall"}));

  auto staged = run("EXPLAIN RECALL facts ORDER BY confidence DESC LIMIT 3", f);
  ASSERT_EQ(staged.error, "");
  EXPECT_EQ(staged.answer["plan"]["pipeline"],
            json({"execute_recall", "ORDER BY confidence DESC", "LIMIT 3"}));
  // The stages then meet an answer without grains and are skipped, each with a warning.
  ASSERT_EQ(staged.warnings.size(), 2u);
  for (const auto& w : staged.warnings) EXPECT_TRUE(w.starts_with("CAL-W016")) << w;
  // Nothing is read: EXPLAIN makes no store call that touches grains.
  for (const auto& c : staged.calls) EXPECT_FALSE(c.starts_with("recall")) << c;

  auto batch = run("EXPLAIN BATCH { RECALL facts; RECALL events }", f);
  EXPECT_EQ(batch.answer["plan"]["statement_type"], "batch");
  EXPECT_EQ(batch.answer["plan"]["pipeline"], json({"execute_batch"}));
}

TEST(Explain, SessionNotesAndNamespaceSource) {
  struct Case {
    std::optional<std::string> pin_ns, pin_user, session_ns, session_user;
    bool tier1;
    std::vector<std::string> notes;
    std::string cost_suffix;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, true, {}, "(namespace: not set)"},
      {{}, {}, "shared", {}, true, {"namespace_scope (session)"}, "(namespace: from session)"},
      {"pin",
       {},
       "shared",
       "me",
       true,
       {"namespace_override (capability token)", "user_id_scope (session)"},
       "(namespace: from capability token)"},
      {{},
       "u1",
       {},
       "me",
       false,
       {"user_id_override (capability token)", "tier1_disabled (read-only mode)"},
       "(namespace: not set)"},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.namespace_ = c.session_ns;
    f.user = c.session_user;
    CalExecutorConfig cfg;
    cfg.pinned_namespace = c.pin_ns;
    cfg.pinned_user = c.pin_user;
    cfg.tier1_enabled = c.tier1;
    json plan = plan_of("EXPLAIN RECALL facts WHERE subject = \"s\"", f, cfg);
    std::vector<std::string> filters = {"subject"};
    filters.insert(filters.end(), c.notes.begin(), c.notes.end());
    EXPECT_EQ(plan["filters"], json(filters));
    EXPECT_EQ(plan["estimated_cost"], "O(log n) index lookup " + c.cost_suffix);
  }
}

TEST(Explain, NestedPlansThroughTheSyntaxTree) {
  // The statements EXPLAIN cannot wrap in text still have rows; the trigger
  // evaluator and the JSON reader hand them over already parsed.
  struct Case {
    CalStatement s;
    std::vector<std::string> index_usage;
    std::vector<std::string> filters;
    std::string routing;
  };
  HistoryStmt hist;
  hist.hash = std::string(64, 'a');
  hist.diff_target = std::string(64, 'b');
  ForgetStmt fh;
  fh.target = {ForgetTarget::Kind::hash, "abc"};
  ForgetStmt fu;
  fu.target = {ForgetTarget::Kind::user, "alice"};
  PurgeStmt purge;
  purge.min_age_days = 30.0;
  purge.namespace_ = "ns";
  purge.limit = 10;
  PurgeStmt purge_frac;
  purge_frac.min_age_days = 0.5;
  ReportSubjectStmt rep{"bob", true};
  DefineTemplateStmt dt;
  dt.name = "t";
  DropStmt dq{"q"};
  DefineQueryStmt defq;
  defq.name = "q";
  RunQueryStmt rq;
  rq.name = "daily";
  Case cases[] = {
      {CalStatement::make(StatementKind::history, hist),
       {"entity_latest", "supersession_chain"},
       {"hash", "diff_target"},
       "diff_comparison"},
      {CalStatement::make(StatementKind::history, HistoryStmt{std::string(64, 'a'), {}, {}}),
       {"entity_latest", "supersession_chain"},
       {"hash"},
       "entity_latest"},
      {CalStatement::make(StatementKind::describe, DescribeStmt{}), {}, {}, "introspection"},
      {CalStatement::make(StatementKind::forget, fh),
       {"blobs_partition"},
       {"hash: abc"},
       "destructive_forget"},
      {CalStatement::make(StatementKind::forget, fu),
       {"blobs_partition", "key_store"},
       {"user: alice"},
       "destructive_forget"},
      {CalStatement::make(StatementKind::purge, purge),
       {"blobs_partition", "decay_engine"},
       {"min_age_days: 30", "namespace: ns", "batch_limit: 10"},
       "destructive_purge_stale"},
      {CalStatement::make(StatementKind::purge, purge_frac),
       {"blobs_partition", "decay_engine"},
       {"min_age_days: 0.5"},
       "destructive_purge_stale"},
      {CalStatement::make(StatementKind::report_subject, rep),
       {"terms_dictionary", "fts_postings"},
       {"subject: bob", "text_mentions"},
       "subject_report"},
      {CalStatement::make(StatementKind::define_template, dt),
       {"meta_partition"},
       {"template_name: t"},
       "template_registry_write"},
      {CalStatement::make(StatementKind::drop_template, DropStmt{"t"}),
       {"meta_partition"},
       {"template_name: t"},
       "template_registry_delete"},
      {CalStatement::make(StatementKind::define_query, defq),
       {"meta_partition"},
       {"query_name: q"},
       "query_registry_write"},
      {CalStatement::make(StatementKind::drop_query, dq),
       {"meta_partition"},
       {"query_name: q"},
       "query_registry_delete"},
      {CalStatement::make(StatementKind::run_query, rq),
       {"meta_partition"},
       {"query_name: daily"},
       "saved_query_execute"},
      {CalStatement::make(StatementKind::batch, BatchStmt{}),
       {},
       {"parallel_execution: 0 statements"},
       "parallel_batch"},
      {CalStatement::make(StatementKind::coalesce, CoalesceStmt{}),
       {"bm25_fts", "hexastore"},
       {"fallback_chain: 1 branches"},
       "coalesce_fallback"},
  };
  CalExecutor ex({});
  for (const auto& c : cases) {
    FakeFacade f;
    f.namespace_.reset();
    CalResultPayload p = ex.execute_explain(c.s, f, {});
    json plan = payload_to_json(p)["plan"];
    EXPECT_EQ(plan["statement_type"], statement_type_name(c.s));
    EXPECT_EQ(plan["index_usage"], json(c.index_usage)) << plan.dump();
    EXPECT_EQ(plan["filters"], json(c.filters)) << plan.dump();
    EXPECT_EQ(plan["query_routing"], c.routing) << plan.dump();
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(Explain, FilterNamesOnADeepChain) {
  // Long OR chains are thousands of levels deep; the name walk has its own stack.
  std::string text = "EXPLAIN RECALL facts WHERE subject = \"s0\"";
  for (int i = 1; i < 3000; ++i) text += " OR object = \"o\"";
  FakeFacade f;
  json plan = plan_of(text, f);
  EXPECT_EQ(plan["filters"], json({"subject", "object", "namespace_scope (session)"}));
}

// ---- DESCRIBE ----

TEST(Describe, SchemaFromAnyWord) {
  for (const char* text : {"DESCRIBE", "DESCRIBE schema", "DESCRIBE SCHEMA", "DESCRIBE banana"}) {
    FakeFacade f;
    auto o = run(text, f);
    ASSERT_EQ(o.error, "") << text;
    const json& info = o.answer["info"];
    EXPECT_EQ(info["grain_types"],
              json({"fact", "event", "state", "workflow", "tool", "recommendation", "observation",
                    "goal", "reasoning", "consensus", "consent", "skill"}))
        << text;
    EXPECT_EQ(info["common_fields"].size(), 12u);
    EXPECT_EQ(info["pipeline_stages"].size(), 15u);
    EXPECT_EQ(info["with_options"].size(), 11u);
    EXPECT_EQ(info["cal_version"], 1);
    EXPECT_EQ(info["zvr_version"], "1.2");
    EXPECT_EQ(info["tier1_enabled"], true);
  }
}

TEST(Describe, SchemaLimits) {
  struct Case {
    std::uint64_t max_limit;
    std::uint64_t default_limit;
    bool read_only;
    std::uint64_t shown_max;
  };
  const Case cases[] = {
      {1000, 50, false, 1000}, {1000, 50, true, 1000},     {5000, 50, false, 1000},
      {5000, 50, true, 5000},  {200000, 50, true, 100000}, {200, 500, false, 200},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.read_only = c.read_only;
    CalExecutorConfig cfg;
    cfg.max_limit = c.max_limit;
    cfg.default_limit = c.default_limit;
    auto o = run("DESCRIBE schema", f, cfg);
    EXPECT_EQ(o.answer["info"]["max_limit"], c.shown_max) << c.max_limit << " " << c.read_only;
    EXPECT_EQ(o.answer["info"]["default_limit"], c.default_limit);
  }
}

TEST(Describe, CapabilitiesServerGrammar) {
  FakeFacade f;
  auto caps = run("DESCRIBE capabilities", f);
  const json& c = caps.answer["info"];
  EXPECT_EQ(c["supported_statements"].size(), 32u);
  EXPECT_EQ(c["supported_statements"][0], "RECALL");
  EXPECT_EQ(c["supported_statements"][31], "ROLLBACK");
  EXPECT_EQ(c["max_budget_tokens"], 100000);
  EXPECT_EQ(c["max_sources"], 8);
  EXPECT_EQ(c["max_let_bindings"], 5);
  EXPECT_EQ(c["cal_version"], 1);
  EXPECT_EQ(c["conformance_level"], 2);
  EXPECT_EQ(c["template_filters"].size(), 17u);
  EXPECT_EQ(c["template_variable_namespaces"],
            json({"grain", "assembly", "budget", "source", "group"}));

  auto server = run("DESCRIBE server", f);
  // Keys come out sorted: build_features first, zvr_version last.
  EXPECT_EQ(server.answer["info"].dump(),
            R"({"build_features":["cal"],"cal_version":1,"conformance_level":2,"name":"ombry",)"
            R"("version":"1.12.1","zvr_version":"1.2"})");

  auto grammar = run("DESCRIBE grammar", f);
  const json& g = grammar.answer["info"];
  EXPECT_EQ(g["grammar"], "CAL/1 grammar (simplified BNF)");
  EXPECT_EQ(g["version"], 1);
  EXPECT_EQ(g["conformance_level"], 2);
  ASSERT_EQ(g["features"].size(), 17u);
  EXPECT_EQ(g["features"][4], "HISTORY DIFF");
  EXPECT_EQ(g["features"][16], "RECENT shorthand");
  EXPECT_TRUE(g["url"].is_string());
}

TEST(Describe, GrainTypes) {
  FakeFacade f;
  const json common = {"namespace", "user_id", "created_at", "tags", "importance"};
  auto facts = run("DESCRIBE facts", f).answer["info"];
  EXPECT_EQ(facts["grain_type"], "facts");
  EXPECT_EQ(facts["required_fields"], json({"subject", "relation", "object"}));
  EXPECT_EQ(facts["specific_fields"],
            json({"subject", "relation", "object", "confidence", "session_id"}));
  EXPECT_EQ(facts["common_fields"], common);
  EXPECT_TRUE(facts["purpose"].is_string());

  auto recs = run("DESCRIBE recommendations", f).answer["info"];
  EXPECT_EQ(recs["required_fields"], json::array());
  EXPECT_EQ(recs["specific_fields"],
            json({"target_ref", "analyzer", "severity", "dedup_key", "rec_status"}));
  for (const char* text : {"DESCRIBE states", "DESCRIBE reasonings"}) {
    auto info = run(text, f).answer["info"];
    EXPECT_EQ(info["required_fields"], json::array()) << text;
    EXPECT_TRUE(info["purpose"].is_string()) << text;
  }
  auto skill = run("DESCRIBE skill", f).answer["info"];
  EXPECT_EQ(skill["grain_type"], "skills");
  EXPECT_EQ(skill["required_fields"], json({"name", "description"}));

  auto all = run("DESCRIBE grains", f).answer["info"];
  EXPECT_EQ(all.dump(),
            R"({"common_fields":["namespace","user_id","created_at","tags","importance"],)"
            R"("grain_type":"*","purpose":null,"required_fields":[],"specific_fields":[]})");
}

TEST(Describe, Fields) {
  FakeFacade f;
  auto plain = run("DESCRIBE fields", f);
  ASSERT_EQ(plain.error, "");
  const json& list = plain.answer["info"]["fields"];
  ASSERT_EQ(list.size(), 13u);
  EXPECT_FALSE(plain.answer["info"].contains("grain_type"));
  EXPECT_EQ(list[0].dump(),
            R"({"filterable":true,"name":"subject","sortable":true,"type":"string"})");
  EXPECT_EQ(list[2].dump(),
            R"({"filterable":true,"name":"object","sortable":false,"type":"string"})");
  EXPECT_EQ(list[8].dump(), R"({"filterable":true,"name":"tags","sortable":false,"type":"array"})");
  EXPECT_EQ(list[12]["name"], "system_valid_to");
  EXPECT_EQ(plain.calls, std::vector<std::string>{"describe_fields -"});

  auto all = run("DESCRIBE fields ALL", f).answer["info"];
  EXPECT_EQ(all["grain_type"], "*");
  EXPECT_EQ(all["fields"].size(), 13u);

  auto facts = run("DESCRIBE fields facts", f);
  EXPECT_EQ(facts.answer["info"]["fields"].size(), 13u);
  EXPECT_EQ(facts.calls, std::vector<std::string>{"describe_fields fact"});

  auto events = run("DESCRIBE fields events", f).answer["info"]["fields"];
  ASSERT_EQ(events.size(), 20u);
  std::vector<std::string> added;
  for (std::size_t i = 13; i < events.size(); ++i) {
    added.push_back(events[i]["name"]);
    EXPECT_EQ(events[i]["type"], "field");
    EXPECT_EQ(events[i]["filterable"], true);
    EXPECT_EQ(events[i]["sortable"], false);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"role", "session_id", "parent_message_id", "model_id",
                                             "content", "stop_reason", "run_id"}));

  FakeFacade own;
  own.fields = {{"title", "string", true, false}, {"deadline", "timestamp", false, true}};
  auto goals = run("DESCRIBE fields goals", own).answer["info"];
  EXPECT_EQ(goals.dump(),
            R"({"fields":[{"filterable":true,"name":"title","sortable":false,"type":"string"},)"
            R"({"filterable":false,"name":"deadline","sortable":true,"type":"timestamp"}],)"
            R"("grain_type":"goals"})");
}

TEST(Describe, TemplatesAndQueries) {
  FakeFacade f;
  f.templates["digest"] = {"digest", "daily digest", "{{grain.subject}}", false, "readable"};
  f.templates["plain"] = {"plain", "", "x", true, std::nullopt};
  auto t = run("DESCRIBE templates", f).answer["info"];
  EXPECT_EQ(
      t.dump(),
      R"({"templates":[{"builtin":false,"description":"daily digest","name":"digest",)"
      R"("parent":"readable"},{"builtin":true,"description":"","name":"plain","parent":null}]})");

  f.queries["q"] = facade::QueryEntry{"RECALL facts LIMIT $n", {}, "", false, {}, {}};
  auto q = run("DESCRIBE queries", f).answer["info"];
  EXPECT_EQ(q.dump(),
            R"({"queries":[{"body_size":21,"builtin":false,"description":"","last_run_at":null,)"
            R"("name":"q","param_count":0,"updated_at":null}]})");
}

TEST(Describe, OneSavedQuery) {
  FakeFacade f;
  facade::QueryEntry e;
  e.body = "RECALL facts WHERE subject = $who LIMIT $n";
  e.description = "by subject";
  e.params = {QueryParam{"n", Value::of_number(10)}, QueryParam{"who", std::nullopt},
              QueryParam{"ratio", Value::of_number(0.25)}, QueryParam{"on", Value::of_bool(true)},
              QueryParam{"tag", Value::of_string("a \"b\"")}};
  f.queries["by_subject"] = e;
  auto o = run("DESCRIBE QUERY \"by_subject\"", f);
  ASSERT_EQ(o.error, "");
  const json& info = o.answer["info"];
  EXPECT_EQ(info["name"], "by_subject");
  EXPECT_EQ(info["description"], "by subject");
  EXPECT_EQ(info["builtin"], false);
  EXPECT_EQ(info["body"], e.body);
  EXPECT_EQ(info["body_size"], e.body.size());
  EXPECT_EQ(info["params"].dump(), R"([{"default":"10","name":"n","required":false},)"
                                   R"({"default":null,"name":"who","required":true},)"
                                   R"({"default":"0.25","name":"ratio","required":false},)"
                                   R"({"default":"true","name":"on","required":false},)"
                                   R"({"default":"a \"b\"","name":"tag","required":false}])");

  auto missing = run("DESCRIBE QUERY \"nope\"", f);
  EXPECT_EQ(missing.error, "CAL-E051: Saved query \"nope\" not found");
}

TEST(Describe, Principal) {
  FakeFacade none;
  auto empty = run("DESCRIBE principal \"p1\"", none);
  ASSERT_EQ(empty.error, "");
  EXPECT_EQ(empty.answer["info"].dump(),
            "{\"grants\":[],\"note\":\"no live grants \xE2\x80\x94 this principal can do nothing "
            "in a bound session\",\"principal\":\"p1\"}");
  EXPECT_EQ(empty.calls, std::vector<std::string>{"cal_show_grants p1"});

  FakeFacade bad;
  bad.grant_rows = {{std::string(64, 'a'), "p1", "fly ON x", std::nullopt}};
  auto unparsed = run("DESCRIBE principal \"p1\"", bad).answer["info"];
  EXPECT_EQ(unparsed["grants"], json::array());
  EXPECT_TRUE(unparsed["note"].get<std::string>().starts_with("no live grants"));

  FakeFacade one;
  one.grant_rows = {{std::string(64, 'c'), "p1", "read,write ON team:*", std::nullopt}};
  auto info = run("DESCRIBE principal \"p1\"", one).answer["info"];
  EXPECT_EQ(info["grants"].dump(), R"([{"hash":")" + std::string(64, 'c') +
                                       R"(","namespaces":["team:*"],"verbs":["read","write"]}])");
  EXPECT_EQ(info["note"], "rights shown are the live grant heads; owner sessions bypass grants");
}

class FailingHost final : public GovernanceHost {
 public:
  explicit FailingHost(std::optional<facade::OmbryError> e) : error_(std::move(e)) {}
  facade::StoreResult<facade::Json> run_loop(const facade::CalStoreFacade&,
                                             const RunLoopOptions&) const override {
    return facade::Json::object();
  }
  facade::StoreResult<void> review(const facade::CalStoreFacade&, const std::string&,
                                   const std::string&, bool) const override {
    return {};
  }
  facade::StoreResult<bool> apply(const facade::CalStoreFacade&, const std::string&,
                                  const std::string&, bool) const override {
    return true;
  }
  facade::StoreResult<void> rollback(const facade::CalStoreFacade&, const std::string&,
                                     const std::string&) const override {
    return {};
  }
  facade::StoreResult<facade::Json> describe_loop(const facade::CalStoreFacade&,
                                                  std::uint8_t topic) const override {
    if (error_) return ombry::err(*error_);
    return facade::Json{{"topic", topic}};
  }

 private:
  std::optional<facade::OmbryError> error_;
};

TEST(Describe, LoopTopics) {
  const char* texts[] = {"DESCRIBE loop", "DESCRIBE analyzers", "DESCRIBE outcomes",
                         "DESCRIBE policy"};
  for (const char* t : texts) {
    FakeFacade f;
    auto o = run(t, f);
    EXPECT_EQ(o.answer["info"].dump(),
              "{\"error\":\"governance is not wired on this surface \xE2\x80\x94 no GovernanceHost "
              "attached\"}")
        << t;
  }
  auto host = std::make_shared<FailingHost>(std::nullopt);
  for (int i = 0; i < 4; ++i) {
    FakeFacade f;
    auto o = run(texts[i], f, {}, host);
    EXPECT_EQ(o.answer["info"], json({{"topic", i}})) << texts[i];
  }
}

TEST(Describe, LiveFailureMapping) {
  using ombry_core::ErrorKind;
  struct Case {
    facade::OmbryError error;
    std::string code;  // the wrapped code
    bool authz;
  };
  const Case cases[] = {
      {facade::OmbryError(ErrorKind::UnknownPrincipal, "who"), "AUT-E002", true},
      {facade::OmbryError(ErrorKind::StoreE003, "disk"), "STO-E003", false},
      {facade::OmbryError::internal("denied: AUT-E004 seen"), "AUT-E004", true},
  };
  for (const auto& c : cases) {
    // Through the host's loop topics and through the store's statistics.
    auto host = std::make_shared<FailingHost>(c.error);
    FakeFacade f;
    auto o = run("DESCRIBE outcomes", f, {}, host);
    std::string want =
        (c.authz ? "CAL-E121: Not authorized: " : "CAL-E092: Invalid query: ") + c.error.message();
    EXPECT_EQ(o.error, want);
    EXPECT_EQ(o.wrapped, c.code);
    FakeFacade g;
    g.failures.emplace("cal_stats", c.error);
    auto s = run("DESCRIBE stats", g);
    EXPECT_EQ(s.error, want);
    EXPECT_EQ(s.wrapped, c.code);
  }
  FakeFacade f;
  f.failures.emplace("cal_show_grants", facade::OmbryError(ErrorKind::AuthorizationDenied, "no"));
  auto p = run("DESCRIBE principal \"x\"", f);
  EXPECT_TRUE(p.error.starts_with("CAL-E121: Not authorized: AUT-E001")) << p.error;
}

TEST(Describe, StatsAndIntegrityPassThrough) {
  FakeFacade f;
  f.stats = json::array({1, "two"});
  f.verify = {{"ok", true}, {"checked", 12}};
  EXPECT_EQ(run("DESCRIBE stats", f).answer["info"], json::array({1, "two"}));
  auto v = run("DESCRIBE integrity", f);
  EXPECT_EQ(v.answer["info"], f.verify);
  EXPECT_EQ(v.calls, std::vector<std::string>{"cal_verify"});
}

TEST(Describe, NeedsTheReadScope) {
  FakeFacade f;
  CalExecutorConfig cfg;
  cfg.caller_scopes = {"none"};
  auto o = run("DESCRIBE", f, cfg);
  EXPECT_TRUE(o.error.starts_with("CAL-E114")) << o.error;
  cfg.caller_scopes = {"read"};
  EXPECT_EQ(run("DESCRIBE", f, cfg).error, "");
}

}  // namespace
}  // namespace ombry_cal::executor
