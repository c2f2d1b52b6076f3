#include "cal/executor/executor.h"

#include <chrono>
#include <set>
#include <unordered_set>

#include "cal/ast_walk.h"
#include "cal/executor/field.h"
#include "cal/lexer.h"
#include "cal/number_format.h"
#include "cal/shaping/format.h"
#include "cal/shaping/pipeline.h"
#include "cal/text.h"
#include "core/types/registry.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;
using SK = StatementKind;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

CalResultPayload unsupported(std::string statement, std::string message) {
  return CalResultPayload{payload::Unsupported{std::move(statement), std::move(message)}};
}

CalResultPayload empty_grains() {
  payload::Grains g;
  g.total_available = 0;
  return CalResultPayload{std::move(g)};
}

// A query that runs one nested statement with the enclosing query's WITH
// options, LET values and version, and nothing else.
CalQuery nested_query(const CalStatement& s, const CalQuery& outer) {
  CalQuery q;
  q.statement = s;
  q.with_options = outer.with_options;
  q.let_values = outer.let_values;
  q.version = outer.version;
  return q;
}

bool found_something(const CalResultPayload& p) {
  if (auto* g = std::get_if<payload::Grains>(&p.body)) return !g->grains.empty();
  if (auto* e = std::get_if<payload::Exists>(&p.body)) return e->exists;
  if (auto* c = std::get_if<payload::Count>(&p.body)) return c->count != 0;
  if (auto* h = std::get_if<payload::History>(&p.body)) return !h->versions.empty();
  return true;
}

std::string upper_name(StatementKind k) {
  std::string s(statement_tag(k));
  for (char& c : s) {
    if (c == '_') c = ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool is_blank(const std::optional<std::string>& s) {
  return !s || text::trim_unicode_space(*s).empty();
}

CalResult<facade::Hash> parse_hash(const std::string& text, std::optional<Span> span) {
  auto h = facade::Hash::from_hex(text);
  if (!h.ok()) return ombry::err(cal_error(CalErrorKind::InvalidHash, text).at(span));
  return *h;
}

// The scoped reads fail with CAL-E121 when the store refused on rights.
CalResult<void> authz_failure(const facade::OmbryError& e, std::optional<Span> span) {
  std::string text = e.message();
  if (text.find("AUT-E") == std::string::npos) return {};
  CalError err = cal_error(CalErrorKind::NotAuthorized, text).at(span);
  err.wrapped_code = authz_store_code(e);
  return ombry::err(std::move(err));
}

constexpr const char* kDestructiveOff =
    "Destructive operations are disabled for this session (started with --no-destructive-ops).";

}  // namespace

// ---- Free helpers ----

std::string compute_query_hash(std::string_view text) {
  std::string trimmed(text::trim_unicode_space(text));
  std::string nfc = normalize_nfc(trimmed);
  auto h = facade::Hash::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(nfc.data()), nfc.size()));
  return h.to_hex();
}

std::string statement_type_name(const CalStatement& s) {
  if (s.kind == SK::apply_rec) return "apply";
  if (s.kind == SK::rollback_rec) return "rollback";
  return std::string(statement_tag(s.kind));
}

std::string_view required_scope(StatementKind k) {
  switch (k) {
    case SK::add:
    case SK::add_workflow:
    case SK::supersede:
    case SK::supersede_workflow:
    case SK::accumulate:
    case SK::revert:
    case SK::remember:
    case SK::merge:
      return "write";
    case SK::forget:
    case SK::purge:
    case SK::grant:
    case SK::revoke:
    case SK::approve:
    case SK::reject:
    case SK::apply_rec:
    case SK::rollback_rec:
    case SK::run_loop:
    case SK::define_template:
    case SK::drop_template:
    case SK::define_query:
    case SK::drop_query:
      return "admin";
    default:
      return "read";
  }
}

CalError map_store_err(const facade::OmbryError& e, std::optional<Span> span) {
  return wrap_store_error(e.code(), e.message(), span);
}

std::string authz_store_code(const facade::OmbryError& e) {
  std::string code(e.code());
  if (code.starts_with("AUT-")) return code;
  std::string text = e.message();
  for (const char* c : {"AUT-E001", "AUT-E002", "AUT-E003", "AUT-E004"})
    if (text.find(c) != std::string::npos) return c;
  return code;
}

std::vector<CalGrainResult> extract_grains(CalResultPayload p) {
  if (auto* g = std::get_if<payload::Grains>(&p.body)) return std::move(g->grains);
  if (auto* a = std::get_if<payload::Assembled>(&p.body)) return std::move(a->grains);
  if (auto* c = std::get_if<payload::GroupCounts>(&p.body)) return std::move(c->groups);
  if (auto* ga = std::get_if<payload::GroupAggregates>(&p.body)) return std::move(ga->groups);
  return {};
}

