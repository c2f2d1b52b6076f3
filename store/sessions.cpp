// Session reads: the newest grains of one conversation within a scope, and
// the tail of one conversation in transcript order. Only fixed pieces enter
// the statement text; every value is bound.
#include <algorithm>

#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_in_session(
    std::string_view scope, std::string_view session, std::optional<std::uint8_t> kind,
    std::uint64_t limit, bool current_only) {
  const std::vector<std::int64_t> ids = TRY(ns_param_ids(scope));
  std::optional<std::string> egress;
  if (scope.find('*') == std::string_view::npos) egress = std::string(scope);
  return session_ids(ids, egress, session, kind, limit, current_only);
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recent_in_session_scoped(
    const std::vector<std::string>& names, std::string_view session,
    std::optional<std::uint8_t> kind, std::uint64_t limit, bool current_only) {
  std::vector<std::int64_t> ids;
  for (const std::string& n : names) {
    TRY(ombry_core::ns::require_exact_ns("a resolved recall scope element", n));
    if (const auto id = TRY(term_lookup(n))) ids.push_back(*id);
  }
  std::optional<std::string> egress;
  if (names.size() == 1) egress = names.front();
  return session_ids(ids, egress, session, kind, limit, current_only);
}

StoreResult<std::vector<DeserializedGrain>> Ombry::session_ids(
    const std::vector<std::int64_t>& ids, const std::optional<std::string>& egress_ns,
    std::string_view session, std::optional<std::uint8_t> kind, std::uint64_t limit,
    bool current_only) {
  const auto sid = TRY(term_lookup(session));
  if (!sid || ids.empty()) return std::vector<DeserializedGrain>{};
  std::string sql =
      "SELECT ti.seq, g.blob FROM thread_idx ti JOIN grains g ON g.seq = ti.seq WHERE ti.ns=?1 "
      "AND ti.session=?2";
  if (kind) sql += " AND g.gtype=?3";
  if (current_only) sql += " AND g.superseded_by IS NULL";
  sql += kind ? " ORDER BY ti.seq DESC LIMIT ?4" : " ORDER BY ti.seq DESC LIMIT ?3";
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> candidates;
  for (std::int64_t id : ids) {
    Params p;
    p.push_back(Value::integer(id));
    p.push_back(Value::integer(*sid));
    if (kind) p.push_back(Value::integer(*kind));
    p.push_back(Value::integer(read_util::bound(limit)));
    for (const Row& r : TRY(db_->query(sql, std::move(p)))) {
      const auto seq = r.integer(0);
      const auto* blob = r.blob_ref(1);
      if (seq && blob) candidates.emplace_back(*seq, *blob);
    }
  }
  if (ids.size() > 1) {
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (candidates.size() > limit) candidates.resize(static_cast<std::size_t>(limit));
  }
  std::vector<DeserializedGrain> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(TRY(read_util::decode(c.second)));
  TRY(egress_exit(egress_ns, out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::thread_tail(std::string_view ns,
                                                               std::string_view session,
                                                               std::uint64_t limit) {
  TRY(ombry_core::ns::require_exact_ns("thread_tail", ns));
  const auto n = TRY(term_lookup(ns));
  if (!n) return std::vector<DeserializedGrain>{};
  const auto s = TRY(term_lookup(session));
  if (!s) return std::vector<DeserializedGrain>{};
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*s));
  p.push_back(Value::integer(read_util::bound(limit)));
  Rows rows =
      TRY(db_->query("SELECT g.blob FROM thread_idx ti JOIN grains g ON g.seq = ti.seq\n"
                     "              WHERE ti.ns=?1 AND ti.session=?2 ORDER BY ti.seq DESC LIMIT ?3",
                     std::move(p)));
  std::reverse(rows.begin(), rows.end());
  std::vector<DeserializedGrain> out = TRY(read_util::decode_rows(rows, 0));
  TRY(egress_exit(std::string(ns), out));
  return out;
}

}  // namespace ombry_store
