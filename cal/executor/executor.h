// CalExecutor: runs CAL text, or a query parsed already, against the store
// facade the caller passes in on every call. It parses through a text-keyed
// plan cache, evaluates LET bindings, dispatches the statement, runs the
// pipeline stages and the FORMAT clause, and returns one result record. The
// executor holds no store reference; its only lock is the plan-cache mutex,
// never held while parsing or executing, so one executor serves any number
// of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "cal/executor/governance.h"
#include "cal/facade/facade.h"
#include "cal/parser.h"
#include "cal/payload/payload.h"
#include "cal/render/disclosure.h"

namespace ombry_cal::executor {

using facade::CalStoreFacade;
using facade::RecallParams;

struct CalExecutorConfig {
  std::vector<std::string> caller_scopes;  // empty: unrestricted
  std::optional<std::string> pinned_namespace;
  std::optional<std::string> pinned_user;
  std::uint64_t max_limit = 1000;
  std::uint64_t default_limit = 50;
  double manifest_sample_rate = 0.0;
  bool tier1_enabled = true;
  bool allow_destructive = true;
};

struct CalExecResult {
  std::string query;
  std::string query_hash;  // SHA-256 of the trimmed NFC text, lowercase hex
  std::vector<std::string> warnings;
  std::string statement_type;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t result_count = 0;
  std::uint32_t version = 1;
  CalResultPayload payload;
  std::optional<nlohmann::json> anonymized;
};

inline constexpr std::size_t kPlanCacheCapacity = 256;
inline constexpr std::size_t kMaxLetBindings = 5;
inline constexpr std::size_t kMaxLetGrains = 1000;

using Warnings = std::vector<std::string>;

class CalExecutor {
 public:
  explicit CalExecutor(CalExecutorConfig config);

  CalResult<CalExecResult> execute(std::string_view text, const CalStoreFacade& f) const;
  CalResult<CalExecResult> execute_parsed(CalQuery query, std::string_view text,
                                          const CalStoreFacade& f) const;
  // A saved query's body for the plan runner: bound, checked read-only, run.
  CalResult<CalExecResult> execute_query_body(
      std::string_view name, std::string_view body, const std::vector<QueryParam>& params,
      const std::vector<std::pair<std::string, Value>>& args, const CalStoreFacade& f) const;
  CalResult<CalQuery> parse_cached(std::string_view text) const;
  std::size_t plan_cache_len() const;

  // The one dispatch over statement kinds; nested statements come here too.
  CalResult<CalResultPayload> execute_statement(const CalStatement& s, const CalStoreFacade& f,
                                                const CalQuery& q, Warnings& w) const;
  CalResult<void> check_caller_scope(const CalStatement& s) const;

  const CalExecutorConfig& config() const { return config_; }
  // Attaches the host that backs the review and loop statements.
  void with_governance(std::shared_ptr<const GovernanceHost> host) {
    governance_ = std::move(host);
  }
  // A new grain's namespace: the pinned one, else its own, else the default.
  void inject_write_namespace(nlohmann::json& fields, const CalStoreFacade& f) const;
  // min(max_limit, 100000) on a read-only memory, else min(max_limit, 1000).
  std::uint64_t effective_cap(const CalStoreFacade& f) const;

  // Parts of a RECALL or EXISTS that the store can apply, written into the
  // request; the rest comes back as the residual condition.
  // How `s` would run; reads the pins, the Tier 1 switch and the facade's
  // session namespace and user, nothing else. `stages` are the EXPLAIN
  // query's own pipeline stages.
  CalResultPayload execute_explain(const CalStatement& s, const CalStoreFacade& f,
                                   const std::vector<PipelineStage>& stages) const;
  CalResult<CalResultPayload> execute_describe(const DescribeTarget& t,
                                               const CalStoreFacade& f) const;

  // After a successful, non-streaming ASSEMBLE: when sampled at `rate`,
  // hands the facade the manifest of the statement, the grains kept and
  // those considered but left out. Never fails and never changes the answer.
  static void record_assembly_manifest(const AssembleStmt& s, const CalStoreFacade& f,
                                       std::vector<std::string> candidates,
                                       std::vector<std::string> kept,
                                       const CalResultPayload& result, double rate,
                                       nlohmann::json budget, nlohmann::json sources);
  // The sampling decision: never at 0 (or NaN), always at 1, else by the
  // process-wide sequence.
  static bool sample_assembly_manifest(double rate);

  CalResult<void> apply_where_clause(
      const Condition& c, RecallParams& r, Warnings& w,
      const std::map<std::string, std::vector<std::string>>& let_values) const;

