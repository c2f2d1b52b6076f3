// OmbryFacade: the one implementation of CalStoreFacade over the memory
// store, and the door through which the Python module writes and reads. It
// owns the store handle behind `store_mutex_`, the read-only mounts of other
// memories, the saved templates and queries, and the rights in force as one
// immutable snapshot that a bind swaps whole. Every operation checks rights
// before it touches the store and holds the store mutex only around store
// calls, never while calling the executor or a host callback. Lock order: a
// catalog lock, then the store mutex, then the rights lock; never the
// reverse. Any thread may call any operation; mounting and the clock and
// deadline setters need the facade to themselves.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/facade/facade.h"
#include "cal/templates/registry_store.h"
#include "core/authz/grant.h"
#include "core/format/deserialize.h"
#include "store/ombry.h"

namespace ombry_cal::ombry_facade {

using facade::RecallParams;
using facade::SearchHit;
using facade::StoreResult;
using ombry_core::Hash;
using ombry_core::Json;
using ombry_core::OmbryError;
using ombry_core::authz::AuthzSet;
using ombry_core::authz::Verb;
using ombry_core::format::deserialize::DeserializedGrain;

// {"fields": {...}, "hash": "<64 hex>", "type": "<kind>"} of one grain.
Json grain_json(const DeserializedGrain& grain);
// A hit of `grain` with `score` widened; every other member absent.
SearchHit hit(DeserializedGrain grain, float score);

// The age label of recall hits: "just now", "1 hour ago", "5 days ago".
std::string relative_time_label(std::int64_t age_ms);
// Wall-clock milliseconds since the epoch, 0 before it.
std::int64_t now_ms();

// The grant of a GRANT or REVOKE: VAL-E001 for an empty principal, no
// verbs, an unknown verb, an empty or a wildcard-pattern namespace.
StoreResult<ombry_core::authz::Grant> parse_grant_parts(const std::string& principal,
                                                        const std::vector<std::string>& verbs,
                                                        const std::vector<std::string>& namespaces);

// The arguments of one recorded tool call; those after `is_error` optional.
struct ToolCall {
  std::string ns;
  std::string tool_name;
  std::optional<std::string> input;  // JSON text
  std::string result;
  bool is_error = false;
  std::optional<std::string> thread;
  std::optional<std::string> call_id;
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_hash;
  std::optional<std::string> node_id;
  std::optional<std::string> status;
  std::optional<std::string> failure_cause;
  std::optional<std::string> failure_detail;
  std::optional<std::string> executor_kind;
  std::optional<std::string> correlation_id;
};
// The fields object of the tool grain a call is recorded as; a call
// without an id gets one of its own, so recording never deduplicates.
StoreResult<Json> build_tool_call_fields(const ToolCall& call);

// The facade's clock: epoch milliseconds.
using Clock = std::function<std::int64_t()>;

// The rights of one principal resolved through a facade; does not outlive
// the facade.
struct PrincipalSession {
  AuthzSet rights;
  const class OmbryFacade* facade = nullptr;
};

// Applies a namespace's ingress transform to every text of a JSON value, in
// place, walking it without recursion: outside JSON may nest deeply. Keys
// "namespace", "session_id", "run_id" and "parent" of nested objects are
// left alone. The first error stops the walk.
using TextTransform = std::function<StoreResult<std::optional<std::string>>(const std::string&)>;
StoreResult<void> ingress_value_tree(Json& value, const TextTransform& transform);

class OmbryFacade final : public facade::CalStoreFacade {
 public:
  // One batch item: a kind name and its fields object.
  using BatchItem = std::pair<std::string, Json>;

  // Rights of "user:local", unrestricted. Cannot fail.
  static std::shared_ptr<OmbryFacade> with_session(ombry_store::Ombry store,
                                                   std::optional<std::string> default_namespace,
                                                   std::optional<std::string> active_user);
  // Binds the principal's grants; on failure the facade (and its store) is
  // dropped and the error returned.
  static StoreResult<std::shared_ptr<OmbryFacade>> with_principal(
      std::shared_ptr<OmbryFacade> facade, const std::string& principal);

  OmbryFacade(ombry_store::Ombry store, std::optional<std::string> default_namespace,
              std::optional<std::string> active_user);
  OmbryFacade(const OmbryFacade&) = delete;
  OmbryFacade& operator=(const OmbryFacade&) = delete;

