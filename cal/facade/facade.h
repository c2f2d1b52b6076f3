// CalStoreFacade: the one door through which the query-language executor
// reaches storage. The executor holds no store; the caller passes a facade
// reference on every call. Implementations must accept calls from several
// threads at once. Every fallible operation returns an OmbryError value;
// seven operations have default bodies here.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/store_types.h"
#include "common/result.h"
#include "core/decide/wire.h"

namespace ombry_cal::facade {

template <class T>
using StoreResult = ombry::Result<T, OmbryError>;

struct CalCapabilities {
  std::vector<std::string> supported_statements = {
      "RECALL", "EXISTS",    "ASSEMBLE",   "HISTORY", "EXPLAIN", "DESCRIBE", "BATCH",  "COALESCE",
      "ADD",    "SUPERSEDE", "ACCUMULATE", "REVERT",  "FORGET",  "PURGE",    "REPORT", "DROP",
      "DEFINE", "RUN",       "GRANT",      "REVOKE",  "SHOW",    "REMEMBER", "MERGE",  "ENTITY",
      "RUNS",   "DERIVED",   "RELATED",    "NOVELTY", "APPROVE", "REJECT",   "APPLY",  "ROLLBACK"};
  std::uint8_t cal_version = 1;
  std::uint8_t conformance_level = 2;
  std::uint8_t max_sources = 8;
  std::uint8_t max_let_bindings = 5;
  std::uint32_t max_budget_tokens = 100000;
};

class CalStoreFacade {
 public:
  virtual ~CalStoreFacade() = default;

  // Reads.
  virtual StoreResult<std::vector<SearchHit>> recall(const RecallParams& params) const = 0;
  virtual StoreResult<bool> exists(const Hash& hash) const = 0;
  // The decoded grain: its fields by full name and "grain_type", its kind name.
  virtual StoreResult<Json> get(const Hash& hash) const = 0;
  virtual StoreResult<std::uint64_t> count() const = 0;
  virtual StoreResult<std::vector<VersionEntry>> get_history(const std::string& ns,
                                                             const std::string& subject,
                                                             const std::string& relation) const = 0;
  virtual std::optional<std::string> default_namespace() const = 0;
  virtual bool is_read_only() const = 0;
  virtual std::optional<std::string> active_user() const = 0;

  // Writes.
  virtual StoreResult<Hash> cal_add(const std::string& kind, const Json& fields) const = 0;
  virtual StoreResult<AddResult> cal_add_with_options(const std::string& kind, const Json& fields,
                                                      const AddOptions& options) const {
    (void)options;
    Hash h = TRY(cal_add(kind, fields));
    AddResult r;
    r.hash = h;
    return r;
  }
  virtual StoreResult<Hash> cal_supersede(const Hash& old_hash, const std::string& kind,
                                          const Json& fields) const = 0;
  virtual StoreResult<AccumulateResult> cal_accumulate(const std::string& kind, const Json& target,
                                                       const Json& operations) const {
    (void)kind;
    (void)target;
    (void)operations;
    return ombry::err(OmbryError::internal("accumulate not available"));
  }

  // Descriptions.
  virtual CalCapabilities describe_capabilities() const { return {}; }
  virtual std::vector<Json> describe_grain_types() const { return {}; }
  virtual std::vector<FieldInfo> describe_fields(const std::optional<std::string>& kind) const {
    (void)kind;
    return {};
  }

  // Assembly.
  virtual void note_assembly_budget(bool overflowed) const = 0;
  virtual std::shared_ptr<const ombry_core::decide::DecisionBackend> decider() const = 0;
  virtual std::optional<Json> anon_egress_report() const = 0;
  virtual void note_assembly_manifest(const AssemblyManifest& manifest) const = 0;

  // Saved templates.
  virtual StoreResult<void> define_template(const std::string& name, const std::string& source,
                                            const std::optional<std::string>& description,
                                            const std::optional<std::string>& parent,
                                            const std::vector<std::string>& grain_types) const = 0;
  virtual StoreResult<void> drop_template(const std::string& name) const = 0;

