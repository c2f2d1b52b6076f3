// The change feed: the operation log after a cursor, in order, optionally
// only of some namespaces. Only decimal term ids enter the statement text.
#include <algorithm>

#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

StoreResult<std::vector<OpRecord>> Ombry::changes_since_inner(
    std::int64_t after, const std::vector<std::string>& namespaces, std::int64_t limit) {
  std::vector<OpRecord> out;
  std::string sql;
  if (namespaces.empty()) {
    sql = "SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 ORDER BY op_seq LIMIT ?2";
  } else {
    std::vector<std::int64_t> ids;
    for (const std::string& n : namespaces) {
      TRY(ombry_core::ns::require_exact_ns("changes_since", n));
      if (auto id = TRY(term_lookup(n))) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return out;
    sql = "SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 AND ns IN (" +
          seq_csv(ids) + ") ORDER BY op_seq LIMIT ?2";
  }
  Params p;
  p.push_back(Value::integer(after));
  p.push_back(Value::integer(limit));
  Rows rows = TRY(db_->query(sql, std::move(p)));
  std::vector<std::optional<std::int64_t>> ns_ids;
  out.reserve(rows.size());
  ns_ids.reserve(rows.size());
  for (const Row& r : rows) {
    OpRecord rec;
    rec.op_seq = r.integer(0).value_or(0);
    rec.hlc = r.integer(1).value_or(0);
    rec.op = r.integer(2).value_or(0);
    const auto* h = r.blob_ref(3);
    if (!h || h->size() < Hash::kSize) return ombry::err(read_util::short_hash(h ? h->size() : 0));
    rec.hash = *read_util::hash_cell(r, 3);
    ns_ids.push_back(r.integer(4));
    out.push_back(std::move(rec));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (ns_ids[i]) out[i].ns = TRY(term_str(*ns_ids[i]));
  }
  return out;
}

}  // namespace ombry_store