std::uint64_t result_count(const CalResultPayload& p) {
  using namespace payload;
  return std::visit(
      [](const auto& b) -> std::uint64_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Grains> || std::is_same_v<T, Assembled>)
          return b.grains.size();
        else if constexpr (std::is_same_v<T, GroupCounts> || std::is_same_v<T, GroupAggregates>)
          return b.groups.size();
        else if constexpr (std::is_same_v<T, GrantList>)
          return b.grants.size();
        else if constexpr (std::is_same_v<T, Forks>)
          return b.forks.size();
        else if constexpr (std::is_same_v<T, NoveltyMatches>)
          return b.matches.size();
        else if constexpr (std::is_same_v<T, History>)
          return b.versions.size();
        else if constexpr (std::is_same_v<T, RunsTouching>)
          return b.runs.size();
        else if constexpr (std::is_same_v<T, DerivedFrom> || std::is_same_v<T, SubjectReport>)
          return b.grains.size();
        else if constexpr (std::is_same_v<T, RelatedEntities>)
          return b.entities.size();
        else if constexpr (std::is_same_v<T, EntityAt>)
          return b.grain ? 1 : 0;
        else if constexpr (std::is_same_v<T, Batch>)
          return b.results.size();
        else if constexpr (std::is_same_v<T, Diff>)
          return b.changes.size();
        else if constexpr (std::is_same_v<T, Formatted> || std::is_same_v<T, MultiFormatted>)
          return b.grain_count;
        else if constexpr (std::is_same_v<T, Purged>)
          return b.count;
        else if constexpr (std::is_same_v<T, StreamAssemble> || std::is_same_v<T, Unsupported> ||
                           std::is_same_v<T, std::monostate>)
          return 0;
        else
          return 1;
      },
      p.body);
}

std::optional<render::DisclosureLevel> disclosure_of(const std::vector<WithOption>& options) {
  for (const auto& o : options) {
    if (o.kind != WithOption::Kind::progressive_disclosure) continue;
    if (o.text == "summary") return render::DisclosureLevel::Summary;
    if (o.text == "headlines") return render::DisclosureLevel::Headlines;
    return render::DisclosureLevel::Full;
  }
  return std::nullopt;
}

json payload_json(const CalExecResult& r) {
  json out = payload_to_json(r.payload);
  if (r.anonymized) out["anonymized"] = *r.anonymized;
  if (!r.warnings.empty()) out["warnings"] = r.warnings;
  return out;
}

json cal_value_to_json(const Value& root) {
  // Arrays nest without bound in a parsed literal, so walk with a stack.
  json out;
  struct Frame {
    const Value* v;
    json* dst;
  };
  std::vector<Frame> work{{&root, &out}};
  while (!work.empty()) {
    Frame f = work.back();
    work.pop_back();
    const Value& v = *f.v;
    switch (v.kind) {
      case Value::Kind::string:
      case Value::Kind::hash:
        *f.dst = v.text;
        break;
      case Value::Kind::parameter:
        *f.dst = "$" + v.text;
        break;
      case Value::Kind::boolean:
        *f.dst = v.boolean;
        break;
      case Value::Kind::number:
        if (!std::isfinite(v.number)) {
          *f.dst = nullptr;
        } else if (v.number == std::trunc(v.number) && std::fabs(v.number) < 9007199254740992.0) {
          *f.dst = static_cast<std::int64_t>(v.number);
        } else {
          *f.dst = v.number;
        }
        break;
      case Value::Kind::array:
        *f.dst = json::array();
        for (std::size_t i = 0; i < v.items.size(); ++i) f.dst->push_back(nullptr);
        for (std::size_t i = v.items.size(); i-- > 0;) work.push_back({&v.items[i], &(*f.dst)[i]});
        break;
    }
  }
  return out;
}

// ---- Saved-query binding ----

namespace {

std::string escape_cal_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string value_to_cal_literal(const Value& root) {
  std::string out;
  walk::value(
      root,
      [&](const Value& v) {
        switch (v.kind) {
          case Value::Kind::string:
            out += "\"" + escape_cal_string(v.text) + "\"";
            break;
          case Value::Kind::number:
            out += number_format::plain(v.number);
            break;
          case Value::Kind::boolean:
            out += v.boolean ? "true" : "false";
            break;
          case Value::Kind::hash:
            out += "#" + v.text;
            break;
          case Value::Kind::parameter:
            out += "$" + v.text;
            break;
          case Value::Kind::array:
            break;
        }
      },
      [&](const Value&) { out += "["; }, [&] { out += ", "; }, [&](const Value&) { out += "]"; });
  return out;
}

CalResult<std::string> bind_query_body(std::string_view name, std::string_view body,
                                       const std::vector<QueryParam>& params,
                                       const std::vector<std::pair<std::string, Value>>& args,
                                       std::optional<Span> span, Warnings& w) {
  // name -> (literal, escaped text for use inside a quoted string)
  std::unordered_map<std::string, std::pair<std::string, std::string>> table;
  auto put = [&](const std::string& n, const Value& v) {
    std::string lit = value_to_cal_literal(v);
    std::string inner =
        v.kind == Value::Kind::string ? escape_cal_string(v.text) : escape_cal_string(lit);
    table[n] = {std::move(lit), std::move(inner)};
  };
  for (const auto& p : params)
    if (p.default_value) put(p.name, *p.default_value);
  for (const auto& [n, v] : args) put(n, v);
  for (const auto& p : params) {
    if (!p.default_value && !table.contains(p.name))
      return ombry::err(cal_error(CalErrorKind::MissingQueryParam, p.name, name).at(span));
  }
  for (const auto& [n, v] : args) {
    bool declared = false;
    for (const auto& p : params) declared = declared || p.name == n;
    if (!declared) w.push_back(cal_warning(CalWarningKind::UnusedParameter, n, name).text());
  }
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    char c = body[i];
    if (in_string && c == '\\' && i + 1 < body.size()) {
      out.append(body.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < body.size() && is_name_start(body[j])) {
      ++j;
      while (j < body.size() && is_name_char(body[j])) ++j;
    }
    std::string_view n = body.substr(i + 1, j - i - 1);
    auto it = n.empty() ? table.end() : table.find(std::string(n));
    if (it == table.end()) {
      out.append(body.substr(i, j - i));
    } else {
      out += in_string ? it->second.second : it->second.first;
    }
    i = j;
  }
  return out;
}

// ---- Write helpers ----

json workflow_fields(const std::vector<std::string>& nodes, const std::vector<GraphEdge>& edges,
                     const std::vector<BindClause>& bindings) {
  json fields = json::object();
  fields["nodes"] = nodes;
  json es = json::array();
  std::map<std::string, std::uint32_t> retries;
  for (const auto& e : edges) {
    json o = json{{"src", e.src}, {"dst", e.dst}};
    if (e.cond) o["cond"] = *e.cond;
    es.push_back(std::move(o));
    if (e.repeat) retries[e.dst] = std::max(retries[e.dst], *e.repeat);
  }
  fields["edges"] = std::move(es);
  if (!bindings.empty()) {
    json b = json::object();
    for (const auto& x : bindings) b[x.node] = "sha256:" + x.hash;
    fields["bindings"] = std::move(b);
  }
  if (!retries.empty()) fields["retries"] = retries;
  return fields;
}

facade::AddOptions build_add_options(const std::vector<AddWithOption>& options, Warnings& w) {
  facade::AddOptions o;
  for (auto opt : options) {
    if (opt == AddWithOption::extract_event_date) o.extract_event_date = 1;
    if (opt == AddWithOption::sync) o.sync = 1;
    if (opt == AddWithOption::auto_relate) {
      o.auto_relate = 1;
      w.push_back(std::string(direct_warning::kAutoRelateInert));
    }
  }
  return o;
}

// ---- The executor ----

CalExecutor::CalExecutor(CalExecutorConfig config) : config_(std::move(config)) {}

void CalExecutor::inject_write_namespace(json& fields, const CalStoreFacade& f) const {
  if (config_.pinned_namespace) {
    fields["namespace"] = *config_.pinned_namespace;
  } else if (!fields.contains("namespace")) {
    if (auto ns = f.default_namespace()) fields["namespace"] = *ns;
  }
}

std::uint64_t CalExecutor::effective_cap(const CalStoreFacade& f) const {
  return std::min<std::uint64_t>(config_.max_limit, f.is_read_only() ? 100000 : 1000);
}

CalResult<CalQuery> CalExecutor::parse_cached(std::string_view text) const {
  std::string key(text);
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = plan_cache_.find(key);
    if (it != plan_cache_.end()) return CalQuery(it->second);
  }
  CalQuery parsed = TRY(parse_with_params(text));
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (plan_cache_.size() >= kPlanCacheCapacity) plan_cache_.clear();
  plan_cache_.insert_or_assign(std::move(key), parsed);
  return parsed;
}

