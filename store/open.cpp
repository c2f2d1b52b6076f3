// Opening a memory: the file road (claim, back-end, schema, sidecars) and
// finish_open (declarations, stamps, counters, one-time rebuilds).
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/json.h"
#include "core/unicode.h"
#include "store/ombry.h"
#include "store/schema.h"
#include "store/version.h"

namespace ombry_store {

namespace {

constexpr std::string_view kBuildVersion = "1.12.1";

// The process-wide set of open memory files: a path is in it exactly while
// some handle (or an open under way) holds it.
std::mutex& open_files_lock() {
  static std::mutex m;
  return m;
}
std::unordered_set<std::string>& open_files() {
  static std::unordered_set<std::string> s;
  return s;
}

std::string bool_text(bool v) { return v ? "true" : "false"; }
std::string on_off(bool v) { return v ? "on" : "off"; }

// The relation set as its stamp: ascending by bytes, compact JSON array.
std::string relations_stamp(const std::set<std::string>& set) {
  ombry_core::Json a = ombry_core::Json::array();
  for (const std::string& r : set) a.push_back(r);
  return ombry_core::json_text(a);
}

std::optional<std::set<std::string>> parse_relations_stamp(const std::string& text) {
  ombry_core::Json j = ombry_core::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.insert(e.get<std::string>());
  }
  return out;
}

// An unsigned decimal 64-bit integer with an optional leading "+".
std::optional<std::uint64_t> parse_dim(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first column of the first row when it is an integer, else 0.
StoreResult<std::int64_t> scalar(Db& db, std::string_view sql) {
  Rows rows = TRY(db.query(sql, {}));
  if (rows.empty()) return std::int64_t{0};
  return rows[0].integer(0).value_or(0);
}

OmbryError missing_file(std::string_view path) {
  return OmbryError(ErrorKind::MissingMemoryFile,
                    "memory file " + ombry_core::unicode::quoted(path) +
                        " does not exist — a read-only open never creates one. Open it read-write "
                        "once (drop --read-only / read_only: true) to create the memory, then "
                        "retry read-only");
}

constexpr std::string_view kEncryptionWarning =
    "encryption-at-rest ON (AES-256-GCM): the memory database and the .blobs CAS sidecar are both "
    "encrypted (blobs under an HKDF-derived key). Attachments written by a build before blob "
    "encryption landed stay plaintext until migrated — run `ombry blobs encrypt` on such a file";

constexpr std::string_view kPgEncryptionKey =
    "encryption_key is a file-backend capability (page cipher); on the postgres backend use "
    "TDE/pgcrypto at the deployment layer. If you wanted it for ANONYMIZATION — deterministic "
    "value-derived pseudonyms and the mapping vault — use OmbryOptions::anon_key instead: a "
    "host-supplied 32-byte key (from your KMS) that works on every backend and is independent of "
    "encryption at rest";

constexpr std::string_view kPgPassphrase =
    "passphrase applies to file-backed memories (page cipher + .kdf sidecar); on the postgres "
    "backend use TDE/pgcrypto at the deployment layer";

bool is_server_url(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

// The attachment key: HKDF of the page key; none without one. (The
// anonymisation keys are the gate's, derived in open_anon.)
StoreResult<std::optional<SecretKey>> derive_blob_key(const std::optional<OmbryOptions>& options) {
  if (!options || !options->encryption_key) return std::optional<SecretKey>();
  return std::optional<SecretKey>(TRY(hkdf_sha256(*options->encryption_key, "ombry.blobs.v1")));
}

constexpr std::string_view kTelemetryWarning =
    "telemetry disabled: this open asked for a telemetry sidecar, but a read-only handle attaches "
    "none (its flush is itself a write) — the request was downgraded to off rather than refused";

}  // namespace

OpenFileGuard::~OpenFileGuard() {
  std::lock_guard<std::mutex> lock(open_files_lock());
  open_files().erase(path_);
}

std::string registry_key(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::string joined;
  if (path.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::string(path);
    joined = cwd.string() + "/";
  }
  joined += path;
  std::string out;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string_view part(joined.data() + pos, next - pos);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    pos = next + 1;
  }
  return out.empty() ? std::string("/") : out;
}

StoreResult<void> Ombry::read_only_requires_existing(std::string_view path, bool read_only) {
  if (!read_only) return {};
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return ombry::err(missing_file(path));
  return {};
}

StoreResult<Ombry> Ombry::open_internal(std::string_view path, std::optional<OmbryOptions> options,
                                        TelemetryMode telemetry) {
  bool telemetry_downgraded = false;
  if (options && options->read_only) {
    TRY(read_only_requires_existing(path, true));
    telemetry_downgraded = telemetry != TelemetryMode::Off;
    telemetry = TelemetryMode::Off;
  }
  std::optional<PageKey> key;
  if (options && options->encryption_key) key = options->encryption_key;
  // The local copy of the page key is overwritten on every way out.
  struct WipeKey {
    std::optional<PageKey>& k;
    ~WipeKey() {
      if (k) wipe(*k);
    }
  } wipe_key{key};

  const std::string reg = registry_key(path);
  {
    std::lock_guard<std::mutex> lock(open_files_lock());
    if (!open_files().insert(reg).second) {
      return ombry::err(OmbryError(
          ErrorKind::Busy,
          reg + " is already open in this process. One memory is one writer: share the handle "
                "(it is safe across threads) instead of opening a second one — a second handle "
                "keeps its own sequence and dictionary allocators, and their first collision "
                "fails the OTHER handle's write"));
    }
  }
  auto guard = std::make_unique<OpenFileGuard>(reg);

  // A read-only open never writes: the engine opens the file for reading
  // only, and no DDL or migration runs on it.
  const bool writable = !(options && options->read_only);
  std::unique_ptr<Db> db = TRY(ZaredAv::open(std::string(path), key, !writable));
  if (writable) {
    // WAL with NORMAL durability: a commit appends to the log without
    // waiting for the disk; a power loss may lose the last commits but
    // never damages the file.
    TRY(db->execute("PRAGMA synchronous=NORMAL", {}));
    // One transaction for the whole schema: a new file costs one commit
    // instead of thirty. The migrations' expected failures (the column
    // exists) leave the transaction open.
    TRY(db->begin());
    // The migration adds oplog.ns to older files, so it runs before the one
    // statement that indexes that column.
    for (std::size_t i = 0; i < schema::kDdl.size(); ++i) {
      if (i == schema::kOplogNsIndex) {
        for (std::string_view m : schema::kMigrations) (void)db->execute(m, {});
      }
      if (auto r = db->execute(schema::kDdl[i], {}); !r.ok()) {
        (void)db->rollback();
        return ombry::err(r.error());
      }
    }
    TRY(db->commit());
  }

  std::vector<std::string> warnings;
  if (telemetry_downgraded) warnings.emplace_back(kTelemetryWarning);
  if (key) warnings.emplace_back(kEncryptionWarning);

  std::string blobs = std::string(path) + ".blobs";
  std::error_code ec;
  std::filesystem::create_directories(blobs, ec);
  if (ec) return ombry::err(db_err_text(ec.message()));

  Ombry h = TRY(finish_open(std::move(db), std::move(options), std::move(blobs),
                            std::move(warnings), std::move(guard)));
  TRY(h.open_sidecars(std::string(path), key, telemetry));
  return h;
}

StoreResult<Ombry> Ombry::open_with_passphrase_telemetry(std::string_view path,
                                                         std::string_view passphrase,
                                                         TelemetryMode telemetry) {
  if (is_server_url(path)) return ombry::err(OmbryError::validation(std::string(kPgPassphrase)));
  SecretKey key = TRY(derive_key_for(path, passphrase));
  OmbryOptions options;
  options.encryption_key = key.bytes();
  options.telemetry = telemetry;
  return open_internal(path, std::move(options), telemetry);
}

StoreResult<Ombry> Ombry::open_mount(std::string_view path_or_url) {
  if (is_server_url(path_or_url)) {
    return ombry::err(not_supported("mounting a postgres memory"));
  }
  OmbryOptions o;
  o.read_only = true;
  auto r = open_internal(path_or_url, std::move(o), TelemetryMode::Off);
  if (!r.ok() && r.error().kind() == ErrorKind::ReadOnly) {
    return ombry::err(OmbryError(
        ErrorKind::ReadOnly,
        r.error().text() +
            " — a mount is opened read-only, and a read-only open cannot re-stamp a declaration. "
            "Open this memory read-write once with the settings it should declare, then mount "
            "it"));
  }
  return r;
}

StoreResult<Ombry> Ombry::open_postgres_internal(std::string_view, std::string_view,
                                                 std::optional<OmbryOptions> options,
                                                 TelemetryMode) {
  if (options && options->encryption_key) {
    wipe(*options->encryption_key);
    return ombry::err(OmbryError::validation(std::string(kPgEncryptionKey)));
  }
  return ombry::err(not_supported("the postgres backend"));
}

StoreResult<Ombry> Ombry::finish_open(std::unique_ptr<Db> db, std::optional<OmbryOptions> options,
                                      std::optional<std::string> blobs_dir,
                                      std::vector<std::string> warnings,
                                      std::unique_ptr<OpenFileGuard> guard) {
  // 1. Keys. The options' copies of the input keys are overwritten on
  // every way out of the open.
  struct WipeOptions {
    std::optional<OmbryOptions>& o;
    ~WipeOptions() {
      if (o && o->encryption_key) wipe(*o->encryption_key);
      if (o && o->anon_key) wipe(*o->anon_key);
    }
  } wipe_options{options};
  std::optional<SecretKey> blob_key = TRY(derive_blob_key(options));

  // 2. Declarations.
  std::map<std::string, std::string> meta;
  {
    Rows rows = TRY(db->query("SELECT k, v FROM meta", {}));
    for (const Row& r : rows) {
      const std::string* k = r.text_ref(0);
      const std::string* v = r.text_ref(1);
      if (k && v) meta.insert_or_assign(*k, *v);
    }
  }
  auto declared = [&](std::string_view key) -> const std::string* {
    auto it = meta.find(std::string(key));
    return it == meta.end() ? nullptr : &it->second;
  };
  std::optional<bool> decl_text;
  if (const std::string* v = declared("text_index")) decl_text = *v == "1";
  std::optional<std::set<std::string>> decl_rel;
  if (const std::string* v = declared("entity_relations")) decl_rel = parse_relations_stamp(*v);
  std::optional<std::pair<std::string, std::uint64_t>> decl_embedding;
  if (const std::string* m = declared("embedding_model")) {
    if (const std::string* d = declared("embedding_dim")) {
      if (auto dim = parse_dim(*d)) decl_embedding.emplace(*m, *dim);
    }
  }
  const std::string* min_reader = declared("min_reader_version");
  const std::string* link_mark = declared("link_index");
  const std::string* ns_mark = declared("ns_registry");

  // 3. Effective settings.
  bool read_only = false;
  bool index_text = true;
  std::set<std::string> relations;
  if (!options) {
    index_text = decl_text.value_or(true);
    relations = decl_rel ? *decl_rel : default_entity_relations();
  } else if (options->read_only) {
    read_only = true;
    if (decl_text && *decl_text != options->index_text) {
      return ombry::err(OmbryError(
          ErrorKind::ReadOnly,
          "requested index_text=" + bool_text(options->index_text) +
              " differs from the file's declared index_text=" + bool_text(*decl_text) +
              " — a read-only open cannot re-stamp it. Open read-write once to change the "
              "declaration, or drop the explicit index_text setting"));
    }
    if (decl_rel && *decl_rel != options->entity_relations) {
      return ombry::err(
          OmbryError(ErrorKind::ReadOnly,
                     "requested entity_relations differ from the file's declared set — a "
                     "read-only open cannot re-stamp it"));
    }
    index_text = options->index_text;
    relations = options->entity_relations;
  } else {
    index_text = options->index_text;
    relations = options->entity_relations;
    if (decl_text && *decl_text != index_text) {
      warnings.push_back("file declared text_index=" + on_off(*decl_text) +
                         "; explicit open changed it to " + on_off(index_text) +
                         " (re-stamped) — grains written under the old setting keep their old "
                         "indexing");
    }
    if (decl_rel && *decl_rel != relations) {
      warnings.emplace_back(
          "file-declared entity_relations differ from explicit options (re-stamped) — OSP rows "
          "indexed under the old set are unchanged; run `ombry reindex` to index existing grains "
          "under the new set");
    }
  }

  // 4. Stamps.
  if (!read_only) {
    const std::string text_stamp = index_text ? "1" : "0";
    const std::string* t = declared("text_index");
    if (!t || *t != text_stamp) {
      Params p;
      p.push_back(Value::text(text_stamp));
      TRY(db->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('text_index', ?1)", std::move(p)));
    }
    const std::string rel_stamp = relations_stamp(relations);
    const std::string* r = declared("entity_relations");
    if (!r || *r != rel_stamp) {
      Params p;
      p.push_back(Value::text(rel_stamp));
      TRY(db->execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('entity_relations', ?1)",
                      std::move(p)));
    }
    if (db->drops_legacy_fts_at_open()) (void)db->execute("DROP INDEX idx_fts", {});
  }

  // 5-6. Counters and caches, then the handle.
  Ombry h;
  if (db->seeds_state_at_open()) {
    Rows rows = TRY(db->query("SELECT id, term FROM terms", {}));
    h.term_ids_.reserve(rows.size());
    h.term_strs_.reserve(rows.size());
    for (const Row& r : rows) {
      const std::string* term = r.text_ref(1);
      if (!term) continue;
      const std::int64_t id = r.integer(0).value_or(0);
      h.term_ids_.insert_or_assign(*term, id);
      h.term_strs_.insert_or_assign(id, *term);
      if (id >= h.next_term_id_) h.next_term_id_ = id + 1;
    }
    {
      Rows s = TRY(db->query("SELECT COALESCE(MAX(seq),0) FROM grains", {}));
      auto v = s.empty() ? std::nullopt : s[0].integer(0);
      h.next_seq_ = v ? *v + 1 : 1;
    }
    h.next_op_seq_ = TRY(scalar(*db, "SELECT COALESCE(MAX(op_seq),0) FROM oplog")) + 1;
    h.last_hlc_ = TRY(scalar(*db, "SELECT COALESCE(MAX(hlc),0) FROM oplog"));
    h.text_doc_count_ = TRY(scalar(*db, "SELECT COUNT(*) FROM fts_doc"));
    h.text_len_total_ = TRY(scalar(*db, "SELECT COALESCE(SUM(len),0) FROM fts_doc"));
    h.seeded_has_text_ =
        TRY(scalar(*db, "SELECT COUNT(*) FROM grains WHERE text IS NOT NULL")) >= 1;
    h.seeded_grain_count_ = TRY(scalar(*db, "SELECT COUNT(*) FROM grains"));
  }
  const bool seeded = db->seeds_state_at_open();
  h.db_ = std::move(db);
  h.read_only_ = read_only;
  h.index_text_ = index_text;
  h.entity_relations_ = std::move(relations);
  h.declared_embedding_ = std::move(decl_embedding);
  h.reader_stamp_pending_ = min_reader == nullptr;
  h.blobs_dir_ = std::move(blobs_dir);
  h.open_warnings_ = std::move(warnings);
  h.open_file_guard_ = std::move(guard);
  h.blob_key_ = std::move(blob_key);

  // 8. Reader version.
  if (min_reader && version_lt(kBuildVersion, *min_reader)) {
    h.open_warnings_.push_back(
        "this memory declares min_reader_version " + *min_reader + " but this build is " +
        std::string(kBuildVersion) +
        " — it contains grain types this version cannot decode, and reads that touch them will "
        "fail. Upgrade ombry to " +
        *min_reader + " or later");
  }

  // 9. Text index.
  if (h.index_text_) {
    bool needed = false;
    if (seeded) {
      needed = h.text_doc_count_ == 0 && h.seeded_has_text_;
    } else {
      Rows a = TRY(h.db_->query("SELECT seq FROM fts_doc LIMIT 1", {}));
      if (a.empty()) {
        Rows b = TRY(h.db_->query("SELECT seq FROM grains WHERE text IS NOT NULL LIMIT 1", {}));
        needed = !b.empty();
      }
    }
    if (needed && h.read_only_) {
      h.open_warnings_.emplace_back(
          "text index needs a one-time rebuild (this file predates the current BM25 leg) but this "
          "is a read-only open, which never writes — free-text recall will answer empty until an "
          "operator opens the memory read-write once");
    } else if (needed) {
      TRY(h.rebuild_text_index());
      h.open_warnings_.push_back(
          "text index rebuilt on open (" + std::to_string(h.text_doc_count_) +
          " grains): this file was written when the BM25 leg used Qorda's experimental FTS "
          "index, which is no longer used. One-time; later opens skip it");
    }
  }

  auto grain_total = [&]() -> StoreResult<std::int64_t> {
    if (seeded) return h.seeded_grain_count_;
    return scalar(*h.db_, "SELECT COUNT(*) FROM grains");
  };

  // 10. Link indexes.
  if (!link_mark || *link_mark != "3") {
    const std::int64_t n = TRY(grain_total());
    if (!h.read_only_) {
      if (n == 0) {
        TRY(h.meta_put("link_index", "3"));
      } else {
        const std::uint64_t rows = TRY(h.rebuild_link_indexes());
        h.open_warnings_.push_back(
            "link indexes rebuilt on open (" + std::to_string(rows) + " rows across " +
            std::to_string(n) +
            " grains): this file was written before reverse provenance, run correlation and "
            "related_to cross-links were indexed. One-time; later opens skip it");
      }
    } else if (n > 0) {
      h.open_warnings_.emplace_back(
          "link indexes (provenance/run correlation/related_to) need a one-time rebuild but this "
          "is a read-only open, which never writes — those reads will answer empty until an "
          "operator opens the memory read-write once, or runs `ombry reindex`");
    }
  }

  // 11. Namespace registry.
  if (!ns_mark || *ns_mark != "1") {
    const std::int64_t n = TRY(grain_total());
    if (!h.read_only_) {
      TRY(h.rebuild_ns_registry());
      if (n >= 1) {
        h.open_warnings_.push_back(
            "namespace registry rebuilt on open (" + std::to_string(n) +
            " grains): this file was written before namespaces were registered for prefix "
            "scoping. One-time; later opens skip it");
      }
    } else if (n > 0) {
      h.open_warnings_.emplace_back(
          "namespace registry needs a one-time rebuild but this is a read-only open, which never "
          "writes — prefix-scoped recall (\"org.*\") will answer empty until an operator opens "
          "the memory read-write once, or runs `ombry reindex`");
    }
  }

  // 12. Anonymisation: keys from the handle's key material, then policies.
  TRY(h.open_anon(options));
  return h;
}

}  // namespace ombry_store
