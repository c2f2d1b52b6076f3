// Recall telemetry: the bounded event buffer, the sidecar and its batch
// flush, the rollups, scrubbing, and the open's wiring of the sidecars.
#include "store/telemetry.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/ascii.h"
#include "core/unicode.h"
#include "store/clock.h"
#include "store/ombry.h"
#include "store/text.h"
#include "store/zared_av.h"

namespace ombry_store {

namespace {

// The statements span lines; no comma is missing between them.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
constexpr std::string_view kDdl[] = {
    "CREATE TABLE IF NOT EXISTS telem_meta(k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS telem_recall_log(\n"
    "        id INTEGER PRIMARY KEY,\n"
    "        ts_ms INTEGER, run_id TEXT, ns TEXT, subject TEXT, query TEXT,\n"
    "        n_results INTEGER, latency_us INTEGER, top_hashes TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_telem_recall_ts ON telem_recall_log(ts_ms)",
    "CREATE TABLE IF NOT EXISTS telem_grain_access(\n"
    "        hash TEXT PRIMARY KEY, ns TEXT,\n"
    "        recall_count INTEGER, first_ms INTEGER, last_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS telem_query_stat(\n"
    "        qkey TEXT PRIMARY KEY, ns TEXT, sample TEXT,\n"
    "        run_count INTEGER, last_ms INTEGER, empty_count INTEGER, sum_results INTEGER)",
    "CREATE TABLE IF NOT EXISTS telem_budget_stat(\n"
    "        id INTEGER PRIMARY KEY, sample_count INTEGER, overflow_count INTEGER)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

std::string text_or_empty(const Row& r, std::size_t i) {
  const std::string* t = r.text_ref(i);
  return t ? *t : std::string();
}

}  // namespace

std::optional<TelemetryMode> parse_telemetry_mode(std::string_view text) {
  const std::string t = ombry::ascii::lower(ombry_core::unicode::trim(text));
  if (t.empty() || t == "off" || t == "none") return TelemetryMode::Off;
  if (t == "on" || t == "agg" || t == "aggregate") return TelemetryMode::Aggregate;
  if (t == "full") return TelemetryMode::Full;
  if (t == "hashed" || t == "aggregate-hashed" || t == "aggregate_hashed")
    return TelemetryMode::AggregateHashed;
  return std::nullopt;
}

StoreResult<std::unique_ptr<Telemetry>> Telemetry::open(
    const std::string& memory_path, const std::optional<std::array<std::uint8_t, 32>>& page_key,
    TelemetryMode mode) {
  std::unique_ptr<Db> db = TRY(ZaredAv::open(memory_path + ".telemetry.db", page_key, false));
  for (std::string_view ddl : kDdl) TRY(db->execute(ddl, {}));
  for (const char* legacy : {"meta", "recall_log", "grain_access", "query_stat", "budget_stat"})
    (void)db->execute(std::string("DROP TABLE IF EXISTS ") + legacy, {});
  return finish_migrated(std::move(db), mode, false);
}

StoreResult<std::unique_ptr<Telemetry>> Telemetry::finish_migrated(std::unique_ptr<Db> db,
                                                                   TelemetryMode mode, bool skip) {
  if (!skip) {
    (void)db->execute("ALTER TABLE telem_recall_log ADD COLUMN run_id TEXT", {});
    Params p;
    p.push_back(Value::text("2"));
    TRY(db->execute("INSERT OR REPLACE INTO telem_meta(k, v) VALUES ('schema_version', ?1)",
                    std::move(p)));
  }
  return std::unique_ptr<Telemetry>(new Telemetry(std::move(db), mode));
}

Telemetry::~Telemetry() { (void)flush(); }

void Telemetry::set_qkey_key(const std::array<std::uint8_t, 32>& page_key) {
  std::string material = "ombry-telemetry-qkey/v1";
  material.append(reinterpret_cast<const char*>(page_key.data()), page_key.size());
  std::array<std::uint8_t, 32> k{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), k.data());
  qkey_key_ = k;
}

void Telemetry::record(RecallEvent event) {
  buffer_.push_back(std::move(event));
  while (buffer_.size() > kBufferCap) buffer_.pop_front();
}

std::string Telemetry::query_key(const RecallEvent& e) const {
  std::string src = e.ns;
  src += '\x01';
  src += e.subject.value_or("");
  src += '\x01';
  src += e.relation.value_or("");
  src += '\x01';
  if (e.query) src += ombry_core::unicode::to_lower(ombry_core::unicode::trim(*e.query));
  if (mode_ != TelemetryMode::AggregateHashed) return src;
  unsigned char out[32];
  if (qkey_key_) {
    unsigned int len = 0;
    HMAC(EVP_sha256(), qkey_key_->data(), static_cast<int>(qkey_key_->size()),
         reinterpret_cast<const unsigned char*>(src.data()), src.size(), out, &len);
  } else {
    SHA256(reinterpret_cast<const unsigned char*>(src.data()), src.size(), out);
  }
  return hex(out, 32);
}

StoreResult<void> Telemetry::write_batch(const std::vector<RecallEvent>& events,
                                         bool retention_due) {
  const bool full = mode_ == TelemetryMode::Full;
  const bool readable = mode_ == TelemetryMode::Aggregate || full;
  // Up to three statements per event and hash of a full buffer: the
  // literal texts stay prepared.
  for (const RecallEvent& e : events) {
    for (const Hash& h : e.top_hashes) {
      Params p;
      p.push_back(Value::text(h.to_hex()));
      p.push_back(Value::text(e.ns));
      p.push_back(Value::integer(e.ts_ms));
      TRY(db_->execute_hot(
          "INSERT OR REPLACE INTO telem_grain_access(hash, ns, recall_count, first_ms, last_ms)\n"
          "                         VALUES (?1, ?2,\n"
          "                           COALESCE((SELECT recall_count FROM telem_grain_access WHERE "
          "hash=?1),0)+1,\n"
          "                           COALESCE((SELECT first_ms FROM telem_grain_access WHERE "
          "hash=?1),?3),\n"
          "                           ?3)",
          std::move(p)));
    }
    if (e.query && !ombry_core::unicode::trim(*e.query).empty()) {
      Params p;
      p.push_back(Value::text(query_key(e)));
      p.push_back(Value::text(e.ns));
      p.push_back(Value::text(readable ? *e.query : std::string()));
      p.push_back(Value::integer(e.ts_ms));
      p.push_back(Value::integer(e.n_results == 0 ? 1 : 0));
      p.push_back(Value::integer(static_cast<std::int64_t>(e.n_results)));
      TRY(db_->execute_hot(
          "INSERT OR REPLACE INTO telem_query_stat(qkey, ns, sample, run_count, last_ms, "
          "empty_count, sum_results)\n"
          "                         VALUES (?1, ?2, ?3,\n"
          "                           COALESCE((SELECT run_count FROM telem_query_stat WHERE "
          "qkey=?1),0)+1,\n"
          "                           ?4,\n"
          "                           COALESCE((SELECT empty_count FROM telem_query_stat WHERE "
          "qkey=?1),0)+?5,\n"
          "                           COALESCE((SELECT sum_results FROM telem_query_stat WHERE "
          "qkey=?1),0)+?6)",
          std::move(p)));
    }
    if (full) {
      ombry_core::Json hashes = ombry_core::Json::array();
      for (const Hash& h : e.top_hashes) hashes.push_back(h.to_hex());
      Params p;
      p.push_back(Value::integer(e.ts_ms));
      p.push_back(Value::text(e.run_id.value_or("")));
      p.push_back(Value::text(e.ns));
      p.push_back(Value::text(e.subject.value_or("")));
      p.push_back(Value::text(e.query.value_or("")));
      p.push_back(Value::integer(static_cast<std::int64_t>(e.n_results)));
      p.push_back(Value::integer(static_cast<std::int64_t>(e.latency_us)));
      p.push_back(Value::text(ombry_core::json_text(hashes)));
      TRY(db_->execute_hot(
          "INSERT INTO telem_recall_log(ts_ms, run_id, ns, subject, query, n_results, latency_us, "
          "top_hashes)\n"
          "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          std::move(p)));
    }
  }
  if (full && retention_due) {
    const std::int64_t now = TRY(now_ms());
    Params p;
    p.push_back(Value::integer(now - 7776000000));
    TRY(db_->execute("DELETE FROM telem_recall_log WHERE ts_ms < ?1", std::move(p)));
    Params q;
    q.push_back(Value::integer(200000));
    TRY(
        db_->execute("DELETE FROM telem_recall_log WHERE id NOT IN\n"
                     "                     (SELECT id FROM telem_recall_log ORDER BY id DESC LIMIT "
                     "?1)",
                     std::move(q)));
  }
  return {};
}

StoreResult<void> Telemetry::flush() {
  if (buffer_.empty()) return {};
  std::vector<RecallEvent> events(std::make_move_iterator(buffer_.begin()),
                                  std::make_move_iterator(buffer_.end()));
  buffer_.clear();
  const bool due = retention_countdown_ <= 1;
  retention_countdown_ = retention_countdown_ == 0 ? 0 : retention_countdown_ - 1;
  if (due) retention_countdown_ = 32;
  if (db_->prefers_batched_reads()) return write_batch(events, due);
  return with_txn(*db_, [&](Db&) { return write_batch(events, due); });
}

StoreResult<std::vector<QueryStat>> Telemetry::query_stats(const std::optional<std::string>& ns) {
  std::string sql =
      "SELECT qkey, ns, sample, run_count, last_ms, empty_count, sum_results FROM "
      "telem_query_stat";
  Params p;
  if (ns) {
    sql += " WHERE ns=?1";
    p.push_back(Value::text(*ns));
  }
  std::vector<QueryStat> out;
  for (const Row& r : TRY(db_->query(sql, std::move(p)))) {
    out.push_back({text_or_empty(r, 0), text_or_empty(r, 1), text_or_empty(r, 2),
                   r.integer(3).value_or(0), r.integer(4).value_or(0), r.integer(5).value_or(0),
                   r.integer(6).value_or(0)});
  }
  return out;
}

StoreResult<std::vector<AccessStat>> Telemetry::access_stats(const std::optional<std::string>& ns) {
  std::string sql = "SELECT hash, ns, recall_count, last_ms FROM telem_grain_access";
  Params p;
  if (ns) {
    sql += " WHERE ns=?1";
    p.push_back(Value::text(*ns));
  }
  std::vector<AccessStat> out;
  for (const Row& r : TRY(db_->query(sql, std::move(p)))) {
    out.push_back({text_or_empty(r, 0), text_or_empty(r, 1), r.integer(2).value_or(0),
                   r.integer(3).value_or(0)});
  }
  return out;
}

StoreResult<std::pair<std::int64_t, std::int64_t>> Telemetry::budget_stats() {
  TRY(flush());
  Rows rows =
      TRY(db_->query("SELECT sample_count, overflow_count FROM telem_budget_stat WHERE id=1", {}));
  if (rows.empty()) return std::make_pair(std::int64_t{0}, std::int64_t{0});
  return std::make_pair(rows[0].integer(0).value_or(0), rows[0].integer(1).value_or(0));
}

StoreResult<void> Telemetry::scrub(const Hash& hash) {
  std::erase_if(buffer_, [&](const RecallEvent& e) {
    return std::find(e.top_hashes.begin(), e.top_hashes.end(), hash) != e.top_hashes.end();
  });
  const std::string h = hash.to_hex();
  Params p;
  p.push_back(Value::text(h));
  TRY(db_->execute("DELETE FROM telem_grain_access WHERE hash=?1", std::move(p)));
  Params q;
  q.push_back(Value::text("%" + h + "%"));
  TRY(db_->execute("DELETE FROM telem_recall_log WHERE top_hashes LIKE ?1", std::move(q)));
  return {};
}

StoreResult<void> Telemetry::scrub_subject(std::string_view subject) {
  std::erase_if(buffer_, [&](const RecallEvent& e) {
    return e.subject == subject || (e.query && e.query->find(subject) != std::string::npos);
  });
  const std::string pattern = "%" + like_escape(subject) + "%";
  Params p;
  p.push_back(Value::text(std::string(subject)));
  p.push_back(Value::text(pattern));
  TRY(db_->execute("DELETE FROM telem_recall_log WHERE subject = ?1 OR query LIKE ?2 ESCAPE '\\'",
                   std::move(p)));
  Params q;
  q.push_back(Value::text(pattern));
  TRY(db_->execute(
      "DELETE FROM telem_query_stat WHERE qkey LIKE ?1 ESCAPE '\\' OR sample LIKE ?1 ESCAPE '\\'",
      std::move(q)));
  return {};
}

StoreResult<void> Telemetry::scrub_namespace(std::string_view ns) {
  std::erase_if(buffer_, [&](const RecallEvent& e) { return e.ns == ns; });
  for (const char* table : {"telem_grain_access", "telem_query_stat", "telem_recall_log"}) {
    Params p;
    p.push_back(Value::text(std::string(ns)));
    TRY(db_->execute(std::string("DELETE FROM ") + table + " WHERE ns = ?1", std::move(p)));
  }
  return {};
}

void Ombry::record_recall_event(std::string_view ns, const std::optional<std::string>& subject,
                                const std::optional<std::string>& relation,
                                const std::optional<std::string>& query,
                                const std::vector<DeserializedGrain>& grains,
                                std::chrono::steady_clock::time_point start) {
  if (!telemetry_) return;
  RecallEvent e;
  e.ns = std::string(ns);
  e.subject = subject;
  e.relation = relation;
  e.query = query;
  if (run_id_ && !run_id_->empty()) e.run_id = run_id_;
  e.ts_ms = now_ms().value_or(0);
  e.n_results = grains.size();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  e.latency_us = elapsed.count() < 0
                     ? 0
                     : static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  e.top_hashes.reserve(grains.size());
  for (const auto& g : grains) e.top_hashes.push_back(g.hash());
  telemetry_->record(std::move(e));
}

StoreResult<std::pair<std::int64_t, std::int64_t>> Ombry::telemetry_budget_stats() {
  if (!telemetry_) return std::make_pair(std::int64_t{0}, std::int64_t{0});
  return telemetry_->budget_stats();
}

StoreResult<void> Ombry::open_sidecars(const std::string& path,
                                       const std::optional<std::array<std::uint8_t, 32>>& page_key,
                                       TelemetryMode telemetry) {
  // The attachment key was derived when the open finished.
  if (telemetry == TelemetryMode::Off) return {};
  telemetry_ = TRY(Telemetry::open(path, page_key, telemetry));
  if (page_key) telemetry_->set_qkey_key(*page_key);
  return {};
}

}  // namespace ombry_store