std::size_t CalExecutor::plan_cache_len() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return plan_cache_.size();
}

CalResult<void> CalExecutor::check_caller_scope(const CalStatement& s) const {
  const auto& scopes = config_.caller_scopes;
  if (scopes.empty()) return {};
  std::string_view need = required_scope(s.kind);
  auto has = [&](std::string_view x) {
    return std::find(scopes.begin(), scopes.end(), x) != scopes.end();
  };
  if (has("admin") || has(need) || (need == "read" && has("write"))) return {};
  return ombry::err(
      cal_error(CalErrorKind::InsufficientScope, statement_type_name(s), need).at(s.span));
}

CalResult<CalExecResult> CalExecutor::execute(std::string_view text,
                                              const CalStoreFacade& f) const {
  std::uint64_t start = now_ns();
  CalQuery q = TRY(parse_cached(text));
  return finish(std::move(q), text, f, start);
}

CalResult<CalExecResult> CalExecutor::execute_parsed(CalQuery query, std::string_view text,
                                                     const CalStoreFacade& f) const {
  return finish(std::move(query), text, f, now_ns());
}

CalResult<CalExecResult> CalExecutor::finish(CalQuery q, std::string_view text,
                                             const CalStoreFacade& f, std::uint64_t start) const {
  CalExecResult r;
  r.query = std::string(text);
  r.query_hash = compute_query_hash(text);
  Warnings w;
  if (!q.let_bindings.empty()) q.let_values = TRY(evaluate_let(q, f, w));
  if (q.statement.kind == SK::recall) {
    const auto& rs = q.statement.as<RecallStmt>();
    std::optional<std::size_t> kind;
    if (rs.grain_type.kind != GrainTypePlural::all) kind = rs.grain_type.kind;
    TRY(shaping::validate_pipeline_fields(q.pipeline, kind));
  }
  Staged st = TRY(execute_staged(q, f, w));
  const CalQuery& eff = st.resolved ? *st.resolved : q;
  shaping::FormatContext ctx{&eff.vars, disclosure_of(eff.with_options), &f};
  r.payload =
      TRY(shaping::apply_format_clause(std::move(st.payload), eff.format, st.group_fields, ctx, w));
  for (const auto& pw : q.warnings) r.warnings.push_back(pw.text());
  for (auto& x : w) r.warnings.push_back(std::move(x));
  std::uint64_t end = now_ns();
  r.elapsed_ms = end > start ? (end - start) / 1000000 : 0;
  r.statement_type = statement_type_name(q.statement);
  r.result_count = result_count(r.payload);
  r.version = q.version;
  r.anonymized = f.anon_egress_report();
  return r;
}

CalResult<CalExecutor::Staged> CalExecutor::execute_staged(const CalQuery& q,
                                                           const CalStoreFacade& f,
                                                           Warnings& w) const {
  if (q.statement.kind == SK::run_query) {
    TRY(check_caller_scope(q.statement));
    return run_query_staged(q.statement.as<RunQueryStmt>(), q.statement.span, f, q, true, w);
  }
  CalResultPayload p = TRY(execute_statement(q.statement, f, q, w));
  auto out = shaping::apply_pipeline(std::move(p), q.pipeline, config_.max_limit, w);
  return Staged{std::move(out.payload), std::move(out.group_fields), std::nullopt};
}

