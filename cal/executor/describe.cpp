// DESCRIBE: the language, this executor and the memory behind the facade
// describing themselves. The language and server targets are fixed texts;
// the grain-type and field targets read the kind registry; the live targets
// read the facade and the governance host. Nothing is written.
#include <algorithm>

#include "cal/executor/executor.h"
#include "cal/number_format.h"
#include "core/authz/grant.h"
#include "core/types/registry.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;
using TK = DescribeTarget::Kind;
namespace reg = ombry_core::types::registry;

constexpr std::string_view kZvrVersion = "1.2";
constexpr std::string_view kServerVersion = "1.12.1";
// Where the language is documented: the project's own README.
constexpr std::string_view kGrammarUrl = "README.md#cal";

json texts(std::initializer_list<std::string_view> items) {
  json a = json::array();
  for (auto s : items) a.push_back(std::string(s));
  return a;
}

const std::vector<std::vector<std::string_view>>& specific_fields() {
  static const std::vector<std::vector<std::string_view>> table = {
      {"subject", "relation", "object", "confidence", "session_id"},
      {"session_id", "run_id", "content", "created_at", "role", "parent_message_id", "model_id",
       "stop_reason"},
      {"context", "plan", "history"},
      {"name", "nodes", "edges", "bindings", "retries", "trigger", "status", "session_id"},
      {"tool", "input", "content", "is_error", "duration_ms", "session_id"},
      {"sensor", "value", "unit", "session_id"},
      {"title", "description", "priority", "status", "parent_hash", "session_id"},
      {"premises", "conclusion", "confidence", "session_id"},
      {"participants", "agreement", "confidence", "session_id"},
      {"user_id", "scope", "granted", "expires_at", "subject_did", "grantee_did", "session_id"},
      {"name", "description", "version", "domain", "holder_did", "proficiency", "transferable",
       "practice_count", "last_practiced_at", "session_id"},
      {"target_ref", "analyzer", "severity", "dedup_key", "rec_status"},
      {"kind", "workflow", "connector", "scope", "enabled", "cron"},
  };
  return table;
}

struct BuiltinField {
  const char* name;
  const char* type;
  bool filterable;
  bool sortable;
};

constexpr BuiltinField kBuiltinFields[] = {
    {"subject", "string", true, true},
    {"relation", "string", true, true},
    {"object", "string", true, false},
    {"namespace", "string", true, true},
    {"user_id", "string", true, true},
    {"created_at", "timestamp", true, true},
    {"confidence", "number", true, true},
    {"importance", "number", true, true},
    {"tags", "array", true, false},
    {"valid_from", "timestamp", true, true},
    {"valid_to", "timestamp", true, true},
    {"system_valid_from", "timestamp", true, true},
    {"system_valid_to", "timestamp", true, true},
};

json field_entry(std::string_view name, std::string_view type, bool filterable, bool sortable) {
  return json{{"name", std::string(name)},
              {"type", std::string(type)},
              {"filterable", filterable},
              {"sortable", sortable}};
}

json describe_schema(const CalExecutorConfig& cfg, std::uint64_t effective_max) {
  json o = json::object();
  o["grain_types"] = texts({"fact", "event", "state", "workflow", "tool", "recommendation",
                            "observation", "goal", "reasoning", "consensus", "consent", "skill"});
  o["common_fields"] =
      texts({"subject", "relation", "object", "namespace", "user_id", "created_at", "confidence",
             "importance", "tags", "session_id", "content", "summary"});
  o["cal_version"] = 1;
  o["tier1_enabled"] = cfg.tier1_enabled;
  o["max_limit"] = effective_max;
  o["default_limit"] = cfg.default_limit;
  o["zvr_version"] = std::string(kZvrVersion);
  o["pipeline_stages"] =
      texts({"SELECT", "ORDER BY", "LIMIT", "OFFSET", "COUNT", "FIRST", "SUBJECTS", "OBJECTS",
             "HASHES", "GROUP BY", "PROJECT", "SUM", "MIN", "MAX", "AVG"});
  o["with_options"] = texts({"superseded", "explanation", "annotate_relative_time",
                             "conflict_resolution", "dedup", "contradiction_detection", "diversity",
                             "multi_hop", "provenance", "query_expansion", "rerank"});
  return o;
}