  virtual StoreResult<std::vector<ForkGroupInfo>> open_forks() const = 0;
  // Positions of the passages in their new order; by default unchanged.
  virtual std::vector<std::size_t> rerank_passages(const std::string& query,
                                                   const std::vector<std::string>& passages) const {
    (void)query;
    std::vector<std::size_t> order(passages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }

  // Erasure.
  virtual StoreResult<void> cal_delete_overriding(const Hash& hash,
                                                  const std::string& because) const = 0;
  virtual StoreResult<ErasureProof> cal_forget_user_overriding(
      const std::string& subject, bool text_mentions, const std::string& because) const = 0;
  virtual StoreResult<void> cal_delete(const Hash& hash,
                                       const std::optional<std::string>& reason) const = 0;
  virtual StoreResult<ErasureProof> cal_forget_user(const std::string& subject, bool text_mentions,
                                                    const std::string& reason) const = 0;
  virtual StoreResult<ErasureProof> cal_forget_scope(const std::string& scope) const {
    (void)scope;
    return ombry::err(OmbryError::internal("destructive operations not available"));
  }
  // The implementation behind the interface, as a pointer to its own
  // type: a holder of the interface can recover the concrete facade.
  virtual std::any as_any() const { return this; }

  virtual StoreResult<SubjectReportResult> cal_subject_report(const std::string& subject,
                                                              bool text_mentions) const = 0;

  // Graph, time and run reads.
  virtual StoreResult<Hash> cal_merge(const std::string& subject, const std::string& relation,
                                      const std::string& object, double confidence,
                                      const std::string& because) const = 0;
  virtual StoreResult<Json> cal_related_scoped(const std::vector<std::string>& namespaces,
                                               const std::string& start,
                                               const std::vector<std::string>& relations,
                                               const std::string& direction, std::uint32_t depth,
                                               std::uint64_t limit) const = 0;
  virtual StoreResult<std::vector<std::pair<std::string, Json>>> cal_entity_at_scoped(
      const std::vector<std::string>& namespaces, const std::string& subject,
      const std::string& relation, std::int64_t at_ms, const std::string& axis) const = 0;
  virtual StoreResult<Json> cal_related(const std::string& start,
                                        const std::vector<std::string>& relations,
                                        const std::string& direction, std::uint32_t depth,
                                        std::uint64_t limit) const = 0;
  virtual StoreResult<std::vector<std::pair<std::string, double>>> cal_novelty(
      const std::string& text, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, std::uint64_t k) const = 0;
  virtual StoreResult<std::optional<Json>> cal_entity_at(const std::string& subject,
                                                         const std::string& relation,
                                                         std::int64_t at_ms,
                                                         const std::string& axis) const = 0;
  virtual StoreResult<Json> cal_run_trace(const std::string& run_id, std::uint64_t limit) const = 0;
  virtual StoreResult<std::vector<std::string>> cal_runs_touching(const Hash& hash,
                                                                  std::uint32_t depth) const = 0;
  virtual StoreResult<std::vector<Json>> cal_derived_from(const Hash& parent) const = 0;
  virtual StoreResult<Json> cal_stats() const = 0;
  virtual StoreResult<Json> cal_verify() const = 0;
  virtual StoreResult<Hash> cal_remember(const std::string& content,
                                         const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& role,
                                         const std::optional<std::string>& run_id) const = 0;

  // Grants.
  virtual StoreResult<Hash> cal_grant(const std::string& principal,
                                      const std::vector<std::string>& verbs,
                                      const std::vector<std::string>& namespaces,
                                      const std::optional<std::string>& reason) const = 0;
  virtual StoreResult<std::uint64_t> cal_revoke(const std::string& principal,
                                                const std::vector<std::string>& verbs,
                                                const std::vector<std::string>& namespaces,
                                                const std::optional<std::string>& reason) const = 0;
  virtual StoreResult<std::vector<GrantRow>> cal_show_grants(
      const std::optional<std::string>& principal) const = 0;

  virtual StoreResult<std::uint64_t> cal_purge_stale(const std::optional<std::string>& ns,
                                                     std::uint64_t limit,
                                                     const std::optional<std::string>& kind,
                                                     double older_than_days,
                                                     const std::string& reason) const = 0;

  // Saved templates and queries.
  virtual std::vector<TemplateListEntry> list_templates() const = 0;
  virtual std::optional<TemplateListEntry> get_template(const std::string& name) const = 0;
  virtual void record_template_run(const std::string& name) const = 0;
  virtual StoreResult<void> define_query(const std::string& name, const std::string& body,
                                         const std::optional<std::string>& description,
                                         const std::vector<QueryParam>& params) const = 0;
  virtual StoreResult<void> drop_query(const std::string& name) const = 0;
  virtual std::vector<QueryListEntry> list_queries() const = 0;
  virtual std::optional<QueryEntry> get_query(const std::string& name) const = 0;
  virtual void update_query_last_run(const std::string& name) const = 0;
};

}  // namespace ombry_cal::facade