CalResult<CalExecResult> CalExecutor::execute_query_body(
    std::string_view name, std::string_view body, const std::vector<QueryParam>& params,
    const std::vector<std::pair<std::string, Value>>& args, const CalStoreFacade& f) const {
  Warnings binding;
  std::string bound = TRY(bind_query_body(name, body, params, args, std::nullopt, binding));
  auto parsed = parse_cached(bound);
  if (!parsed.ok())
    return ombry::err(cal_error(CalErrorKind::InvalidQueryBody, parsed.error().text()));
  TRY(check_read_only_statement(parsed->statement, Span{}));
  CalExecResult r = TRY(execute(bound, f));
  binding.insert(binding.end(), r.warnings.begin(), r.warnings.end());
  r.warnings = std::move(binding);
  return r;
}

CalResult<CalExecutor::Staged> CalExecutor::run_query_staged(
    const RunQueryStmt& s, std::optional<Span> span, const CalStoreFacade& f, const CalQuery& outer,
    bool apply_outer_stages, Warnings& w) const {
  auto saved = f.get_query(s.name);
  if (!saved) return ombry::err(cal_error(CalErrorKind::SavedQueryNotFound, s.name).at(span));
  std::string bound = TRY(bind_query_body(s.name, saved->body, saved->params, s.bindings, span, w));
  auto parsed = parse_cached(bound);
  if (!parsed.ok())
    return ombry::err(cal_error(CalErrorKind::InvalidQueryBody, parsed.error().text()).at(span));
  CalQuery body = std::move(*parsed);
  // Binding happened first, so the check sees the statement that will run.
  TRY(check_read_only_statement(body.statement, span.value_or(Span{})));
  for (const auto& o : outer.with_options) {
    auto it = std::find_if(body.with_options.begin(), body.with_options.end(),
                           [&](const WithOption& b) { return b.kind == o.kind; });
    if (it != body.with_options.end()) {
      *it = o;
    } else {
      body.with_options.push_back(o);
    }
  }
  if (outer.format) body.format = outer.format;
  std::vector<PipelineStage> own = body.pipeline;
  if (body.statement.kind == SK::recall) {
    const auto& rs = body.statement.as<RecallStmt>();
    std::optional<std::size_t> kind;
    if (rs.grain_type.kind != GrainTypePlural::all) kind = rs.grain_type.kind;
    TRY(shaping::validate_pipeline_fields(own, kind));
  }
  body.pipeline.insert(body.pipeline.end(), outer.pipeline.begin(), outer.pipeline.end());
  for (const auto& [k, v] : outer.vars) body.vars.emplace(k, v);
  body.let_values.clear();
  CalResultPayload p = TRY(execute_statement(body.statement, f, body, w));
  auto out = shaping::apply_pipeline(std::move(p), apply_outer_stages ? body.pipeline : own,
                                     config_.max_limit, w);
  f.update_query_last_run(s.name);
  return Staged{std::move(out.payload), std::move(out.group_fields), std::move(body)};
}

CalResult<std::map<std::string, std::vector<std::string>>> CalExecutor::evaluate_let(
    const CalQuery& q, const CalStoreFacade& f, Warnings& w) const {
  const auto& bindings = q.let_bindings;
  if (bindings.size() > kMaxLetBindings) {
    return ombry::err(cal_error(CalErrorKind::TooManyLetBindings, bindings.size(), kMaxLetBindings)
                          .at(bindings.front().span));
  }
  std::map<std::string, std::vector<std::string>> scope;
  for (const auto& b : bindings) {
    if (scope.contains(b.name))
      return ombry::err(cal_error(CalErrorKind::DuplicateParameter, b.name).at(b.span));
    CalQuery inner;
    if (b.query) inner.statement = *b.query;
    inner.version = q.version;
    inner.let_values = scope;
    CalResultPayload p = TRY(execute_statement(inner.statement, f, inner, w));
    auto grains = extract_grains(std::move(p));
    if (grains.size() > kMaxLetGrains) {
      w.push_back("LET $" + b.name + " produced " + std::to_string(grains.size()) +
                  " grains (capped to " + std::to_string(kMaxLetGrains) + ")");
      grains.resize(kMaxLetGrains);
    }
    std::vector<std::string> values;
    for (const auto& g : grains) {
      if (b.extractor == LetExtractor::Hashes) {
        values.push_back(g.hash);
        continue;
      }
      const char* key = b.extractor == LetExtractor::Subjects ? "subject" : "object";
      if (!g.fields.is_object()) continue;
      auto it = g.fields.find(key);
      if (it != g.fields.end() && it->is_string()) values.push_back(it->get<std::string>());
    }
    scope[b.name] = std::move(values);
  }
  return scope;
}