json describe_capabilities(const CalExecutorConfig& cfg, const facade::CalCapabilities& c) {
  json o = json::object();
  o["cal_version"] = c.cal_version;
  o["conformance_level"] = c.conformance_level;
  o["supported_statements"] = c.supported_statements;
  o["max_sources"] = c.max_sources;
  o["max_let_bindings"] = c.max_let_bindings;
  o["max_budget_tokens"] = c.max_budget_tokens;
  o["tier1_enabled"] = cfg.tier1_enabled;
  o["template_filters"] = texts({"truncate", "date", "relative", "humanize", "percent", "uppercase",
                                 "lowercase", "json", "default", "join", "first_line", "split",
                                 "strip_prefix", "strip_suffix", "between", "match", "get"});
  o["template_variable_namespaces"] = texts({"grain", "assembly", "budget", "source", "group"});
  o["zvr_version"] = std::string(kZvrVersion);
  return o;
}

json describe_server(const facade::CalCapabilities& c) {
  json o = json::object();
  o["name"] = "ombry";
  o["version"] = std::string(kServerVersion);
  o["cal_version"] = c.cal_version;
  o["conformance_level"] = c.conformance_level;
  o["zvr_version"] = std::string(kZvrVersion);
  o["build_features"] = texts({"cal"});
  return o;
}

json describe_grammar() {
  json o = json::object();
  o["grammar"] = "CAL/1 grammar (simplified BNF)";
  o["version"] = 1;
  o["conformance_level"] = 2;
  o["features"] =
      texts({"RECALL", "EXISTS", "ASSEMBLE", "HISTORY", "HISTORY DIFF", "EXPLAIN", "DESCRIBE",
             "BATCH", "COALESCE", "SET operations (UNION, INTERSECT, EXCEPT)",
             "Pipeline stages (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, "
             "SUBJECTS, OBJECTS, HASHES, GROUP BY, PROJECT)",
             "WITH options (superseded, score_breakdown, explanation, "
             "contradiction_detection, diversity)",
             "LET bindings", "WHERE clause", "ABOUT semantic search",
             "SINCE / BETWEEN temporal filters", "RECENT shorthand"});
  o["url"] = std::string(kGrammarUrl);
  return o;
}

json describe_grain_type(std::optional<GrainTypePlural> g) {
  json o = json::object();
  o["common_fields"] = texts({"namespace", "user_id", "created_at", "tags", "importance"});
  if (!g || g->kind == GrainTypePlural::all) {
    o["grain_type"] = "*";
    o["purpose"] = nullptr;
    o["specific_fields"] = json::array();
    o["required_fields"] = json::array();
    return o;
  }
  const auto& meta = reg::GRAIN_TYPES[g->kind];
  o["grain_type"] = std::string(g->as_str());
  o["purpose"] = std::string(meta.description);
  json specific = json::array();
  for (auto n : specific_fields()[g->kind]) specific.push_back(std::string(n));
  o["specific_fields"] = std::move(specific);
  json required = json::array();
  if (meta.host_addable)
    for (auto n : meta.required_fields) required.push_back(std::string(n));
  o["required_fields"] = std::move(required);
  return o;
}

json describe_fields(const std::optional<GrainTypePlural>& t, const CalStoreFacade& f) {
  bool one_kind = t && t->kind != GrainTypePlural::all;
  std::optional<std::string> kind;
  if (one_kind) kind = std::string(reg::GRAIN_TYPES[t->kind].name);
  std::vector<facade::FieldInfo> given = f.describe_fields(kind);
  json list = json::array();
  if (!given.empty()) {
    for (const auto& e : given)
      list.push_back(field_entry(e.name, e.type, e.filterable, e.sortable));
  } else {
    std::vector<std::string> names;
    for (const auto& b : kBuiltinFields) {
      list.push_back(field_entry(b.name, b.type, b.filterable, b.sortable));
      names.emplace_back(b.name);
    }
    if (one_kind) {
      for (auto n : reg::GRAIN_TYPES[t->kind].typed_fields) {
        if (std::find(names.begin(), names.end(), n) != names.end()) continue;
        list.push_back(field_entry(n, "field", true, false));
        names.emplace_back(n);
      }
    }
  }
  json o = json::object();
  o["fields"] = std::move(list);
  if (t) o["grain_type"] = std::string(t->as_str());
  return o;
}

// A saved query's default as DESCRIBE shows it.
std::string default_text(const Value& v) {
  switch (v.kind) {
    case Value::Kind::string:
      return v.text;
    case Value::Kind::number:
      return number_format::plain(v.number);
    case Value::Kind::boolean:
      return v.boolean ? "true" : "false";
    default:
      return v.display();
  }
}

