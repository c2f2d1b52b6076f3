// Structured recall: what the memory currently says about a subject (one
// namespace or a scope, newest first), and the same as of a point in time,
// one grain per relation on the world or the knowledge axis.
#include <algorithm>
#include <limits>

#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

StoreResult<std::vector<DeserializedGrain>> Ombry::recall_raw(
    std::string_view ns, std::string_view subject, const std::optional<std::string>& relation,
    std::uint64_t limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto n = TRY(term_lookup(ns));
  if (!n) return std::vector<DeserializedGrain>{};
  const auto s = TRY(term_lookup(subject));
  if (!s) return std::vector<DeserializedGrain>{};
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*s));
  Rows rows;
  if (relation) {
    const auto r = TRY(term_lookup(*relation));
    if (!r) return std::vector<DeserializedGrain>{};
    p.push_back(Value::integer(*r));
    p.push_back(Value::integer(read_util::bound(limit)));
    rows =
        TRY(db_->query_hot("SELECT g.blob FROM triples t JOIN grains g ON g.seq = t.seq\n"
                           "                  WHERE t.ns=?1 AND t.s=?2 AND t.p=?3 AND t.cur=1\n"
                           "                  ORDER BY t.seq DESC LIMIT ?4",
                           std::move(p)));
  } else {
    p.push_back(Value::integer(read_util::bound(limit)));
    rows =
        TRY(db_->query_hot("SELECT g.blob FROM triples t JOIN grains g ON g.seq = t.seq\n"
                           "                  WHERE t.ns=?1 AND t.s=?2 AND t.cur=1\n"
                           "                  ORDER BY t.seq DESC LIMIT ?3",
                           std::move(p)));
  }
  std::vector<DeserializedGrain> out = TRY(read_util::decode_rows(rows, 0));
  record_recall_event(ns, std::string(subject), relation, std::nullopt, out, start);
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recall(
    std::string_view ns, std::string_view subject, const std::optional<std::string>& relation,
    std::uint64_t limit) {
  if (ns.find('*') == std::string_view::npos) {
    std::vector<DeserializedGrain> out = TRY(recall_raw(ns, subject, relation, limit));
    TRY(egress_exit(std::string(ns), out));
    return out;
  }
  const std::vector<std::int64_t> ids = TRY(ns_param_ids(ns));
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> subj{std::string(subject)};
  const auto s = TRY(term_lookup(subject));
  if (!s) {
    record_recall_event(ns, subj, relation, std::nullopt, {}, start);
    return std::vector<DeserializedGrain>{};
  }
  std::optional<std::int64_t> r;
  if (relation) {
    r = TRY(term_lookup(*relation));
    if (!r) {
      record_recall_event(ns, subj, relation, std::nullopt, {}, start);
      return std::vector<DeserializedGrain>{};
    }
  }
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> pairs;
  for (std::int64_t id : ids) {
    Params p;
    p.push_back(Value::integer(id));
    p.push_back(Value::integer(*s));
    Rows rows;
    if (r) {
      p.push_back(Value::integer(*r));
      p.push_back(Value::integer(read_util::bound(limit)));
      rows = TRY(
          db_->query_hot("SELECT t.seq, g.blob FROM triples t JOIN grains g ON g.seq = t.seq\n"
                         "                      WHERE t.ns=?1 AND t.s=?2 AND t.p=?3 AND t.cur=1\n"
                         "                      ORDER BY t.seq DESC LIMIT ?4",
                         std::move(p)));
    } else {
      p.push_back(Value::integer(read_util::bound(limit)));
      rows =
          TRY(db_->query_hot("SELECT t.seq, g.blob FROM triples t JOIN grains g ON g.seq = t.seq\n"
                             "                      WHERE t.ns=?1 AND t.s=?2 AND t.cur=1\n"
                             "                      ORDER BY t.seq DESC LIMIT ?3",
                             std::move(p)));
    }
    for (const Row& row : rows) {
      const auto seq = row.integer(0);
      const auto* blob = row.blob_ref(1);
      if (seq && blob) pairs.emplace_back(*seq, *blob);
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (pairs.size() > limit) pairs.resize(static_cast<std::size_t>(limit));
  std::vector<DeserializedGrain> out;
  out.reserve(pairs.size());
  for (const auto& pr : pairs) out.push_back(TRY(read_util::decode(pr.second)));
  TRY(egress_exit(std::nullopt, out));
  record_recall_event(ns, subj, relation, std::nullopt, out, start);
  TRY(egress_exit(std::nullopt, out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::recall_at(
    std::string_view ns, std::string_view subject, const std::optional<std::string>& relation,
    std::uint64_t limit, std::int64_t at, Axis axis) {
  TRY(ombry_core::ns::require_exact_ns("recall_at", ns));
  std::vector<DeserializedGrain> out;
  if (limit == 0) return out;
  std::vector<std::string> relations;
  if (relation) {
    relations.push_back(*relation);
  } else {
    const auto n = TRY(term_lookup(ns));
    if (!n) return out;
    const auto s = TRY(term_lookup(subject));
    if (!s) return out;
    Params p;
    p.push_back(Value::integer(*n));
    p.push_back(Value::integer(*s));
    Rows rows = TRY(db_->query(
        "SELECT DISTINCT p FROM triples WHERE ns=?1 AND s=?2 AND p IS NOT NULL", std::move(p)));
    for (const Row& row : rows) {
      const auto id = row.integer(0);
      if (!id) continue;
      if (auto name = TRY(term_str(*id))) relations.push_back(std::move(*name));
    }
    std::sort(relations.begin(), relations.end());
  }
  struct Entry {
    std::int64_t key;
    std::string relation;
    DeserializedGrain grain;
  };
  std::vector<Entry> entries;
  for (const std::string& rel : relations) {
    auto g = TRY(entity_at(ns, subject, rel, at, axis));
    if (!g) continue;
    std::int64_t key = g->get_i64("created_at").value_or(std::numeric_limits<std::int64_t>::min());
    if (axis == Axis::World) {
      if (auto vf = g->get_i64("valid_from")) key = *vf;
    }
    entries.push_back({key, rel, std::move(*g)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.relation < b.relation;
  });
  for (auto& e : entries) {
    if (out.size() >= limit) break;
    out.push_back(std::move(e.grain));
  }
  return out;
}

}  // namespace ombry_store