CalResult<CalResultPayload> CalExecutor::execute_statement(const CalStatement& s,
                                                           const CalStoreFacade& f,
                                                           const CalQuery& q, Warnings& w) const {
  TRY(check_caller_scope(s));
  switch (s.kind) {
    case SK::recall:
      return execute_recall(s.as<RecallStmt>(), s.span, f, q, w);
    case SK::exists:
      return execute_exists(s.as<ExistsStmt>(), s.span, f, q, w);
    case SK::coalesce:
      return execute_coalesce(s.as<CoalesceStmt>(), f, q, w);
    case SK::set_op:
      return execute_set_op(s.as<SetOpStmt>(), f, q, w);
    case SK::batch:
      return execute_batch(s.as<BatchStmt>(), s.span, f, w);
    case SK::assemble:
      return execute_assemble(s.as<AssembleStmt>(), f, q, w);
    case SK::run_query: {
      Staged st = TRY(run_query_staged(s.as<RunQueryStmt>(), s.span, f, q, false, w));
      return std::move(st.payload);
    }
    case SK::history:
      return execute_history(s.as<HistoryStmt>(), s.span, f, q, w);
    case SK::explain: {
      const auto& inner = s.as<ExplainStmt>().inner;
      return execute_explain(inner ? *inner : CalStatement{}, f, q.pipeline);
    }
    case SK::describe: {
      auto r = execute_describe(s.as<DescribeStmt>().target, f);
      if (!r.ok()) {
        CalError e = std::move(r.error());
        if (!e.span) e.span = s.span;
        return ombry::err(std::move(e));
      }
      return std::move(*r);
    }
    case SK::add:
    case SK::add_workflow:
    case SK::supersede:
    case SK::supersede_workflow:
    case SK::remember:
    case SK::merge:
    case SK::revert:
    case SK::forget:
    case SK::purge:
    case SK::accumulate:
      return execute_write(s, f, q, w);
    case SK::approve:
    case SK::reject:
    case SK::apply_rec:
    case SK::rollback_rec:
    case SK::run_loop:
    case SK::grant:
    case SK::revoke:
    case SK::show_grants:
    case SK::define_template:
    case SK::drop_template:
    case SK::define_query:
    case SK::drop_query:
      return execute_admin(s, f, w);
    case SK::show_forks:
    case SK::run_trace:
    case SK::runs_touching:
    case SK::derived_from:
    case SK::report_subject:
    case SK::entity_at:
    case SK::novelty:
    case SK::related:
      return execute_read(s, f, w);
    default:
      return unsupported(statement_type_name(s), upper_name(s.kind) + " is not supported yet");
  }
}

CalResult<CalResultPayload> CalExecutor::execute_coalesce(const CoalesceStmt& s,
                                                          const CalStoreFacade& f,
                                                          const CalQuery& q, Warnings& w) const {
  if (s.branches.empty()) {
    RecallStmt r;
    r.grain_type = s.grain_type;
    r.where_clause = s.where_clause;
    CalResultPayload p = TRY(execute_recall(r, std::nullopt, f, q, w));
    if (auto* g = std::get_if<payload::Grains>(&p.body)) {
      if (g->grains.size() > 1) g->grains.resize(1);
      g->total_available = g->grains.size();
    }
    return p;
  }
  for (std::size_t i = 0; i < s.branches.size(); ++i) {
    if (!s.branches[i].query) continue;
    CalQuery bq = nested_query(*s.branches[i].query, q);
    CalResultPayload p = TRY(execute_statement(bq.statement, f, bq, w));
    if (found_something(p)) {
      std::size_t remaining = s.branches.size() - i - 1 + (s.else_branch ? 1 : 0);
      w.push_back("COALESCE: branch " + std::to_string(i + 1) +
                  " returned results; short-circuited " + std::to_string(remaining) +
                  " remaining branch(es)");
      return p;
    }
  }
  if (s.else_branch) {
    CalQuery eq = nested_query(*s.else_branch, q);
    return execute_statement(eq.statement, f, eq, w);
  }
  return empty_grains();
}

CalResult<CalResultPayload> CalExecutor::execute_set_op(const SetOpStmt& s, const CalStoreFacade& f,
                                                        const CalQuery& q, Warnings& w) const {
  if (s.operands.empty()) return empty_grains();
  std::vector<std::vector<CalGrainResult>> lists;
  for (const auto& op : s.operands) {
    CalQuery oq = nested_query(op, q);
    CalResultPayload p = TRY(execute_statement(oq.statement, f, oq, w));
    lists.push_back(extract_grains(std::move(p)));
  }
  std::vector<CalGrainResult> acc = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size(); ++i) {
    auto& l = lists[i];
    if (s.op == SetOperator::union_) {
      std::unordered_set<std::string> seen;
      for (const auto& g : acc) seen.insert(g.hash);
      for (auto& g : l)
        if (!seen.contains(g.hash)) acc.push_back(std::move(g));
    } else {
      std::unordered_set<std::string> other;
      for (const auto& g : l) other.insert(g.hash);
      bool keep_members = s.op == SetOperator::intersect;
      std::erase_if(
          acc, [&](const CalGrainResult& g) { return other.contains(g.hash) != keep_members; });
    }
  }
  payload::Grains out;
  out.total_available = acc.size();
  out.grains = std::move(acc);
  return CalResultPayload{std::move(out)};
}

CalResult<CalResultPayload> CalExecutor::execute_batch(const BatchStmt& s, std::optional<Span> span,
                                                       const CalStoreFacade& f, Warnings& w) const {
  payload::Batch out;
  if (!s.labeled) {
    for (std::size_t i = 0; i < s.statements.size(); ++i) {
      CalResultPayload p = TRY(execute_batch_entry(s.statements[i], f, w));
      out.results.emplace(std::to_string(i), Box<CalResultPayload>(std::move(p)));
    }
  } else {
    std::set<std::string> seen;
    for (const auto& [label, entry] : *s.labeled) {
      if (!seen.insert(label).second)
        return ombry::err(cal_error(CalErrorKind::DuplicateSourceLabel, label).at(span));
      CalResultPayload p = TRY(execute_batch_entry(entry, f, w));
      out.results.emplace(label, Box<CalResultPayload>(std::move(p)));
    }
  }
  return CalResultPayload{std::move(out)};
}