  // -- Rights ---------------------------------------------------------------
  StoreResult<void> bind_principal(const std::string& principal);
  void bind(AuthzSet rights);
  StoreResult<AuthzSet> resolve_rights(const std::string& principal) const;
  StoreResult<PrincipalSession> principal_session(const std::string& principal) const;
  AuthzSet authz() const;
  AuthzSet rights() const;
  // The rights in force without a copy: the snapshot a bind replaced, kept
  // alive by the caller for as long as it reads it.
  std::shared_ptr<const AuthzSet> rights_snapshot() const;
  std::string session_principal() const;
  StoreResult<std::int64_t> authz_epoch() const;
  // STO-E004 for a non-read verb on a mounted namespace, then the rights.
  StoreResult<void> check_verb(Verb verb, std::string_view ns) const;

  std::optional<std::string> default_ns() const { return default_namespace_; }
  // The working namespace: the default namespace, else "shared".
  std::string working_ns() const { return default_namespace_.value_or("shared"); }
  // The identities registered for anonymisation in the default namespace.
  std::vector<std::string> known_identities() const;

  // -- Mounts ---------------------------------------------------------------
  // Opens `location` read-only and mounts it under `alias`; VAL-E001 for a
  // bad or taken alias, or the primary memory itself.
  StoreResult<void> mount_read_only(const std::string& alias, const std::string& location,
                                    const std::optional<std::string>& own_location);
  void mount(const std::string& alias, ombry_store::Ombry store);
  // The alias serving `ns` ("alias" or "alias.inner"), if any.
  std::optional<std::string> mount_alias_of(std::string_view ns) const;

