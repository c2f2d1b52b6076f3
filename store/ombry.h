// Ombry: the store handle of one open memory. It owns its Db from open to
// drop and the state kept beside the database: counters (seq, op_seq, the
// hybrid logical clock), the term and vocabulary caches, the text-index
// statistics, the declared settings and the open warnings. Grains enter
// through add / add_batch_inner (one transaction per batch) and change only
// by supersession; reads go through latest / get / recall.
//
// Threads: one thread at a time; a caller that shares the handle holds it
// under one lock for every whole operation. The only state shared between
// handles is the process-wide registry of open files (one handle per file).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/authz/grant.h"
#include "core/format/deserialize.h"
#include "core/ns.h"
#include "core/types/fact.h"
#include "core/types/grain.h"
#include "store/anon_gate.h"
#include "store/attest.h"
#include "store/blobcrypt.h"
#include "store/db.h"
#include "store/governance.h"
#include "store/kdf.h"
#include "store/read_types.h"
#include "store/telemetry.h"
#include "store/text.h"
#include "store/text_memo.h"
#include "store/trigger_state.h"
#include "store/zared_av.h"

namespace ombry_store {

using ombry_core::types::AddableDyn;

// The ten relations whose triples also get an object-first index row.
std::set<std::string> default_entity_relations();

struct OmbryOptions {
  std::set<std::string> entity_relations = default_entity_relations();
  TelemetryMode telemetry = TelemetryMode::Off;
  std::optional<PageKey> encryption_key;
  std::optional<PageKey> anon_key;
  bool index_text = true;
  bool read_only = false;
};

// The claim on one absolute path in the process-wide registry; dropping it
// releases the path.
class OpenFileGuard {
 public:
  explicit OpenFileGuard(std::string path) : path_(std::move(path)) {}
  ~OpenFileGuard();
  OpenFileGuard(const OpenFileGuard&) = delete;
  OpenFileGuard& operator=(const OpenFileGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The registry key of a path: absolute, "." and repeated separators
// dropped, ".." and links kept.
std::string registry_key(std::string_view path);

// One new grain with every value its rows need; made by prep_from_blob,
// consumed by insert_prepped.
struct GrainPrep {
  std::optional<std::int64_t> s;
  std::optional<std::int64_t> p;
  std::optional<std::int64_t> o;
  std::optional<std::int64_t> session;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::optional<std::int64_t> subject_only;
  std::optional<std::int64_t> run;
  std::vector<std::uint8_t> blob;
  std::string ns_text;
  std::vector<std::pair<std::int64_t, std::int64_t>> postings;  // (vocabulary id, tf)
  std::vector<std::array<std::int64_t, 3>> links;               // (own hash, relation, target)
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> embedding_text;
  std::optional<Hash> parent;
  Hash hash;
  std::int64_t ns = 0;
  std::int64_t created_at = 0;
  std::uint8_t kind = 0;
  std::int64_t doc_len = 0;
  bool entity = false;
  bool corpus = false;
};

struct PreparedBatch {
  std::vector<GrainPrep> preps;
  std::int64_t seq_base = 0;
  std::int64_t op_base = 0;
  std::int64_t hlc_base = 0;
};

// Writes the namespace counts and every row of every prepared grain; grain
// i gets seq_base + i, op_base + i, hlc_base + i. Runs inside the caller's
// transaction; every statement is a cached one.
StoreResult<void> insert_prepped(Db& db, const std::vector<GrainPrep>& preps, std::int64_t seq_base,
                                 std::int64_t op_base, std::int64_t hlc_base);

// Adds `count` to the namespace's registry row, creating it.
StoreResult<void> bump_ns_registry(Db& db, std::int64_t ns, std::int64_t count);

struct HeadEntry {
  Hash hash;
  std::int64_t created_at = 0;
  bool operator==(const HeadEntry&) const = default;
};

// The terms, names and grain seqs that refer to one identity in a namespace.
struct IdentitySelection {
  std::vector<std::int64_t> term_ids;
  std::vector<std::string> names;
  std::vector<std::int64_t> seqs;
};

// One stored grain handed to attestation after its write committed.
struct AttestItem {
  Hash hash;
  std::string ns;
  std::int64_t created_at = 0;
};

// What verify_attestations found, member order as reported.
struct AttestReport {
  std::string policy;
  std::uint64_t attestations = 0;
  std::uint64_t attested = 0;
  std::uint64_t unattested = 0;
  std::uint64_t attest_invalid = 0;
  std::uint64_t attest_unknown_key = 0;
  std::uint64_t attest_orphaned = 0;
  std::vector<std::string> invalid;
};

// Everything held about one subject: its identity names and grains.
struct SubjectReport {
  std::vector<std::string> identity_names;
  std::vector<DeserializedGrain> grains;  // by seq
};

struct HybridOptions {
  std::optional<float> diversity;
  bool expand = false;
  bool rerank = false;
  bool include_superseded = false;
};

struct ScoredGrain {
  DeserializedGrain grain;
  float score = 0.0f;
};

// -- Store core: supersession, derived writes, statistics, forks ------------

// The parents a grain names as superseded: its derived_from, then each
// "merge_parents" entry of its context, first appearance kept.
std::vector<Hash> superseded_parents(const DeserializedGrain& grain);
// The first six cells of a row as integers (0 when missing or no integer).
std::array<std::int64_t, 6> supersession_flip_row(const Row& row);
// A comma-separated relation list: trimmed, empty pieces dropped, in order.
std::vector<std::string> parse_relations(std::string_view text);

// One fact extracted from a source, as parsed from JSON.
struct FactDraft {
  std::string subject;
  std::string relation;
  std::string object;
  double confidence = 0.8;
  static StoreResult<std::vector<FactDraft>> from_json_array(std::string_view json);
};

struct AttachFactsOptions {
  std::optional<std::string> verification_status;
  std::optional<std::string> extractor_model;
};

struct CaptureOptions {
  std::optional<std::string> observer;
  std::optional<std::string> session_id;
  std::optional<std::string> role;
  std::optional<std::string> run_id;
};

struct StoreStats {
  std::int64_t grains = 0;
  std::int64_t current = 0;
  std::int64_t triples = 0;
  std::int64_t terms = 0;
  std::int64_t ops = 0;
  std::int64_t events_indexed = 0;
  bool operator==(const StoreStats&) const = default;
};

struct ForkGroup {
  std::string ns;
  std::string subject;
  std::string relation;
  std::vector<Hash> heads;  // newest first
};

struct ParsedBundle;

class Ombry {
 public:
  // -- Opening --------------------------------------------------------------
  // A memory file, created when missing. Without options the file's own
  // declarations decide; with options they are re-stamped.
  static StoreResult<Ombry> open_internal(std::string_view path,
                                          std::optional<OmbryOptions> options,
                                          TelemetryMode telemetry);
  // The page key from a passphrase (Argon2id), then open_internal with it.
  // A server URL with a passphrase is VAL-E001.
  static StoreResult<Ombry> open_with_passphrase_telemetry(std::string_view path,
                                                           std::string_view passphrase,
                                                           TelemetryMode telemetry);
  // Read-only mount beside a primary memory; server URLs: "not supported yet".
  static StoreResult<Ombry> open_mount(std::string_view path_or_url);
  static StoreResult<Ombry> open_postgres_internal(std::string_view conn, std::string_view schema,
                                                   std::optional<OmbryOptions> options,
                                                   TelemetryMode telemetry);
  // STO-E005 for a read-only open of a path that does not exist.
  static StoreResult<void> read_only_requires_existing(std::string_view path, bool read_only);

  Ombry(Ombry&&) noexcept;
  Ombry& operator=(Ombry&&) noexcept;
  ~Ombry();

  // -- State ----------------------------------------------------------------
  bool read_only() const { return read_only_; }
  bool index_text() const { return index_text_; }
  const std::set<std::string>& entity_relations() const { return entity_relations_; }
  const std::vector<std::string>& open_warnings() const { return open_warnings_; }
  const std::optional<std::string>& blobs_dir() const { return blobs_dir_; }
  std::int64_t next_seq() const { return next_seq_; }
  std::int64_t next_op_seq() const { return next_op_seq_; }
  std::int64_t next_term_id() const { return next_term_id_; }
  std::int64_t last_hlc() const { return last_hlc_; }
  std::int64_t text_doc_count() const { return text_doc_count_; }
  std::int64_t text_len_total() const { return text_len_total_; }
  bool text_rebuild_pending() const { return text_rebuild_pending_; }
  bool reader_stamp_pending() const { return reader_stamp_pending_; }
  Db& db() { return *db_; }

  // -- Writes ---------------------------------------------------------------
  // One grain; its hash. A stored hash is skipped and still answered.
  StoreResult<Hash> add(const AddableDyn& grain);
  // One transaction for the whole batch; one hash per input, in order.
  StoreResult<std::vector<Hash>> add_batch_inner(const std::vector<const AddableDyn*>& grains);
  StoreResult<GrainPrep> prep_from_blob(std::vector<std::uint8_t> blob, const Hash& hash,
                                        bool check_ns);
  StoreResult<PreparedBatch> prep_and_reserve(const std::vector<const AddableDyn*>& grains);
  // The new grain supersedes `old_hash`; its derived_from is set to it.
  // Any grain kind may supersede any other.
  StoreResult<Hash> supersede(const Hash& old_hash, const AddableDyn& new_grain);

  // -- Meta rows ------------------------------------------------------------
  StoreResult<std::optional<std::string>> meta_get(std::string_view key);
  StoreResult<void> meta_put(std::string_view key, std::string_view value);
  StoreResult<bool> meta_cas(std::string_view key, const std::optional<std::string>& expected,
                             std::string_view value);
  StoreResult<std::vector<std::pair<std::string, std::string>>> meta_scan(std::string_view prefix);
  StoreResult<void> meta_delete(std::string_view key);

  // -- Point reads ----------------------------------------------------------
  StoreResult<DeserializedGrain> get(const Hash& hash);
  StoreResult<DeserializedGrain> get_stored(const Hash& hash);
  static StoreResult<bool> has_grain(Db& db, const Hash& hash);
  static StoreResult<std::optional<std::vector<std::uint8_t>>> blob_by_hash(Db& db,
                                                                            const Hash& hash);
  static StoreResult<std::optional<std::vector<std::uint8_t>>> blob_by_seq(Db& db,
                                                                           std::int64_t seq);
  StoreResult<std::optional<DeserializedGrain>> latest(std::string_view ns,
                                                       std::string_view subject,
                                                       std::string_view relation);
  StoreResult<std::vector<HeadEntry>> heads(std::string_view ns, std::string_view subject,
                                            std::string_view relation);
  StoreResult<Hash> current_head(const Hash& hash);
  static StoreResult<std::optional<Hash>> head_hash_for_object(Db& db, std::int64_t ns,
                                                               std::int64_t s, std::int64_t p,
                                                               std::int64_t o);
  StoreResult<std::optional<std::string>> grain_namespace(const Hash& hash);
  StoreResult<std::uint64_t> grain_count();

  // -- Recency reads --------------------------------------------------------
  // order: 0 newest stored first, 1 newest created first, 2 oldest created
  // first. The scope-text forms take a namespace pattern; the _scoped forms
  // a list of exact names.
  StoreResult<std::vector<DeserializedGrain>> recent_ids_ordered(
      const std::vector<std::int64_t>& ids, const std::optional<std::string>& egress_ns,
      std::optional<std::uint8_t> kind, std::uint64_t limit, bool current_only, std::uint8_t order);
  StoreResult<std::vector<DeserializedGrain>> recent_ordered(std::string_view scope,
                                                             std::optional<std::uint8_t> kind,
                                                             std::uint64_t limit, bool current_only,
                                                             std::uint8_t order);
  StoreResult<std::vector<DeserializedGrain>> recent_ordered_scoped(
      const std::vector<std::string>& names, std::optional<std::uint8_t> kind, std::uint64_t limit,
      bool current_only, std::uint8_t order);
  StoreResult<std::vector<DeserializedGrain>> recent_inner(std::string_view scope,
                                                           std::optional<std::uint8_t> kind,
                                                           std::uint64_t limit, bool current_only);
  StoreResult<std::vector<DeserializedGrain>> recent_scoped_inner(
      const std::vector<std::string>& names, std::optional<std::uint8_t> kind, std::uint64_t limit,
      bool current_only);

  // -- Terms and namespaces -------------------------------------------------
  StoreResult<std::int64_t> term_id(std::string_view term);
  StoreResult<std::optional<std::int64_t>> term_lookup(std::string_view term);
  StoreResult<std::optional<std::string>> term_str(std::int64_t id);
  StoreResult<std::vector<std::pair<std::int64_t, std::string>>> terms_with_prefix(
      std::string_view prefix);
  StoreResult<void> rebuild_ns_registry();
  StoreResult<std::vector<std::string>> namespaces_in_scope(const ombry_core::ns::NsScope& scope);
  StoreResult<std::vector<std::int64_t>> ns_param_ids(std::string_view scope);

  // -- Text index -----------------------------------------------------------
  StoreResult<std::int64_t> fts_term_id(std::string_view token);
  StoreResult<std::optional<std::int64_t>> fts_term_lookup(std::string_view token);
  // BM25 over the posting tables: the best seqs, best first, at most k.
  StoreResult<std::vector<std::int64_t>> search_text_inner(const std::vector<std::int64_t>& ns_ids,
                                                           std::string_view query, std::uint64_t k,
                                                           bool include_superseded);
  // As search_text_inner, with each hit's BM25 score.
  StoreResult<std::vector<std::pair<std::int64_t, double>>> search_text_scored(
      const std::vector<std::int64_t>& ns_ids, std::string_view query, std::uint64_t k,
      bool include_superseded);
  StoreResult<std::uint64_t> rebuild_text_index();
  // Makes the memo know the length of every document `list` names; false
  // when the file does not suit it (the memo is then off until the index
  // is rewritten).
  StoreResult<bool> text_lengths(const TextMemo::List& list);
  // After a commit: the documents of `preps` (seqs from `seq_base` on)
  // counted into the collection and handed to the memo.
  void note_text_docs(const std::vector<GrainPrep>& preps, std::int64_t seq_base);
  // After a commit that deleted or rewrote index rows.
  void forget_text_memo();
  static StoreResult<std::set<std::int64_t>> live_seqs(Db& db,
                                                       const std::vector<std::int64_t>& seqs);

  // -- Recall ---------------------------------------------------------------
  using Deadline = std::optional<std::chrono::nanoseconds>;
  StoreResult<std::vector<ScoredGrain>> recall_hybrid_scored(
      std::string_view ns, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, const std::optional<std::string>& query,
      std::uint64_t k, Deadline deadline, const HybridOptions& options);
  StoreResult<std::vector<ScoredGrain>> recall_hybrid_scoped_scored(
      const std::vector<std::string>& namespaces, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, const std::optional<std::string>& query,
      std::uint64_t k, Deadline deadline, const HybridOptions& options);
  // The core: the hits with their fused scores, and the seqs they came from.
  struct RecallHits {
    std::vector<DeserializedGrain> grains;
    std::vector<float> scores;
  };
  StoreResult<RecallHits> recall_hybrid_ids(
      const std::string& scope_text, const std::vector<std::int64_t>& ns_ids,
      const std::optional<std::string>& exact_ns, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, const std::optional<std::string>& query,
      std::uint64_t k, Deadline deadline, const HybridOptions& options);

  // == Reads of sessions, history, walks, runs and the change feed ==========
  // -- Sessions and threads -------------------------------------------------
  StoreResult<std::vector<DeserializedGrain>> recent_in_session(std::string_view scope,
                                                                std::string_view session,
                                                                std::optional<std::uint8_t> kind,
                                                                std::uint64_t limit,
                                                                bool current_only);
  StoreResult<std::vector<DeserializedGrain>> recent_in_session_scoped(
      const std::vector<std::string>& names, std::string_view session,
      std::optional<std::uint8_t> kind, std::uint64_t limit, bool current_only);
  StoreResult<std::vector<DeserializedGrain>> session_ids(
      const std::vector<std::int64_t>& ids, const std::optional<std::string>& egress_ns,
      std::string_view session, std::optional<std::uint8_t> kind, std::uint64_t limit,
      bool current_only);
  // The newest `limit` turns of one conversation, oldest first.
  StoreResult<std::vector<DeserializedGrain>> thread_tail(std::string_view ns,
                                                          std::string_view session,
                                                          std::uint64_t limit);

  // -- History and time axes ------------------------------------------------
  // The versions of an entity, newest first, at most 513.
  StoreResult<std::vector<HistoryEntry>> history(std::string_view ns, std::string_view subject,
                                                 std::string_view relation);
  StoreResult<std::optional<DeserializedGrain>> entity_at(std::string_view ns,
                                                          std::string_view subject,
                                                          std::string_view relation,
                                                          std::int64_t at, Axis axis);
  StoreResult<std::vector<std::pair<std::string, DeserializedGrain>>> entity_at_scoped(
      const std::vector<std::string>& namespaces, std::string_view subject,
      std::string_view relation, std::int64_t at, Axis axis);

  // -- Related walks and derivation -----------------------------------------
  StoreResult<std::vector<std::string>> related(std::string_view ns, std::string_view start,
                                                const std::vector<std::string>& relations,
                                                Direction direction, std::uint64_t depth,
                                                std::uint64_t limit);
  StoreResult<std::vector<std::string>> related_scoped(const std::vector<std::string>& namespaces,
                                                       std::string_view start,
                                                       const std::vector<std::string>& relations,
                                                       Direction direction, std::uint64_t depth,
                                                       std::uint64_t limit);
  StoreResult<std::vector<DeserializedGrain>> grains_by_object(std::string_view ns,
                                                               std::string_view object,
                                                               std::uint64_t limit);
  // Every namespace, newest first, no limit (callers filter by rights).
  StoreResult<std::vector<DeserializedGrain>> grains_derived_from(const Hash& parent);

  // -- Run reads ------------------------------------------------------------
  StoreResult<std::vector<std::pair<std::int64_t, DeserializedGrain>>> run_grains(
      std::string_view ns, std::string_view run, std::int64_t after_seq, std::uint64_t limit);
  StoreResult<std::vector<DeserializedGrain>> run_trace(std::string_view ns, std::string_view run,
                                                        std::uint64_t limit);
  StoreResult<std::vector<DeserializedGrain>> run_yield(std::string_view ns, std::string_view run,
                                                        std::uint64_t limit);
  StoreResult<std::vector<std::string>> runs_touching(std::string_view ns, const Hash& hash,
                                                      std::uint64_t depth);
  StoreResult<std::vector<std::string>> runs_executing(std::string_view ns, const Hash& tool);
  StoreResult<std::vector<std::pair<std::string, Hash>>> step_actions(
      std::string_view ns, const Hash& workflow, const std::optional<std::string>& node,
      std::uint64_t limit);

  // -- Change feed ----------------------------------------------------------
  // Operations after `after`, ascending; empty `namespaces` means all.
  StoreResult<std::vector<OpRecord>> changes_since_inner(std::int64_t after,
                                                         const std::vector<std::string>& namespaces,
                                                         std::int64_t limit);

  // -- Structured recall ----------------------------------------------------
  StoreResult<std::vector<DeserializedGrain>> recall(std::string_view ns, std::string_view subject,
                                                     const std::optional<std::string>& relation,
                                                     std::uint64_t limit);
  StoreResult<std::vector<DeserializedGrain>> recall_raw(std::string_view ns,
                                                         std::string_view subject,
                                                         const std::optional<std::string>& relation,
                                                         std::uint64_t limit);
  StoreResult<std::vector<DeserializedGrain>> recall_at(std::string_view ns,
                                                        std::string_view subject,
                                                        const std::optional<std::string>& relation,
                                                        std::uint64_t limit, std::int64_t at,
                                                        Axis axis);
  // Appends one event to the telemetry buffer; nothing without telemetry.
  void record_recall_event(std::string_view ns, const std::optional<std::string>& subject,
                           const std::optional<std::string>& relation,
                           const std::optional<std::string>& query,
                           const std::vector<DeserializedGrain>& grains,
                           std::chrono::steady_clock::time_point start);
  // -- Embeddings and vector recall -----------------------------------------
  // Installs the embedder (replacing the one before); problems become open
  // warnings, never errors.
  void set_embedder(std::unique_ptr<EmbedBackend> backend);
  const EmbedBackend* embedder() const { return embedder_.get(); }
  const std::optional<std::pair<std::string, std::uint64_t>>& declared_embedding() const {
    return declared_embedding_;
  }
  // The write path's vectors for prepared grains that carry a text to embed.
  StoreResult<void> fill_embeddings(std::vector<GrainPrep>& preps);
  StoreResult<std::size_t> set_grain_embeddings(
      const std::vector<std::pair<Hash, std::vector<float>>>& items);
  StoreResult<void> set_grain_embedding(const Hash& hash, const std::vector<float>& vec);
  StoreResult<std::vector<std::pair<Hash, float>>> nearest_vector(
      std::string_view scope, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, const std::vector<float>& vec, std::uint64_t k);
  StoreResult<std::vector<std::pair<Hash, float>>> nearest_semantic(
      std::string_view scope, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, std::string_view text, std::uint64_t k);
  StoreResult<std::vector<std::pair<Hash, float>>> nearest_scoped(
      std::string_view scope, const std::optional<std::string>& subject,
      const std::optional<std::string>& relation, const std::string& vec_json, std::uint64_t k);
  StoreResult<VectorRecallReport> vector_recall_check(
      std::string_view scope, const std::vector<std::vector<float>>& queries, std::uint64_t k);

  // -- Reranking ------------------------------------------------------------
  // The previous occupant is destroyed first; an empty argument empties it.
  void set_reranker(std::unique_ptr<RerankBackend> reranker);
  const RerankBackend* reranker() const { return reranker_.get(); }
  // The reranked head of a fused list, at most k pairs with scores in 0..1;
  // none when no reranker is installed, it fails or it miscounts.
  StoreResult<std::optional<std::vector<std::pair<std::int64_t, float>>>> rerank_pool(
      std::string_view query, const std::vector<std::pair<std::int64_t, double>>& fused,
      std::uint64_t k);

  // -- Bundles --------------------------------------------------------------
  // Every operation after `since` with its blob, and the exported meta rows.
  StoreResult<BundleStats> bundle_since(std::int64_t since, const std::string& path);
  // Checks the whole file, then replays it record by record; records with
  // an hlc above `until` are skipped and only "hold:" rows merged.
  StoreResult<BundleImportReport> import_bundle_until(const std::string& path,
                                                      std::optional<std::int64_t> until);
  // A grain from a bundle, logged with the bundle's op and hlc.
  StoreResult<void> insert_blob(std::vector<std::uint8_t> blob, const Hash& hash, std::uint8_t op,
                                std::int64_t hlc);
  // Marks `parent` superseded by `replayed`, or adds `replayed` as a further
  // head when another grain superseded the parent; whether anything changed.
  StoreResult<bool> apply_supersede_flip(const Hash& replayed, const Hash& parent);
  // One oplog row for an operation that inserted nothing.
  StoreResult<void> log_op(std::uint8_t op, const Hash& hash, std::int64_t hlc);
  // A bundle's erase record, carried out under any hold; whether a hold
  // covered the grain's namespace. MEM-E001 when the grain is absent.
  StoreResult<bool> erase_replayed(const Hash& hash);
  // The trusted-author counts of a bundle; CRY-E002 for an attestation that
  // fails its check, CRY-E003 when the policy requires what is missing.
  StoreResult<void> gate_bundle_authors(const ParsedBundle& bundle, BundleImportReport& report);

  // -- Trigger state --------------------------------------------------------
  // The parsed state and the raw text as stored; none when never written.
  StoreResult<std::optional<std::pair<TriggerState, std::string>>> trigger_state(
      std::string_view id);
  // Compare-and-set against the raw text read; false is a lost race.
  StoreResult<bool> put_trigger_state(std::string_view id,
                                      const std::optional<std::string>& expected,
                                      const TriggerState& state);

  // -- Telemetry and the open's sidecars -------------------------------------
  // Called once by the open, after it finished: the telemetry sidecar when
  // its mode is not off.
  StoreResult<void> open_sidecars(const std::string& path,
                                  const std::optional<std::array<std::uint8_t, 32>>& page_key,
                                  TelemetryMode telemetry);
  Telemetry* telemetry() { return telemetry_.get(); }
  void set_run_id(std::optional<std::string> run_id) { run_id_ = std::move(run_id); }
  // (sample_count, overflow_count) after a flush; (0, 0) without telemetry.
  StoreResult<std::pair<std::int64_t, std::int64_t>> telemetry_budget_stats();

  // -- Attachments ----------------------------------------------------------
  StoreResult<std::string> put_blob(std::span<const std::uint8_t> bytes);
  StoreResult<std::vector<std::uint8_t>> get_blob(std::string_view uri);
  // The plaintext length, without opening or checking the body.
  StoreResult<std::uint64_t> blob_len(std::string_view uri);
  // The 64 hex digits of a "cas://sha256:" URI (a view of the argument).
  static StoreResult<std::string_view> cas_hex(std::string_view uri);

  // == End of the reads section ==============================================
  // -- Anonymisation: policy registry -------------------------------------
  // One policy per namespace in the meta rows "anon:<ns>"; every change
  // reloads the gate.
  StoreResult<void> set_anon_policy(std::string_view ns, std::string_view policy_json);
  StoreResult<void> clear_anon_policy(std::string_view ns);
  StoreResult<void> reload_anon_policies();
  StoreResult<std::vector<std::pair<std::string, AnonPolicy>>> anon_policies();
  std::vector<std::pair<std::string, std::string>> anon_declared() const;
  StoreResult<std::optional<std::string>> anon_active_mode(std::string_view ns) const;
  StoreResult<std::optional<std::string>> anon_placeholder(std::string_view ns) const;
  StoreResult<TokenMapping> anon_mapping_for(std::string_view ns) const;

  // -- Anonymisation: gate exits ------------------------------------------
  // Egress rewrites what a read returns, then flushes the vault; on any
  // error the caller returns the error, never the data.
  StoreResult<void> egress_one(const std::optional<std::string>& ns, DeserializedGrain& grain);
  StoreResult<void> egress_exit(const std::optional<std::string>& ns,
                                std::vector<DeserializedGrain>& grains);
  StoreResult<void> egress_strings_exit(const std::string& ns,
                                        const std::optional<std::string>& category,
                                        std::vector<std::string>& values);
  StoreResult<bool> ingress_active(std::string_view ns) const;
  StoreResult<std::optional<std::string>> ingress_transform_text(const std::string& ns,
                                                                 std::string_view text);
  StoreResult<std::optional<std::string>> ingress_transform_identity(const std::string& ns,
                                                                     std::string_view value);

  // -- Anonymisation: vault, identities, back-ends ------------------------
  StoreResult<void> flush_anon_vault();
  StoreResult<std::optional<std::string>> anon_reveal(std::string_view ns, std::string_view token);
  std::vector<std::string> anon_known_identities(const std::string& ns) const;
  StoreResult<IdentitySelection> select_identity(std::int64_t ns_id, std::string_view value,
                                                 bool text_mentions);
  StoreResult<std::uint64_t> scrub_anon_identities(std::string_view ns,
                                                   const std::vector<std::string>& values);
  void set_anonymizer(std::unique_ptr<DetectorBackend> backend);
  // -- Governance: corpus exports and subject reports --------------------
  StoreResult<Hash> record_corpus_export(std::string_view selector, std::string_view destination,
                                         const std::optional<std::string>& recipient,
                                         std::int64_t exported_at_ms,
                                         std::vector<std::string> fingerprints,
                                         std::vector<std::string> source_hashes);
  // Newest first; equal times by hash.
  StoreResult<std::vector<CorpusExportRegistry>> corpus_exports();
  StoreResult<std::vector<CorpusExportRegistry>> corpus_exports_touching_subject(
      std::string_view subject);
  StoreResult<SubjectReport> subject_report_with(std::string_view ns, std::string_view subject,
                                                 bool text_mentions);
  // Bundle files are not written yet: "not supported yet" after the checks.
  StoreResult<BundleStats> subject_bundle_with(std::string_view ns, std::string_view subject,
                                               bool text_mentions, std::string_view path);

  // -- Attestations ---------------------------------------------------------
  // The author key and trusted authors are host configuration: in memory
  // only, absent at every open.
  StoreResult<std::string> set_signing_key_hex(std::string_view seed_hex);
  StoreResult<std::size_t> set_trusted_authors(std::string_view json);
  const std::optional<attest::Signer>& signer() const { return signer_; }
  std::optional<attest::TrustedAuthors>& trusted_authors() { return trusted_authors_; }
  StoreResult<std::vector<Hash>> attest_written(const std::vector<AttestItem>& items);
  StoreResult<Hash> attest(const Hash& hash);
  // (attested, skipped)
  StoreResult<std::pair<std::uint64_t, std::uint64_t>> attest_all(
      const std::optional<std::string>& ns_prefix);
  StoreResult<std::vector<ombry::Result<attest::Attestation, OmbryError>>> all_attestations();
  StoreResult<AttestReport> verify_attestations();
  StoreResult<bool> has_local_valid_attestation(const Hash& hash);
  // The write paths' call after their commit: attests what they stored.
  StoreResult<void> attest_after_commit(const std::vector<GrainPrep>& stored);

  AnonGate& anon_gate() { return anon_gate_; }
  const AnonGate& anon_gate() const { return anon_gate_; }
  // Keys from the open's key material, then the policy reload.
  StoreResult<void> open_anon(const std::optional<OmbryOptions>& options);
  // The write path's note of a written subject, for namespaces with a
  // policy (or every namespace while the egress floor is on).
  void remember_written_identity(const std::string& ns, const std::string& subject);

  // -- Supersession reads (store core) --------------------------------------
  // Each given hash that has a successor, mapped to it.
  StoreResult<std::unordered_map<Hash, Hash>> supersession_map(const std::vector<Hash>& hashes);
  // The hash, then its predecessors newest first; STO-E006 past 64 links.
  StoreResult<std::vector<Hash>> supersession_chain(const Hash& hash);

  // -- Link indexes and derived writes (store core) -------------------------
  // Recomputes the run, provenance, corpus, subject-only, entity osp and
  // related_to rows from the stored grains; the number of entries written.
  StoreResult<std::uint64_t> rebuild_link_indexes();
  // Writes the grain unless its (namespace, subject, relation) already has
  // its object as latest value or its blob is stored: (hash, written).
  StoreResult<std::pair<Hash, bool>> add_dyn_if_novel(const AddableDyn& grain);
  StoreResult<std::vector<Hash>> attach_facts(std::string_view ns, const Hash& source,
                                              const std::vector<FactDraft>& drafts,
                                              const AttachFactsOptions& options);
  StoreResult<Hash> capture(std::string_view ns, std::string_view text,
                            const CaptureOptions& options);
  // The oplog row of a supersession replayed from a bundle.
  StoreResult<void> log_op(const Hash& hash, std::int64_t hlc);
  StoreResult<StoreStats> stats();
  // Every (namespace, subject, relation) with more than one head.
  StoreResult<std::vector<ForkGroup>> open_forks();

  // -- Keys -----------------------------------------------------------------
  // The page key of `path` from a passphrase: reads the ".kdf" sidecar, or
  // creates it with a fresh salt when neither it nor data exists yet.
  static StoreResult<SecretKey> derive_key_for(std::string_view path, std::string_view passphrase);
  // The attachment key, derived from the page key; absent without one.
  const std::optional<SecretKey>& blob_key() const { return blob_key_; }

  // -- Governance: audit chain, holds, erasure, verification --------------
  // Appends one Tier-2 record to the chain (head claimed by compare-and-set).
  StoreResult<Hash> append_audit(const ombry_core::types::Observation& record);
  StoreResult<std::vector<HoldRecord>> hold_records();
  // (namespace, because, placed_by), by namespace.
  StoreResult<std::vector<std::array<std::string, 3>>> holds();
  static StoreResult<std::optional<HoldRecord>> hold_for_ns_on(Db& db, std::string_view ns);
  // STO-E009 under a hold without an override; the hold with one.
  static StoreResult<std::optional<HoldRecord>> guard_hold(Db& db, std::string_view ns,
                                                           const std::optional<HoldOverride>& ovr);
  StoreResult<std::vector<RetentionFloor>> retention_floors();
  StoreResult<void> check_age_destruction_allowed(const std::optional<std::string>& ns,
                                                  std::int64_t cutoff);
  StoreResult<VerifyReport> verify();
  StoreResult<void> forget(const Hash& hash);
  StoreResult<std::optional<HoldRecord>> forget_maybe_overriding(
      const Hash& hash, const std::optional<HoldOverride>& ovr);
  StoreResult<void> forget_guarded_inner(const Hash& hash, const std::optional<std::string>& ns,
                                         const std::optional<HoldOverride>& ovr);
  static StoreResult<std::uint64_t> scrub_term_if_unreferenced(Db& db, std::int64_t term_id);
  StoreResult<ErasureReport> erase_where(const EraseSelector& selector,
                                         const std::optional<std::string>& subject);
  StoreResult<std::pair<ErasureReport, std::optional<HoldRecord>>> forget_subject_inner(
      std::string_view ns, std::string_view subject, bool text_mentions,
      const std::optional<HoldOverride>& ovr);
  StoreResult<ErasureReport> forget_older_than_capped(const std::optional<std::string>& ns,
                                                      std::int64_t cutoff,
                                                      std::optional<std::uint8_t> kind,
                                                      std::optional<std::uint64_t> cap);
  StoreResult<std::vector<std::string>> subjects_with_relation(const std::string& ns,
                                                               std::string_view relation);
  // -- Grants ---------------------------------------------------------------
  // The principal's current grant facts in "agent:authz" (relation
  // "mg:permits"), newest first, at most `limit`.
  StoreResult<std::vector<DeserializedGrain>> authz_grant_facts(std::string_view principal,
                                                                std::uint64_t limit);
  // The principal's grants read from its current grant facts; more than 256
  // facts are refused rather than resolved to a silent subset.
  StoreResult<std::vector<ombry_core::authz::Grant>> authz_grants(std::string_view principal);
  // Changes with every write into "agent:authz"; 0 before the first one.
  StoreResult<std::int64_t> authz_epoch();

  // -- Merging forks (store/merge.cpp) ----------------------------------------
  // Writes `fact` as the one successor of every current head of its
  // (namespace, subject, relation), newest head as its derived_from and all
  // of them, newest first, as its context's "merge_parents"; heads closed
  // meanwhile are skipped. VAL-E001 below two heads, STO-E004 read-only.
  StoreResult<Hash> merge_heads(ombry_core::types::Fact fact);

 private:
  Ombry() = default;
  static StoreResult<Ombry> finish_open(std::unique_ptr<Db> db, std::optional<OmbryOptions> options,
                                        std::optional<std::string> blobs_dir,
                                        std::vector<std::string> warnings,
                                        std::unique_ptr<OpenFileGuard> guard);
  StoreResult<void> refuse_read_only(std::string_view action) const;
  StoreResult<std::vector<std::int64_t>> subject_leg(const std::vector<std::int64_t>& ns_ids,
                                                     const std::string& subject,
                                                     const std::optional<std::string>& relation,
                                                     std::uint64_t pool, bool include_superseded);

  // == Recall's own steps (reads section) ====================================
  // The vector leg: failures leave it empty.
  std::vector<std::int64_t> vector_leg(const std::vector<std::int64_t>& ns_ids,
                                       const std::string& query, std::uint64_t pool,
                                       bool include_superseded);
  // Maximal marginal relevance over the fused head.
  StoreResult<std::vector<std::pair<std::int64_t, float>>> diversify(
      const std::string& query, const std::vector<std::pair<std::int64_t, double>>& ranked,
      double top, std::uint64_t k, float diversity);

  // Member order is release order in reverse: the Db closes before the
  // guard gives the path back.
  std::unique_ptr<OpenFileGuard> open_file_guard_;
  std::unique_ptr<Db> db_;
  bool read_only_ = false;
  bool index_text_ = true;
  std::set<std::string> entity_relations_;
  std::unordered_map<std::string, std::int64_t> term_ids_;
  // The reverse of term_ids_, kept in step with it, for term_str.
  std::unordered_map<std::int64_t, std::string> term_strs_;
  std::unordered_map<std::string, std::int64_t> vocab_ids_;
  std::int64_t next_term_id_ = 1;
  std::int64_t next_seq_ = 1;
  std::int64_t next_op_seq_ = 1;
  std::int64_t last_hlc_ = 0;
  std::int64_t text_doc_count_ = 0;
  std::int64_t text_len_total_ = 0;
  TextMemo text_memo_;
  bool text_lengths_refused_ = false;
  bool text_rebuild_pending_ = false;
  bool reader_stamp_pending_ = false;
  bool attest_writing_ = false;
  // Cache entries whose rows the open transaction created: a rollback
  // takes them out again, so the caches never name a row that is gone.
  struct CacheJournal {
    std::vector<std::string> terms;
    std::vector<std::string> vocab;
  };
  CacheJournal* journal_ = nullptr;
  void undo_journal(const CacheJournal& j);
  // Every change of the term cache goes through these two, which keep the
  // reverse map in step.
  void cache_term(std::string term, std::int64_t id);
  void uncache_term(const std::string& term);
  // What the open's seeding saw, for its one-time rebuild checks.
  bool seeded_has_text_ = false;
  std::int64_t seeded_grain_count_ = 0;
  std::optional<std::pair<std::string, std::uint64_t>> declared_embedding_;
  std::optional<std::string> blobs_dir_;
  std::vector<std::string> open_warnings_;
  // Anonymisation state: policies, sessions, vault entries, keys.
  AnonGate anon_gate_;
  // Keys derived at open.
  std::optional<SecretKey> blob_key_;

  // == State of the reads, recall and telemetry ==============================
  std::unique_ptr<EmbedBackend> embedder_;
  std::unique_ptr<RerankBackend> reranker_;
  // Attestation state of the handle.
  std::optional<attest::Signer> signer_;
  std::optional<attest::TrustedAuthors> trusted_authors_;
  std::unique_ptr<Telemetry> telemetry_;
  std::optional<std::string> run_id_;
};

}  // namespace ombry_store