CalResult<CalResultPayload> CalExecutor::execute_batch_entry(const BatchEntry& e,
                                                             const CalStoreFacade& f,
                                                             Warnings& w) const {
  CalQuery mq;
  if (e.statement) mq.statement = *e.statement;
  mq.pipeline = e.pipeline;
  mq.with_options = e.with_options;
  mq.format = e.format;
  mq.vars = e.user_vars;
  auto as_unsupported = [&](const CalError& err) {
    return unsupported(statement_type_name(mq.statement), err.text());
  };
  CalResultPayload p;
  std::optional<std::vector<std::string>> group_fields;
  std::optional<CalQuery> resolved;
  if (mq.statement.kind == SK::run_query) {
    auto st = execute_staged(mq, f, w);
    if (st.ok()) {
      p = std::move(st->payload);
      group_fields = std::move(st->group_fields);
      resolved = std::move(st->resolved);
    } else {
      p = as_unsupported(st.error());
    }
  } else {
    auto r = execute_statement(mq.statement, f, mq, w);
    p = r.ok() ? std::move(*r) : as_unsupported(r.error());
    if (!mq.pipeline.empty()) {
      auto out = shaping::apply_pipeline(std::move(p), mq.pipeline, config_.max_limit, w);
      p = std::move(out.payload);
      group_fields = std::move(out.group_fields);
    }
  }
  const CalQuery& eff = resolved ? *resolved : mq;
  shaping::FormatContext ctx{&eff.vars, disclosure_of(eff.with_options), &f};
  return shaping::apply_format_clause(std::move(p), eff.format, group_fields, ctx, w);
}