  // -- Clock ----------------------------------------------------------------
  // Epoch milliseconds of the facade's own stamps (grant facts, merges,
  // recall's time labels); the wall clock unless replaced.
  std::int64_t now() const { return clock_ ? clock_() : now_ms(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // The recall time budget; set only while no other call uses the facade.
  void set_recall_deadline(std::optional<std::chrono::nanoseconds> d) { recall_deadline_ = d; }
  std::optional<std::chrono::nanoseconds> recall_deadline() const { return recall_deadline_; }

  // Runs `fn(store)` under the store mutex: for store work that has no
  // facade operation. `fn` must not call back into the facade.
  template <class Fn>
  auto with_store(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return fn(store_);
  }

  // -- Writes ---------------------------------------------------------------
  // (hash, written): nothing is written when the current head of the
  // grain's (namespace, subject, relation) already holds the same object.
  StoreResult<std::pair<Hash, bool>> cal_add_if_novel(const std::string& kind,
                                                      const Json& fields) const;
  // All or nothing: every check and build before one store transaction.
  StoreResult<std::vector<Hash>> cal_add_batch(const std::vector<BatchItem>& items) const;
  // The fields after the namespace's ingress transforms; none when no
  // policy applies (the caller keeps its own object).
  StoreResult<std::optional<Json>> ingress_fields(const Json& fields) const;
  // The namespace a fields object writes to: its "namespace" text, else the
  // default namespace, else "shared".
  std::string write_namespace(const Json& fields) const;
  // The texts of meta rows that could not be loaded, in the order met.
  std::vector<std::string> meta_warnings() const;
  std::any as_any() const override { return this; }

  // -- Anonymisation -------------------------------------------------------
  // Compact JSON answers, keys in this order: {"text","mapping",
  // "mapping_id","replaced"}, {"text","detections"}, {"text","replaced",
  // "unmatched"}; reveal_tokens answers {"revealed": {token: value|null}}
  // after the disclosure's audit record is on the chain. The default
  // namespace's known identities join only for a principal that may read it.
  StoreResult<std::string> anonymize_text(const std::string& text,
                                          const std::optional<std::string>& policy_json,
                                          const std::optional<std::string>& key_hex) const;
  StoreResult<std::string> scan_text(const std::string& text,
                                     const std::optional<std::string>& policy_json) const;
  static StoreResult<std::string> rehydrate_text(const std::string& text,
                                                 const std::string& mapping_json);
  StoreResult<std::string> reveal_tokens(const std::string& ns,
                                         const std::vector<std::string>& tokens) const;
  bool anonymize_egress_floor() const;
  // Anyone may switch the floor on; switching it off needs admin on "*".
  StoreResult<void> set_anonymize_egress_floor(bool on) const;

  // -- Harness records ("agent:harness") ------------------------------------
  // A trained adapter, registered against a recorded corpus export and an
  // evaluation-set pin; `at` is the registration time.
  StoreResult<Hash> record_adapter(const std::string& reply, const std::string& manifest_hash,
                                   const std::string& evalset, std::int64_t at) const;
  // The run's configuration as a content-addressed state, and the run's
  // link to it: (configuration, link).
  StoreResult<std::pair<Hash, Hash>> record_run_manifest(const std::string& run_id,
                                                         const std::string& config) const;

  // A corpus export the host performed, recorded by the store's registry.
  StoreResult<Hash> record_corpus_export(const std::string& selector,
                                         const std::string& destination,
                                         const std::optional<std::string>& recipient,
                                         std::int64_t exported_at_ms,
                                         const std::vector<std::string>& subject_fingerprints,
                                         const std::vector<std::string>& source_hashes) const;

  // -- Tier-2 audit records ("agent:authz") ---------------------------------
  // One record of a destructive or disclosing operation by the principal in
  // force; `exports` given become "stale_corpora", with the adapters
  // registered against them as "stale_adapters".
  StoreResult<void> audit_tier2(
      const std::string& verb, const std::string& target, const std::optional<std::string>& because,
      std::uint64_t grains_erased,
      const std::vector<ombry_store::CorpusExportRegistry>& exports) const;
  // "<verb>.refused" with the refusal's text as because; best effort.
  void audit_hold_refusal(const std::string& verb, const std::string& target,
                          const std::string& refusal) const;
  // The record of an erasure that passed `hold` by an override.
  StoreResult<void> audit_hold_override(const std::string& verb, const std::string& target,
                                        const std::optional<std::string>& because,
                                        std::uint64_t grains_erased,
                                        const ombry_store::HoldRecord& hold) const;

  // -- CalStoreFacade -------------------------------------------------------
  StoreResult<std::vector<SearchHit>> recall(const RecallParams& params) const override;
  StoreResult<bool> exists(const Hash& hash) const override;
  StoreResult<Json> get(const Hash& hash) const override;
  StoreResult<std::uint64_t> count() const override;
  StoreResult<std::vector<facade::VersionEntry>> get_history(
      const std::string& ns, const std::string& subject,
      const std::string& relation) const override;
  std::optional<std::string> default_namespace() const override { return default_namespace_; }
  bool is_read_only() const override;
  std::optional<std::string> active_user() const override { return active_user_; }

  StoreResult<Hash> cal_add(const std::string& kind, const Json& fields) const override;
  StoreResult<Hash> cal_supersede(const Hash& old_hash, const std::string& kind,
                                  const Json& fields) const override;

  void note_assembly_budget(bool overflowed) const override;
  std::shared_ptr<const ombry_core::decide::DecisionBackend> decider() const override;
  std::optional<Json> anon_egress_report() const override;
  void note_assembly_manifest(const facade::AssemblyManifest& manifest) const override;

  StoreResult<void> define_template(const std::string& name, const std::string& source,
                                    const std::optional<std::string>& description,
                                    const std::optional<std::string>& parent,
                                    const std::vector<std::string>& grain_types) const override;
  StoreResult<void> drop_template(const std::string& name) const override;
  StoreResult<std::vector<facade::ForkGroupInfo>> open_forks() const override;

  StoreResult<void> cal_delete_overriding(const Hash& hash,
                                          const std::string& because) const override;
  StoreResult<facade::ErasureProof> cal_forget_user_overriding(
      const std::string& subject, bool text_mentions, const std::string& because) const override;
  StoreResult<void> cal_delete(const Hash& hash,
                               const std::optional<std::string>& reason) const override;
  StoreResult<facade::ErasureProof> cal_forget_user(const std::string& subject, bool text_mentions,
                                                    const std::string& reason) const override;
  StoreResult<facade::SubjectReportResult> cal_subject_report(const std::string& subject,
                                                              bool text_mentions) const override;

  StoreResult<Hash> cal_merge(const std::string& subject, const std::string& relation,
                              const std::string& object, double confidence,
                              const std::string& because) const override;
  StoreResult<Json> cal_related_scoped(const std::vector<std::string>& namespaces,
                                       const std::string& start,
                                       const std::vector<std::string>& relations,
                                       const std::string& direction, std::uint32_t depth,
                                       std::uint64_t limit) const override;
  StoreResult<std::vector<std::pair<std::string, Json>>> cal_entity_at_scoped(
      const std::vector<std::string>& namespaces, const std::string& subject,
      const std::string& relation, std::int64_t at_ms, const std::string& axis) const override;
  StoreResult<Json> cal_related(const std::string& start, const std::vector<std::string>& relations,
                                const std::string& direction, std::uint32_t depth,
                                std::uint64_t limit) const override;
  StoreResult<std::vector<std::pair<std::string, double>>> cal_novelty(
      const std::string& text, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, std::uint64_t k) const override;
  StoreResult<std::optional<Json>> cal_entity_at(const std::string& subject,
                                                 const std::string& relation, std::int64_t at_ms,
                                                 const std::string& axis) const override;
  StoreResult<Json> cal_run_trace(const std::string& run_id, std::uint64_t limit) const override;
  StoreResult<std::vector<std::string>> cal_runs_touching(const Hash& hash,
                                                          std::uint32_t depth) const override;
  StoreResult<std::vector<Json>> cal_derived_from(const Hash& parent) const override;
  StoreResult<Json> cal_stats() const override;
  StoreResult<Json> cal_verify() const override;
  StoreResult<Hash> cal_remember(const std::string& content,
                                 const std::optional<std::string>& session_id,
                                 const std::optional<std::string>& role,
                                 const std::optional<std::string>& run_id) const override;

  StoreResult<Hash> cal_grant(const std::string& principal, const std::vector<std::string>& verbs,
                              const std::vector<std::string>& namespaces,
                              const std::optional<std::string>& reason) const override;
  StoreResult<std::uint64_t> cal_revoke(const std::string& principal,
                                        const std::vector<std::string>& verbs,
                                        const std::vector<std::string>& namespaces,
                                        const std::optional<std::string>& reason) const override;
  StoreResult<std::vector<facade::GrantRow>> cal_show_grants(
      const std::optional<std::string>& principal) const override;

  StoreResult<std::uint64_t> cal_purge_stale(const std::optional<std::string>& ns,
                                             std::uint64_t limit,
                                             const std::optional<std::string>& kind,
                                             double older_than_days,
                                             const std::string& reason) const override;

  std::vector<facade::TemplateListEntry> list_templates() const override;
  std::optional<facade::TemplateListEntry> get_template(const std::string& name) const override;
  void record_template_run(const std::string& name) const override;
  StoreResult<void> define_query(const std::string& name, const std::string& body,
                                 const std::optional<std::string>& description,
                                 const std::vector<QueryParam>& params) const override;
  StoreResult<void> drop_query(const std::string& name) const override;
  std::vector<facade::QueryListEntry> list_queries() const override;
  std::optional<facade::QueryEntry> get_query(const std::string& name) const override;
  void update_query_last_run(const std::string& name) const override;

 private:
  struct Mount {
    mutable std::mutex mutex;
    mutable ombry_store::Ombry store;
    explicit Mount(ombry_store::Ombry s) : store(std::move(s)) {}
  };
  // The meta rows of this memory for the template and query catalogs.
  class StoreMetaRows final : public templates::MetaRows {
   public:
    StoreMetaRows(const OmbryFacade& facade, bool validate_queries)
        : facade_(facade), validate_queries_(validate_queries) {}
    ombry::Result<templates::MetaRowList, std::string> scan_prefix(
        std::string_view prefix) override;
    ombry::Result<void, std::string> put(std::string_view key, std::string_view value) override;
    ombry::Result<void, std::string> remove(std::string_view key) override;

   private:
    const OmbryFacade& facade_;
    bool validate_queries_;
  };
  friend class StoreMetaRows;

  // Write right on the item's namespace, and on "shared" where the grain
  // will be stored when its fields name no namespace; admin on "*" too for
  // the namespaces whose grains are rights and audit records.
  StoreResult<void> check_write(const Json& fields) const;
  StoreResult<void> check_guarded(std::string_view ns) const;
  // The fields after ingress, or none when they pass as given.
  StoreResult<std::optional<Json>> ingress_for(const std::string& ns, const Json& fields) const;
  // A grant fact of `object`, stamped now, built and written by the store.
  StoreResult<Json> grant_fact_fields(const std::string& principal, const std::string& object,
                                      const std::optional<std::string>& reason,
                                      const std::optional<std::string>& revoked) const;
  void note_meta_warning(std::string text) const;
  // The facade clock for audit stamps: 0 before the epoch.
  std::int64_t audit_now() const;
  StoreResult<void> append_record(const ombry_core::types::Observation& record) const;
  std::vector<std::string> readable_identities() const;
  // The store's error behind a catalog refusal when there was one, else
  // VAL-E001 with the refusal's text.
  static OmbryError catalog_error(const std::string& text);

  mutable std::mutex store_mutex_;
  mutable ombry_store::Ombry store_;
  mutable std::shared_mutex authz_mutex_;
  std::shared_ptr<const AuthzSet> authz_;
  std::optional<std::string> default_namespace_;
  std::optional<std::string> active_user_;
  std::optional<std::chrono::nanoseconds> recall_deadline_;
  std::map<std::string, std::unique_ptr<Mount>, std::less<>> mounts_;
  Clock clock_;
  mutable std::mutex warnings_mutex_;
  mutable std::vector<std::string> meta_warnings_;
  mutable StoreMetaRows template_rows_{*this, false};
  mutable StoreMetaRows query_rows_{*this, true};
  mutable templates::TemplateCatalog templates_;
  mutable templates::QueryCatalog queries_;
};

}  // namespace ombry_cal::ombry_facade
