// Reading supersession: which grains have a successor, the chain of
// predecessors behind a grain, and the parents a decoded grain names.
#include "core/format/deserialize.h"
#include "store/cells.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

// At most this many hashes in a chain; following one more link fails.
constexpr std::size_t kChainLimit = 64;

}  // namespace

StoreResult<std::unordered_map<Hash, Hash>> Ombry::supersession_map(
    const std::vector<Hash>& hashes) {
  std::unordered_map<Hash, Hash> out;
  if (hashes.empty()) return out;
  if (db_->prefers_batched_reads()) {
    std::string sql =
        "SELECT hash, superseded_by FROM grains\n"
        "              WHERE superseded_by IS NOT NULL AND hash IN (";
    Params p;
    p.reserve(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (i) sql += ",";
      sql += "?" + std::to_string(i + 1);
      p.push_back(cells::hash_param(hashes[i]));
    }
    sql += ")";
    Rows rows = TRY(db_->query(sql, std::move(p)));
    for (const Row& r : rows) {
      auto h = cells::hash_prefix(r, 0);
      auto by = cells::hash_prefix(r, 1);
      if (h && by) out.insert_or_assign(*h, *by);
    }
    return out;
  }
  for (const Hash& h : hashes) {
    Params p;
    p.push_back(cells::hash_param(h));
    Rows rows =
        TRY(db_->query_hot("SELECT superseded_by FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) continue;
    if (auto by = cells::hash_prefix(rows[0], 0)) out.insert_or_assign(h, *by);
  }
  return out;
}

StoreResult<std::vector<Hash>> Ombry::supersession_chain(const Hash& hash) {
  std::vector<Hash> out{hash};
  for (;;) {
    Params p;
    p.push_back(cells::hash_param(out.back()));
    Rows rows = TRY(db_->query("SELECT supersedes FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) return out;
    auto prev = cells::hash_prefix(rows[0], 0);
    if (!prev) return out;
    if (out.size() == kChainLimit) {
      return ombry::err(OmbryError(ErrorKind::SupersessionUnbounded, hash));
    }
    out.push_back(*prev);
  }
}

std::vector<Hash> superseded_parents(const DeserializedGrain& grain) {
  std::vector<Hash> out;
  auto add = [&](std::string_view text) {
    auto h = Hash::from_hex(text);
    if (!h.ok()) return;
    if (std::find(out.begin(), out.end(), h.value()) == out.end()) out.push_back(h.value());
  };
  if (auto d = grain.get_str("derived_from")) add(*d);
  const auto* context = grain.find("context");
  if (context && context->is_object()) {
    auto it = context->find("merge_parents");
    if (it != context->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) add(e.get_ref<const std::string&>());
      }
    }
  }
  return out;
}

std::array<std::int64_t, 6> supersession_flip_row(const Row& row) {
  std::array<std::int64_t, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = row.integer(i).value_or(0);
  return out;
}

}  // namespace ombry_store