CalResult<CalResultPayload> CalExecutor::execute_write(const CalStatement& s,
                                                       const CalStoreFacade& f, const CalQuery& q,
                                                       Warnings& w) const {
  (void)q;
  (void)w;
  auto tier1 = [&]() -> CalResult<void> {
    if (config_.tier1_enabled) return {};
    return ombry::err(cal_error(CalErrorKind::EvolveNotEnabled, upper_name(s.kind)).at(s.span));
  };
  switch (s.kind) {
    case SK::revert:
      return unsupported("revert",
                         "Tier 1 REVERT semantics are not yet defined. Use EXPLAIN to preview "
                         "without execution.");
    case SK::remember: {
      TRY(tier1());
      const auto& r = s.as<RememberStmt>();
      auto h = f.cal_remember(r.content, r.session_id, r.role, r.run_id);
      if (!h.ok()) return unsupported("remember", "REMEMBER failed: " + h.error().message());
      return CalResultPayload{payload::Remembered{h->to_hex()}};
    }
    case SK::merge: {
      TRY(tier1());
      const auto& m = s.as<MergeStmt>();
      auto h = f.cal_merge(m.subject, m.relation, m.object, m.confidence.value_or(0.9), m.reason);
      if (!h.ok()) return unsupported("merge", "MERGE failed: " + h.error().message());
      return CalResultPayload{payload::Merged{h->to_hex(), m.subject, m.relation, m.object}};
    }
    case SK::accumulate: {
      TRY(tier1());
      const auto& a = s.as<AccumulateStmt>();
      json fields = json::object();
      for (const auto& fa : a.set_ops) fields[fa.field] = cal_value_to_json(fa.value);
      if (!a.reason.empty()) fields["supersede_reason"] = a.reason;
      json target = json{{"subject", a.target.subject}, {"relation", a.target.relation}};
      if (a.target.kind == AccumulateTarget::Kind::hash) target["hash"] = a.target.hash;
      if (a.target.namespace_) target["namespace"] = *a.target.namespace_;
      json ops = json::array();
      for (const auto& d : a.add_ops) ops.push_back(json::array({d.field, d.delta}));
      json operations = json{{"add", ops}, {"set", fields}};
      auto r = f.cal_accumulate(std::string(a.grain_type.as_str()), target, operations);
      if (!r.ok()) {
        std::string code(r.error().code());
        if (code == "CAL-E083")
          return ombry::err(
              cal_error(CalErrorKind::AccumulateRetryExhausted, a.target.subject, a.target.relation)
                  .at(s.span));
        if (code == "CAL-E084")
          return ombry::err(cal_error(CalErrorKind::AccumulateInternal).at(s.span));
        if (code == "CAL-E085")
          return ombry::err(
              cal_error(CalErrorKind::AccumulateBackpressure, a.target.subject, a.target.relation)
                  .at(s.span));
        return unsupported("accumulate", "ACCUMULATE failed: " + r.error().message());
      }
      payload::Accumulated out;
      out.old_hash = r->old_hash.to_hex();
      out.new_hash = r->new_hash.to_hex();
      return CalResultPayload{std::move(out)};
    }
    case SK::add: {
      TRY(tier1());
      const auto& a = s.as<AddStmt>();
      std::string kind(a.grain_type.as_str());
      auto addable = ombry_core::types::registry::add_via_set_names();
      if (std::find(addable.begin(), addable.end(), kind) == addable.end()) {
        std::string names;
        for (std::size_t i = 0; i < addable.size(); ++i)
          names += (i ? ", " : "") + std::string(addable[i]);
        return unsupported("add", "Grain type '" + kind +
                                      "' cannot be created via ADD. Addable types: " + names + ".");
      }
      for (const auto& fa : a.fields) {
        if (fa.value.kind == Value::Kind::parameter)
          return unsupported("add", "Unresolved parameter $" + fa.value.text +
                                        " in SET clause. Parameters must be bound via LET.");
      }
      json fields = json::object();
      for (const auto& fa : a.fields) fields[fa.field] = cal_value_to_json(fa.value);
      if (!a.reason.empty()) fields["add_reason"] = a.reason;
      if (std::find(a.with_options.begin(), a.with_options.end(), AddWithOption::occurrence) !=
          a.with_options.end())
        w.push_back(std::string(direct_warning::kOccurrenceInert));
      inject_write_namespace(fields, f);
      auto options = build_add_options(a.with_options, w);
      auto r = f.cal_add_with_options(kind, fields, options);
      if (!r.ok()) return unsupported("add", "ADD failed: " + r.error().message());
      payload::Added out;
      out.hash = r->hash.to_hex();
      out.grain_type = kind;
      if (r->extracted_count && *r->extracted_count != 0) out.extracted_count = r->extracted_count;
      for (const auto& x : r->warnings) out.extraction_warnings.push_back(x);
      return CalResultPayload{std::move(out)};
    }
    case SK::add_workflow: {
      TRY(tier1());
      const auto& a = s.as<AddWorkflowStmt>();
      json fields = workflow_fields(a.nodes, a.edges, a.bindings);
      fields["name"] = a.name;
      inject_write_namespace(fields, f);
      auto options = build_add_options(a.with_options, w);
      auto r = f.cal_add_with_options("workflow", fields, options);
      if (!r.ok())
        return unsupported("add workflow", "ADD workflow failed: " + r.error().message());
      payload::Added out;
      out.hash = r->hash.to_hex();
      out.grain_type = "workflow";
      return CalResultPayload{std::move(out)};
    }
    case SK::supersede: {
      TRY(tier1());
      const auto& a = s.as<SupersedeStmt>();
      std::string text = a.hash;
      if (text.size() >= 7 && text.starts_with("sha256:")) text = text.substr(7);
      auto h = facade::Hash::from_hex(text);
      if (!h.ok()) return unsupported("supersede", "invalid hash: " + h.error().message());
      auto current = f.get(*h);
      if (!current.ok())
        return unsupported("supersede",
                           "cannot retrieve grain for SUPERSEDE: " + current.error().message());
      json fields = current->is_object() ? *current : json::object();
      std::string kind = "fact";
      if (auto it = fields.find("grain_type"); it != fields.end() && it->is_string()) {
        kind = it->get<std::string>();
        fields.erase(it);
      }
      for (const auto& fa : a.set_clauses) fields[fa.field] = cal_value_to_json(fa.value);
      if (!a.reason.empty()) fields["supersede_reason"] = a.reason;
      auto r = f.cal_supersede(*h, kind, fields);
      if (!r.ok()) return unsupported("supersede", "SUPERSEDE failed: " + r.error().message());
      return CalResultPayload{payload::Superseded{h->to_hex(), r->to_hex()}};
    }
    case SK::supersede_workflow: {
      TRY(tier1());
      const auto& a = s.as<SupersedeWorkflowStmt>();
      std::string text = a.hash;
      if (text.size() >= 7 && text.starts_with("sha256:")) text = text.substr(7);
      auto h = facade::Hash::from_hex(text);
      if (!h.ok()) return unsupported("supersede workflow", "invalid hash: " + h.error().message());
      json fields = workflow_fields(a.nodes, a.edges, a.bindings);
      if (!a.reason.empty()) fields["supersede_reason"] = a.reason;
      auto r = f.cal_supersede(*h, "workflow", fields);
      if (!r.ok())
        return unsupported("supersede workflow",
                           "SUPERSEDE workflow failed: " + r.error().message());
      return CalResultPayload{payload::Superseded{h->to_hex(), r->to_hex()}};
    }
    case SK::forget: {
      if (!config_.allow_destructive) return unsupported("forget", kDestructiveOff);
      const auto& fs = s.as<ForgetStmt>();
      switch (fs.target.kind) {
        case ForgetTarget::Kind::hash: {
          facade::Hash h = TRY(parse_hash(fs.target.value, s.span));
          auto r = fs.override_hold ? f.cal_delete_overriding(h, fs.reason.value_or(""))
                                    : f.cal_delete(h, fs.reason);
          if (!r.ok()) return ombry::err(map_store_err(r.error(), s.span));
          return CalResultPayload{payload::Forgotten{"hash:" + fs.target.value, 1}};
        }
        case ForgetTarget::Kind::user: {
          if (is_blank(fs.reason))
            return ombry::err(cal_error(CalErrorKind::MissingReason).at(s.span));
          auto r = fs.override_hold
                       ? f.cal_forget_user_overriding(fs.target.value, fs.text_mentions, *fs.reason)
                       : f.cal_forget_user(fs.target.value, fs.text_mentions, *fs.reason);
          if (!r.ok()) return ombry::err(map_store_err(r.error(), s.span));
          return CalResultPayload{payload::Forgotten{"subject:" + fs.target.value, r->count}};
        }
        case ForgetTarget::Kind::scope: {
          auto r = f.cal_forget_scope(fs.target.value);
          if (!r.ok()) return unsupported("forget", "FORGET SCOPE failed: " + r.error().message());
          return CalResultPayload{payload::Forgotten{"scope:" + fs.target.value, r->count}};
        }
      }
      return unsupported("forget", "FORGET target is not supported yet");
    }
    case SK::purge: {
      if (!config_.allow_destructive) return unsupported("purge", kDestructiveOff);
      const auto& p = s.as<PurgeStmt>();
      if (is_blank(p.reason)) return ombry::err(cal_error(CalErrorKind::MissingReason).at(s.span));
      double age = p.min_age_days.value_or(30.0);
      // A negative or non-finite age would read as "everything": refused as
      // the parser refuses it, whatever form the statement came in.
      if (!std::isfinite(age) || age <= 0) {
        return ombry::err(unexpected_token("a positive age like 90d, 6h, or 30m",
                                           number_format::plain(age), std::nullopt, s.span));
      }
      auto r =
          f.cal_purge_stale(p.namespace_, p.limit.value_or(1000), p.grain_type, age, *p.reason);
      if (!r.ok()) return ombry::err(map_store_err(r.error(), s.span));
      return CalResultPayload{payload::Purged{*r}};
    }
    default:
      return unsupported(statement_type_name(s), upper_name(s.kind) + " is not supported yet");
  }
}

