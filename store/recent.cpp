// Recency reads: the newest (or oldest) grains of one or more namespaces,
// optionally of one kind, by write sequence or creation time. Only fixed
// pieces enter the statement text; every value is bound.
#include <algorithm>
#include <limits>
#include <tuple>

#include "store/ombry.h"

namespace ombry_store {

namespace {

struct OrderText {
  const char* time_column;
  const char* order_by;
};

StoreResult<OrderText> order_text(std::uint8_t order) {
  switch (order) {
    case 0:
      return OrderText{"seq", "seq DESC"};
    case 1:
      return OrderText{"created_at", "created_at DESC, seq DESC"};
    case 2:
      return OrderText{"created_at", "created_at ASC, seq ASC"};
    default:
      return ombry::err(OmbryError::validation("unknown recency order " + std::to_string(order)));
  }
}

struct Candidate {
  std::int64_t time = 0;
  std::int64_t seq = 0;
  std::vector<std::uint8_t> bytes;
};

std::int64_t bound_limit(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(limit, kMax));
}

// Whether the newest rows of namespace `ns` are found soonest by walking
// the table back from its last row: true when the namespace holds at least
// a quarter of the `total` grains. Through the namespace index every row of
// the namespace is read and sorted before the first one is answered, which
// for a namespace holding most of a large memory costs the whole of it.
StoreResult<bool> walk_from_newest(Db& db, std::int64_t ns, std::int64_t total) {
  Params p;
  p.push_back(Value::integer(ns));
  Rows rows = TRY(db.query_hot("SELECT n FROM ns_reg WHERE ns=?1", std::move(p)));
  const std::int64_t n = rows.empty() ? 0 : rows[0].integer(0).value_or(0);
  return n > 0 && n >= total / 4;
}

}  // namespace

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_ids_ordered(
    const std::vector<std::int64_t>& ids, const std::optional<std::string>& egress_ns,
    std::optional<std::uint8_t> kind, std::uint64_t limit, bool current_only, std::uint8_t order) {
  const OrderText o = TRY(order_text(order));
  if (ids.empty()) return std::vector<DeserializedGrain>{};
  auto text = [&](bool walk) {
    // "+ns" keeps the namespace index out of the plan, so the rows come
    // in seq order from the table itself and the limit ends the read.
    std::string sql = std::string("SELECT ") + o.time_column + ", seq, blob FROM grains WHERE " +
                      (walk ? "+ns=?1" : "ns=?1");
    if (kind) sql += " AND gtype=?2";
    if (current_only) sql += " AND superseded_by IS NULL";
    sql += std::string(" ORDER BY ") + o.order_by + (kind ? " LIMIT ?3" : " LIMIT ?2");
    return sql;
  };
  const std::string sql = text(false);
  std::vector<Candidate> candidates;
  for (std::int64_t id : ids) {
    const bool walk = order == 0 && TRY(walk_from_newest(*db_, id, next_seq_ - 1));
    Params p;
    p.push_back(Value::integer(id));
    if (kind) p.push_back(Value::integer(*kind));
    p.push_back(Value::integer(bound_limit(limit)));
    Rows rows = TRY(db_->query(walk ? text(true) : sql, std::move(p)));
    for (const Row& r : rows) {
      const auto time = r.integer(0);
      const auto seq = r.integer(1);
      const auto* blob = r.blob_ref(2);
      if (!time || !seq || !blob) continue;
      candidates.push_back(Candidate{*time, *seq, *blob});
    }
  }
  if (ids.size() > 1) {
    const bool ascending = order == 2;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [ascending](const Candidate& a, const Candidate& b) {
                       const auto ka = std::tie(a.time, a.seq);
                       const auto kb = std::tie(b.time, b.seq);
                       return ascending ? ka < kb : kb < ka;
                     });
    if (candidates.size() > limit) candidates.resize(static_cast<std::size_t>(limit));
  }
  std::vector<DeserializedGrain> out;
  out.reserve(candidates.size());
  for (const Candidate& c : candidates)
    out.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(c.bytes)));
  TRY(egress_exit(egress_ns, out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_ordered(std::string_view scope,
                                                                  std::optional<std::uint8_t> kind,
                                                                  std::uint64_t limit,
                                                                  bool current_only,
                                                                  std::uint8_t order) {
  const std::vector<std::int64_t> ids = TRY(ns_param_ids(scope));
  std::optional<std::string> egress;
  if (scope.find('*') == std::string_view::npos) egress = std::string(scope);
  return recent_ids_ordered(ids, egress, kind, limit, current_only, order);
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_ordered_scoped(
    const std::vector<std::string>& names, std::optional<std::uint8_t> kind, std::uint64_t limit,
    bool current_only, std::uint8_t order) {
  std::vector<std::int64_t> ids;
  for (const std::string& n : names) {
    TRY(ombry_core::ns::require_exact_ns("a resolved recall scope element", n));
    if (const auto id = TRY(term_lookup(n))) ids.push_back(*id);
  }
  std::optional<std::string> egress;
  if (names.size() == 1) egress = names.front();
  return recent_ids_ordered(ids, egress, kind, limit, current_only, order);
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_inner(std::string_view scope,
                                                                std::optional<std::uint8_t> kind,
                                                                std::uint64_t limit,
                                                                bool current_only) {
  return recent_ordered(scope, kind, limit, current_only, 0);
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_scoped_inner(
    const std::vector<std::string>& names, std::optional<std::uint8_t> kind, std::uint64_t limit,
    bool current_only) {
  return recent_ordered_scoped(names, kind, limit, current_only, 0);
}

}  // namespace ombry_store