 private:
  struct Staged {
    CalResultPayload payload;
    std::optional<std::vector<std::string>> group_fields;
    std::optional<CalQuery> resolved;
  };
  CalResult<CalExecResult> finish(CalQuery query, std::string_view text, const CalStoreFacade& f,
                                  std::uint64_t start_ns) const;
  CalResult<Staged> execute_staged(const CalQuery& q, const CalStoreFacade& f, Warnings& w) const;
  CalResult<Staged> run_query_staged(const RunQueryStmt& s, std::optional<Span> span,
                                     const CalStoreFacade& f, const CalQuery& outer,
                                     bool apply_outer_stages, Warnings& w) const;
  CalResult<std::map<std::string, std::vector<std::string>>> evaluate_let(const CalQuery& q,
                                                                          const CalStoreFacade& f,
                                                                          Warnings& w) const;

  CalResult<CalResultPayload> execute_recall(const RecallStmt& s, std::optional<Span> span,
                                             const CalStoreFacade& f, const CalQuery& q,
                                             Warnings& w) const;
  CalResult<CalResultPayload> execute_exists(const ExistsStmt& s, std::optional<Span> span,
                                             const CalStoreFacade& f, const CalQuery& q,
                                             Warnings& w) const;
  CalResult<CalResultPayload> execute_coalesce(const CoalesceStmt& s, const CalStoreFacade& f,
                                               const CalQuery& q, Warnings& w) const;
  CalResult<CalResultPayload> execute_set_op(const SetOpStmt& s, const CalStoreFacade& f,
                                             const CalQuery& q, Warnings& w) const;
  CalResult<CalResultPayload> execute_batch(const BatchStmt& s, std::optional<Span> span,
                                            const CalStoreFacade& f, Warnings& w) const;
  CalResult<CalResultPayload> execute_batch_entry(const BatchEntry& e, const CalStoreFacade& f,
                                                  Warnings& w) const;
  CalResult<CalResultPayload> execute_assemble(const AssembleStmt& s, const CalStoreFacade& f,
                                               const CalQuery& q, Warnings& w) const;
  CalResult<CalResultPayload> execute_admin(const CalStatement& s, const CalStoreFacade& f,
                                            Warnings& w) const;
  CalResult<CalResultPayload> execute_write(const CalStatement& s, const CalStoreFacade& f,
                                            const CalQuery& q, Warnings& w) const;
  CalResult<CalResultPayload> execute_read(const CalStatement& s, const CalStoreFacade& f,
                                           Warnings& w) const;
  CalResult<CalResultPayload> execute_history(const HistoryStmt& s, std::optional<Span> span,
                                              const CalStoreFacade& f, const CalQuery& q,
                                              Warnings& w) const;

  CalExecutorConfig config_;
  std::shared_ptr<const GovernanceHost> governance_;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, CalQuery> plan_cache_;
};

// Residual planning and its checks; `kind` is the statement's kind index,
// none for every kind.
CalResult<std::optional<Condition>> plan_residual_where(const Condition& c,
                                                        std::optional<std::size_t> kind,
                                                        Warnings& w);
CalResult<void> validate_residual_subtree(const Condition& c, std::optional<std::size_t> kind,
                                          std::optional<std::string_view> context, Warnings& w);

// The WHERE field names, each once, in order of first appearance.
std::vector<std::string> collect_filter_names(const Condition& c);
// JSON equality in which an integer never equals a float (1 and 1.0 differ).
bool json_strictly_equal(const nlohmann::json& a, const nlohmann::json& b);
// The manifest sampler's sequence number, for tests.
std::uint64_t assembly_sample_seq();

// The payload JSON with "anonymized" and "warnings" when present.
nlohmann::json payload_json(const CalExecResult& r);
std::vector<CalGrainResult> extract_grains(CalResultPayload p);
std::string compute_query_hash(std::string_view text);
std::string statement_type_name(const CalStatement& s);
// "read", "write" or "admin".
std::string_view required_scope(StatementKind k);
CalError map_store_err(const facade::OmbryError& e, std::optional<Span> span);
std::string authz_store_code(const facade::OmbryError& e);
std::uint64_t result_count(const CalResultPayload& p);
std::optional<render::DisclosureLevel> disclosure_of(const std::vector<WithOption>& options);

// Saved-query binding: `$name` replaced by the value's CAL literal; inside a
// quoted string of the body the literal's escaped text goes in without its
// own quotes, so a value can never close the string it lands in.
CalResult<std::string> bind_query_body(std::string_view name, std::string_view body,
                                       const std::vector<QueryParam>& params,
                                       const std::vector<std::pair<std::string, Value>>& args,
                                       std::optional<Span> span, Warnings& w);
std::string value_to_cal_literal(const Value& v);

// A CAL literal as grain-field JSON (whole numbers below 2^53 as integers).
nlohmann::json cal_value_to_json(const Value& v);
// ADD WORKFLOW and SUPERSEDE WORKFLOW fields: nodes, edges, bindings, retries.
nlohmann::json workflow_fields(const std::vector<std::string>& nodes,
                               const std::vector<GraphEdge>& edges,
                               const std::vector<BindClause>& bindings);
facade::AddOptions build_add_options(const std::vector<AddWithOption>& options, Warnings& w);

}  // namespace ombry_cal::executor