CalResult<CalResultPayload> CalExecutor::execute_read(const CalStatement& s,
                                                      const CalStoreFacade& f, Warnings& w) const {
  (void)w;
  switch (s.kind) {
    case SK::show_forks: {
      auto r = f.open_forks();
      if (!r.ok()) return unsupported("show_forks", "SHOW FORKS failed: " + r.error().message());
      payload::Forks out;
      for (const auto& g : *r) {
        out.forks.push_back(json{{"namespace", g.namespace_},
                                 {"subject", g.subject},
                                 {"relation", g.relation},
                                 {"heads", g.heads}});
      }
      return CalResultPayload{std::move(out)};
    }
    case SK::run_trace: {
      const auto& t = s.as<RunTraceStmt>();
      std::uint64_t limit = t.limit ? std::min<std::uint64_t>(*t.limit, 1024) : 64;
      auto r = f.cal_run_trace(t.run_id, limit);
      if (!r.ok()) return unsupported("run_trace", "RUN TRACE failed: " + r.error().message());
      return CalResultPayload{payload::RunTrace{t.run_id, *r}};
    }
    case SK::runs_touching: {
      const auto& t = s.as<RunsTouchingStmt>();
      facade::Hash h = TRY(parse_hash(t.hash, s.span));
      std::uint32_t depth =
          t.depth ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*t.depth, 8)) : 4;
      auto r = f.cal_runs_touching(h, depth);
      if (!r.ok())
        return unsupported("runs_touching", "RUNS TOUCHING failed: " + r.error().message());
      return CalResultPayload{payload::RunsTouching{t.hash, *r}};
    }
    case SK::report_subject: {
      const auto& t = s.as<ReportSubjectStmt>();
      auto r = f.cal_subject_report(t.subject_id, t.text_mentions);
      if (!r.ok())
        return unsupported("report_subject", "REPORT SUBJECT failed: " + r.error().message());
      return CalResultPayload{payload::SubjectReport{t.subject_id, r->identity_names, r->grains}};
    }
    case SK::entity_at: {
      const auto& t = s.as<EntityAtStmt>();
      std::string axis = t.axis.value_or("world");
      payload::EntityAt out;
      out.axis = axis;
      out.at_ms = t.at_ms;
      if (!t.namespaces.empty()) {
        auto r = f.cal_entity_at_scoped(t.namespaces, t.subject, t.relation, t.at_ms, axis);
        if (!r.ok()) {
          TRY(authz_failure(r.error(), s.span));
          return unsupported("entity_at", "ENTITY AT failed: " + r.error().message());
        }
        for (auto& [ns, grain] : *r)
          out.grains.push_back(json{{"namespace", ns}, {"grain", grain}});
      } else {
        auto r = f.cal_entity_at(t.subject, t.relation, t.at_ms, axis);
        if (!r.ok()) return unsupported("entity_at", "ENTITY AT failed: " + r.error().message());
        out.grain = *r;
      }
      return CalResultPayload{std::move(out)};
    }
    case SK::derived_from: {
      const auto& t = s.as<DerivedFromStmt>();
      facade::Hash h = TRY(parse_hash(t.hash, s.span));
      auto r = f.cal_derived_from(h);
      if (!r.ok()) {
        TRY(authz_failure(r.error(), s.span));
        return unsupported("derived_from", "DERIVED FROM failed: " + r.error().message());
      }
      return CalResultPayload{payload::DerivedFrom{t.hash, *r}};
    }
    case SK::related: {
      const auto& t = s.as<RelatedStmt>();
      std::vector<std::string> relations;
      std::string_view rest = t.relations;
      while (true) {
        auto comma = rest.find(',');
        std::string_view piece = text::trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) relations.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      auto r = f.cal_related_scoped(
          t.namespaces, t.start, relations, t.direction.value_or("out"),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(t.depth.value_or(2), UINT32_MAX)),
          t.limit.value_or(64));
      if (!r.ok()) {
        TRY(authz_failure(r.error(), s.span));
        return unsupported("related", "RELATED failed: " + r.error().message());
      }
      payload::RelatedEntities out;
      out.start = t.start;
      if (r->is_array()) {
        for (const auto& e : *r)
          out.entities.push_back(e.is_string() ? e.get<std::string>() : e.dump());
      }
      return CalResultPayload{std::move(out)};
    }
    case SK::novelty: {
      const auto& t = s.as<NoveltyStmt>();
      auto r = f.cal_novelty(t.text, t.subject, t.relation, t.limit.value_or(5));
      if (!r.ok()) return unsupported("novelty", "NOVELTY failed: " + r.error().message());
      payload::NoveltyMatches out;
      for (const auto& [h, sim] : *r) out.matches.push_back(json{{"hash", h}, {"similarity", sim}});
      return CalResultPayload{std::move(out)};
    }
    default:
      return unsupported(statement_type_name(s), upper_name(s.kind) + " is not supported yet");
  }
}

}  // namespace ombry_cal::executor
