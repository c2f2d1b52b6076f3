// Point reads: a grain by hash, stored bytes by hash or seq, the latest
// grain and the heads of an entity, the walk to a current head. Absent data
// answers none or empty; only get / get_stored fail with MEM-E001.
#include "store/ombry.h"

namespace ombry_store {

namespace {

Value hash_value(const Hash& h) {
  return Value::blob(std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end()));
}

// A hash column: a blob of at least 32 bytes, of which the first 32 count.
std::optional<Hash> hash_cell(const Row& r, std::size_t i) {
  const auto* b = r.blob_ref(i);
  if (!b || b->size() < Hash::kSize) return std::nullopt;
  std::array<std::uint8_t, Hash::kSize> bytes{};
  std::copy_n(b->begin(), Hash::kSize, bytes.begin());
  return Hash(bytes);
}

OmbryError short_hash(std::size_t n) {
  return OmbryError::format("hash requires 32 bytes, got " + std::to_string(n));
}

StoreResult<std::optional<std::vector<std::uint8_t>>> first_blob(Rows rows) {
  if (rows.empty()) return std::optional<std::vector<std::uint8_t>>();
  return rows[0].blob(0);
}

}  // namespace

StoreResult<DeserializedGrain> Ombry::get_stored(const Hash& hash) {
  Params p;
  p.push_back(hash_value(hash));
  Rows rows = TRY(db_->query_hot("SELECT blob FROM grains WHERE hash = ?1", std::move(p)));
  if (rows.empty()) return ombry::err(OmbryError(ErrorKind::NotFound, hash));
  const auto* blob = rows[0].blob_ref(0);
  if (!blob) return ombry::err(db_err_text("blob column not a blob"));
  return ombry_core::format::deserialize::deserialize_blob(*blob);
}

// A grain leaves through the anonymisation gate's egress exit.
StoreResult<DeserializedGrain> Ombry::get(const Hash& hash) {
  DeserializedGrain g = TRY(get_stored(hash));
  TRY(egress_one(std::nullopt, g));
  return g;
}

StoreResult<bool> Ombry::has_grain(Db& db, const Hash& hash) {
  Params p;
  p.push_back(hash_value(hash));
  Rows rows = TRY(db.query_hot("SELECT 1 FROM grains WHERE hash = ?1", std::move(p)));
  return !rows.empty();
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Ombry::blob_by_hash(Db& db,
                                                                          const Hash& hash) {
  Params p;
  p.push_back(hash_value(hash));
  return first_blob(TRY(db.query_hot("SELECT blob FROM grains WHERE hash = ?1", std::move(p))));
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Ombry::blob_by_seq(Db& db, std::int64_t seq) {
  Params p;
  p.push_back(Value::integer(seq));
  return first_blob(TRY(db.query_hot("SELECT blob FROM grains WHERE seq = ?1", std::move(p))));
}

StoreResult<std::optional<DeserializedGrain>> Ombry::latest(std::string_view ns,
                                                            std::string_view subject,
                                                            std::string_view relation) {
  TRY(ombry_core::ns::require_exact_ns("latest", ns));
  const auto n = TRY(term_lookup(ns));
  const auto s = TRY(term_lookup(subject));
  const auto r = TRY(term_lookup(relation));
  if (!n || !s || !r) return std::optional<DeserializedGrain>();
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*s));
  p.push_back(Value::integer(*r));
  Rows rows = TRY(
      db_->query_hot("SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3", std::move(p)));
  if (rows.empty()) return std::optional<DeserializedGrain>();
  const auto* b = rows[0].blob_ref(0);
  if (!b) return std::optional<DeserializedGrain>();
  if (b->size() < Hash::kSize) return ombry::err(short_hash(b->size()));
  return std::optional<DeserializedGrain>(TRY(get(*hash_cell(rows[0], 0))));
}

StoreResult<std::vector<HeadEntry>> Ombry::heads(std::string_view ns, std::string_view subject,
                                                 std::string_view relation) {
  TRY(ombry_core::ns::require_exact_ns("heads", ns));
  std::vector<HeadEntry> out;
  const auto n = TRY(term_lookup(ns));
  const auto s = TRY(term_lookup(subject));
  const auto r = TRY(term_lookup(relation));
  if (!n || !s || !r) return out;
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*s));
  p.push_back(Value::integer(*r));
  Rows rows =
      TRY(db_->query_hot("SELECT hash, created_at FROM heads WHERE ns=?1 AND s=?2 AND p=?3\n"
                         "             ORDER BY created_at DESC, hash DESC",
                         std::move(p)));
  for (const Row& row : rows) {
    auto h = hash_cell(row, 0);
    if (!h) continue;
    out.push_back({*h, row.integer(1).value_or(0)});
  }
  return out;
}

StoreResult<Hash> Ombry::current_head(const Hash& hash) {
  Hash cur = hash;
  for (int i = 0; i < 64; ++i) {
    Params p;
    p.push_back(hash_value(cur));
    Rows rows =
        TRY(db_->query_hot("SELECT superseded_by FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) return cur;
    auto next = hash_cell(rows[0], 0);
    if (!next) return cur;
    cur = *next;
  }
  return ombry::err(OmbryError(ErrorKind::SupersessionUnbounded, hash));
}

StoreResult<std::optional<Hash>> Ombry::head_hash_for_object(Db& db, std::int64_t ns,
                                                             std::int64_t s, std::int64_t p,
                                                             std::int64_t o) {
  Params params;
  params.push_back(Value::integer(ns));
  params.push_back(Value::integer(s));
  params.push_back(Value::integer(p));
  params.push_back(Value::integer(o));
  Rows rows = TRY(db.query("SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4",
                           std::move(params)));
  if (rows.empty()) return std::optional<Hash>();
  const auto* b = rows[0].blob_ref(0);
  if (!b) return std::optional<Hash>();
  if (b->size() < Hash::kSize) return ombry::err(short_hash(b->size()));
  return hash_cell(rows[0], 0);
}

StoreResult<std::optional<std::string>> Ombry::grain_namespace(const Hash& hash) {
  Params p;
  p.push_back(hash_value(hash));
  Rows rows = TRY(db_->query_hot("SELECT ns FROM grains WHERE hash = ?1", std::move(p)));
  if (rows.empty()) return std::optional<std::string>();
  auto id = rows[0].integer(0);
  if (!id) return std::optional<std::string>();
  return term_str(*id);
}

StoreResult<std::uint64_t> Ombry::grain_count() {
  Rows rows = TRY(db_->query_hot("SELECT COUNT(*) FROM grains", {}));
  if (rows.empty()) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, rows[0].integer(0).value_or(0)));
}

}  // namespace ombry_store