CalError live_failure(const facade::OmbryError& e) {
  std::string text = e.message();
  CalError err;
  if (text.find("AUT-E") != std::string::npos) {
    err = cal_error(CalErrorKind::NotAuthorized, text);
    err.wrapped_code = authz_store_code(e);
  } else {
    err = cal_error(CalErrorKind::InvalidQuery, text);
    err.wrapped_code = std::string(e.code());
  }
  return err;
}

constexpr const char* kNoGovernance =
    "governance is not wired on this surface — no GovernanceHost attached";

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_describe(const DescribeTarget& t,
                                                          const CalStoreFacade& f) const {
  json info;
  switch (t.kind) {
    case TK::grain_type:
      info = describe_grain_type(t.grain_type);
      break;
    case TK::schema:
      info = describe_schema(config_, effective_cap(f));
      break;
    case TK::capabilities:
      info = describe_capabilities(config_, f.describe_capabilities());
      break;
    case TK::server:
      info = describe_server(f.describe_capabilities());
      break;
    case TK::fields:
      info = describe_fields(t.grain_type, f);
      break;
    case TK::grammar:
      info = describe_grammar();
      break;
    case TK::templates: {
      json list = json::array();
      for (const auto& e : f.list_templates()) {
        json o = {{"name", e.name}, {"description", e.description}, {"builtin", e.builtin}};
        o["parent"] = e.parent ? json(*e.parent) : json(nullptr);
        list.push_back(std::move(o));
      }
      info = json{{"templates", std::move(list)}};
      break;
    }
    case TK::queries: {
      json list = json::array();
      for (const auto& e : f.list_queries()) {
        json o = {{"name", e.name},
                  {"description", e.description},
                  {"param_count", e.param_count},
                  {"body_size", e.body_size},
                  {"builtin", e.builtin}};
        o["last_run_at"] = e.last_run_at ? json(*e.last_run_at) : json(nullptr);
        o["updated_at"] = e.updated_at ? json(*e.updated_at) : json(nullptr);
        list.push_back(std::move(o));
      }
      info = json{{"queries", std::move(list)}};
      break;
    }
    case TK::query: {
      auto entry = f.get_query(t.name);
      if (!entry) return ombry::err(cal_error(CalErrorKind::SavedQueryNotFound, t.name));
      json params = json::array();
      for (const auto& p : entry->params) {
        json o = {{"name", p.name}, {"required", !p.default_value.has_value()}};
        o["default"] = p.default_value ? json(default_text(*p.default_value)) : json(nullptr);
        params.push_back(std::move(o));
      }
      info = json{{"name", t.name},
                  {"description", entry->description},
                  {"builtin", entry->builtin},
                  {"params", std::move(params)},
                  {"body", entry->body},
                  {"body_size", entry->body.size()}};
      break;
    }
    case TK::principal: {
      auto rows = f.cal_show_grants(t.name);
      if (!rows.ok()) return ombry::err(live_failure(rows.error()));
      json grants = json::array();
      for (const auto& row : *rows) {
        auto g = ombry_core::authz::Grant::from_object_string(row.object);
        if (!g.ok()) continue;
        json verbs = json::array();
        for (auto v : g->verbs) verbs.push_back(std::string(ombry_core::authz::verb_text(v)));
        grants.push_back(
            json{{"verbs", std::move(verbs)}, {"namespaces", g->namespaces}, {"hash", row.hash}});
      }
      const char* note =
          grants.empty() ? "no live grants — this principal can do nothing in a bound session"
                         : "rights shown are the live grant heads; owner sessions bypass grants";
      info = json{{"principal", t.name}, {"grants", std::move(grants)}, {"note", note}};
      break;
    }
    case TK::loop:
    case TK::analyzers:
    case TK::outcomes:
    case TK::loop_policy: {
      if (!governance_) {
        info = json{{"error", kNoGovernance}};
        break;
      }
      std::uint8_t topic = t.kind == TK::loop        ? 0
                           : t.kind == TK::analyzers ? 1
                           : t.kind == TK::outcomes  ? 2
                                                     : 3;
      auto r = governance_->describe_loop(f, topic);
      if (!r.ok()) return ombry::err(live_failure(r.error()));
      info = std::move(*r);
      break;
    }
    case TK::stats:
    case TK::integrity: {
      auto r = t.kind == TK::stats ? f.cal_stats() : f.cal_verify();
      if (!r.ok()) return ombry::err(live_failure(r.error()));
      info = std::move(*r);
      break;
    }
  }
  return CalResultPayload{payload::Describe{std::move(info)}};
}

}  // namespace ombry_cal::executor
