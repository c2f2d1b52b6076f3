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
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/format/deserialize.h"
#include "core/ns.h"
#include "core/types/grain.h"
#include "store/db.h"
#include "store/kdf.h"
#include "store/text.h"
#include "store/zared_av.h"

namespace ombry_store {

using ombry_core::types::AddableDyn;

enum class TelemetryMode : std::uint8_t { Off, Aggregate, Full };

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
// Takes `count` off the namespace's registry row; a row that reaches zero
// or less is removed (erasure).
StoreResult<void> drop_ns_registry(Db& db, std::int64_t ns, std::int64_t count);

struct HeadEntry {
  Hash hash;
  std::int64_t created_at = 0;
  bool operator==(const HeadEntry&) const = default;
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
  // The anonymisation keys of this open: token and vault keys derived from
  // anon_key (else the page key), absent without either; the session key
  // derived likewise, else fresh random bytes per open.
  struct AnonKeys {
    std::optional<SecretKey> token;
    std::optional<SecretKey> vault;
    SecretKey session;
    bool from_stored_key = false;
  };
  // The attachment key, derived from the page key; absent without one.
  const std::optional<SecretKey>& blob_key() const { return blob_key_; }
  const AnonKeys& anon_keys() const { return anon_keys_; }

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
  // Keys derived at open.
  std::optional<SecretKey> blob_key_;
  AnonKeys anon_keys_;
};

}  // namespace ombry_store
