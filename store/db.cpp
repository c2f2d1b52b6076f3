#include "store/db.h"

#include <algorithm>

namespace ombry_store {

std::optional<std::int64_t> Row::integer(std::size_t i) const {
  const Value* v = cell(i);
  if (!v || v->tag() != Value::Tag::Integer) return std::nullopt;
  return v->as_integer();
}

std::optional<double> Row::real(std::size_t i) const {
  const Value* v = cell(i);
  if (!v || v->tag() != Value::Tag::Real) return std::nullopt;
  return v->as_real();
}

const std::string* Row::text_ref(std::size_t i) const {
  const Value* v = cell(i);
  if (!v || v->tag() != Value::Tag::Text) return nullptr;
  return &v->as_text();
}

const std::vector<std::uint8_t>* Row::blob_ref(std::size_t i) const {
  const Value* v = cell(i);
  if (!v || v->tag() != Value::Tag::Blob) return nullptr;
  return &v->as_blob();
}

std::optional<std::string> Row::text(std::size_t i) const {
  const std::string* t = text_ref(i);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::vector<std::uint8_t>> Row::blob(std::size_t i) const {
  const std::vector<std::uint8_t>* b = blob_ref(i);
  if (!b) return std::nullopt;
  return *b;
}

namespace {
constexpr std::string_view kNoAnnIndex =
    "the embedded engine stores vectors as BLOBs and scans them exactly; scope the query by "
    "namespace or subject instead, or use the postgres backend";
constexpr std::string_view kScrubTerm =
    "UPDATE terms SET term = ?2 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM triples WHERE s=?1 "
    "OR p=?1 OR o=?1) AND NOT EXISTS (SELECT 1 FROM thread_idx WHERE session=?1) AND NOT EXISTS "
    "(SELECT 1 FROM run_idx WHERE run=?1) AND NOT EXISTS (SELECT 1 FROM grains WHERE ns=?1) AND "
    "term NOT LIKE ?3";
}  // namespace

StoreResult<void> Db::scan_hot(std::string_view sql, Params params, const RowFn& each) {
  for (const Row& r : TRY(query_hot(sql, std::move(params)))) each(r);
  return {};
}

StoreResult<void> Db::ensure_embeddings(std::uint32_t) { return {}; }

StoreResult<std::string> Db::ensure_ann_index(std::uint32_t, std::uint32_t, std::uint32_t) {
  return ombry::err(OmbryError(ErrorKind::NoVectorIndex, std::string(kNoAnnIndex)));
}

StoreResult<void> Db::set_ann_ef_search(std::uint32_t) {
  return ombry::err(OmbryError(ErrorKind::NoVectorIndex, "no ANN index on this backend to tune"));
}

StoreResult<void> Db::set_exact_vector_scan(bool) { return {}; }

StoreResult<std::optional<WriteReservation>> Db::reserve_write(std::int64_t, std::int64_t,
                                                               std::int64_t, std::int64_t,
                                                               std::int64_t) {
  return std::optional<WriteReservation>();
}

StoreResult<std::optional<std::int64_t>> Db::intern_term(std::string_view) {
  return std::optional<std::int64_t>();
}

StoreResult<std::optional<std::int64_t>> Db::lookup_term(std::string_view) {
  return std::optional<std::int64_t>();
}

StoreResult<std::optional<std::string>> Db::lookup_term_str(std::int64_t) {
  return std::optional<std::string>();
}

StoreResult<std::uint64_t> Db::scrub_term(std::int64_t id, std::string_view replacement) {
  Params p;
  p.reserve(3);
  p.push_back(Value::integer(id));
  p.push_back(Value::text(std::string(replacement)));
  p.push_back(
      Value::text("\x01"
                  "erased:%"));
  return execute(kScrubTerm, std::move(p));
}

StoreResult<std::vector<std::int64_t>> Db::scrub_terms(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::int64_t> changed;
  if (ids.empty()) return changed;
  // Every value each referencing column holds, once per column; an id
  // found in any of them keeps its text.
  std::vector<bool> used(ids.size(), false);
  for (const char* sql :
       {"SELECT DISTINCT s FROM triples", "SELECT DISTINCT p FROM triples",
        "SELECT DISTINCT o FROM triples", "SELECT DISTINCT session FROM thread_idx",
        "SELECT DISTINCT run FROM run_idx", "SELECT DISTINCT ns FROM grains"}) {
    for (const Row& r : TRY(query_hot(sql, {}))) {
      const auto v = r.integer(0);
      if (!v) continue;
      const auto it = std::lower_bound(ids.begin(), ids.end(), *v);
      if (it != ids.end() && *it == *v) used[static_cast<std::size_t>(it - ids.begin())] = true;
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (used[i]) continue;
    Params p;
    p.reserve(3);
    p.push_back(Value::integer(ids[i]));
    p.push_back(
        Value::text("\x01"
                    "erased:" +
                    std::to_string(ids[i])));
    p.push_back(
        Value::text("\x01"
                    "erased:%"));
    if (TRY(execute_hot("UPDATE terms SET term = ?2 WHERE id = ?1 AND term NOT LIKE ?3",
                        std::move(p))))
      changed.push_back(ids[i]);
  }
  return changed;
}

StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> Db::collection_stats() {
  return std::optional<std::pair<std::int64_t, std::int64_t>>();
}

StoreResult<std::optional<std::vector<std::pair<std::string, std::int64_t>>>> Db::terms_with_prefix(
    std::string_view) {
  return std::optional<std::vector<std::pair<std::string, std::int64_t>>>();
}

OmbryError db_err(const qorda_sdk::client::Error& e) { return db_err_text(e.display()); }

OmbryError db_err(const qorda_sdk::rsapi::QordaError& e) {
  return db_err(qorda_sdk::client::Error::from_native(e));
}

OmbryError db_txn_err(const qorda_sdk::client::Error& e) {
  constexpr std::string_view kPrefix = "Transaction error: ";
  std::string text = e.display();
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return db_err_text(std::move(text));
}

OmbryError db_err_text(std::string text) {
  return OmbryError(ErrorKind::StorageFailure, std::move(text));
}

OmbryError db_err_json(std::string_view message, std::size_t line, std::size_t column) {
  return db_err_text(std::string(message) + " at line " + std::to_string(line) + " column " +
                     std::to_string(column));
}

OmbryError db_err_int_conversion() { return db_err_text("number too small to fit in target type"); }

OmbryError not_supported(std::string_view what) {
  return OmbryError(ErrorKind::StoreE011, "not supported yet: " + std::string(what));
}

}  // namespace ombry_store
