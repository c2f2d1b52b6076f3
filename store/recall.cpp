// Hybrid recall: ranked legs (subject triples, BM25 text; the vector and
// expansion legs need an embedder and an expander, which are not built, so
// they answer empty), fused by reciprocal rank, the head selected, the
// grains fetched.
#include <algorithm>
#include <limits>
#include <map>

#include "store/ombry.h"

namespace ombry_store {

namespace {

class DeadlineClock {
 public:
  explicit DeadlineClock(Ombry::Deadline d)
      : deadline_(d), start_(std::chrono::steady_clock::now()) {}
  bool fired() const {
    if (!deadline_) return false;
    auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed < std::chrono::nanoseconds(0)) elapsed = std::chrono::nanoseconds(0);
    return elapsed >= *deadline_;
  }

 private:
  Ombry::Deadline deadline_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

StoreResult<std::vector<std::int64_t>> Ombry::subject_leg(
    const std::vector<std::int64_t>& ns_ids, const std::string& subject,
    const std::optional<std::string>& relation, std::uint64_t pool, bool include_superseded) {
  std::vector<std::int64_t> out;
  const auto s = TRY(term_lookup(subject));
  if (!s) return out;
  std::optional<std::int64_t> p;
  if (relation) {
    p = TRY(term_lookup(*relation));
    if (!p) return out;
  }
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
      pool, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  for (std::int64_t ns : ns_ids) {
    Params params;
    params.push_back(Value::integer(ns));
    params.push_back(Value::integer(*s));
    if (p) params.push_back(Value::integer(*p));
    params.push_back(Value::integer(limit));
    std::string_view sql;
    if (p) {
      sql =
          include_superseded
              ? "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND p=?3 ORDER BY seq DESC LIMIT ?4"
              : "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 ORDER BY seq DESC "
                "LIMIT ?4";
    } else {
      sql =
          include_superseded
              ? "SELECT seq FROM triples WHERE ns=?1 AND s=?2 ORDER BY seq DESC LIMIT ?3"
              : "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND cur=1 ORDER BY seq DESC LIMIT ?3";
    }
    for (const Row& r : TRY(db_->query_hot(sql, std::move(params)))) {
      if (auto seq = r.integer(0)) out.push_back(*seq);
    }
  }
  if (ns_ids.size() > 1) {
    std::stable_sort(out.begin(), out.end(), std::greater<>());
    if (out.size() > pool) out.resize(static_cast<std::size_t>(pool));
  }
  return out;
}

StoreResult<Ombry::RecallHits> Ombry::recall_hybrid_ids(
    const std::string& scope_text, const std::vector<std::int64_t>& ns_ids,
    const std::optional<std::string>& exact_ns, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, const std::optional<std::string>& query,
    std::uint64_t k, Deadline deadline, const HybridOptions& options) {
  // Telemetry is not built: nothing to record.
  (void)scope_text;
  const DeadlineClock clock(deadline);
  const std::uint64_t big = std::max<std::uint64_t>(k, 64);
  const std::uint64_t pool = (options.diversity || options.rerank)
                                 ? big
                                 : (k > std::numeric_limits<std::uint64_t>::max() / 2
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : 2 * k);
  std::vector<std::vector<std::int64_t>> legs;
  if (subject && !ns_ids.empty()) {
    legs.push_back(TRY(subject_leg(ns_ids, *subject, relation, pool, options.include_superseded)));
  }
  if (query && !clock.fired()) {
    // A failing text search leaves its leg empty; the recall goes on.
    auto text = search_text_inner(ns_ids, *query, pool, options.include_superseded);
    if (text.ok()) legs.push_back(std::move(text).value());
    // Expansion legs need the query expander, which is not built: none.
  }
  // The vector leg needs an embedder; none can be installed yet.

  RecallHits out;
  std::map<std::int64_t, double> fused;
  for (const auto& leg : legs) {
    for (std::size_t i = 0; i < leg.size(); ++i)
      fused[leg[i]] += 1.0 / (60.0 + static_cast<double>(i));
  }
  if (fused.empty() || k == 0) return out;
  std::vector<std::pair<std::int64_t, double>> ranked(fused.begin(), fused.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  const double top = ranked.front().second;
  // No reranker can be installed yet and diversity falls back to the plain
  // selection without an embedder: the fused head, scored against the top.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, ranked.size()));
  for (std::size_t i = 0; i < take; ++i) {
    if (clock.fired()) break;
    auto blob = TRY(blob_by_seq(*db_, ranked[i].first));
    if (!blob) continue;
    out.grains.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(*blob)));
    out.scores.push_back(static_cast<float>(ranked[i].second / top));
  }
  TRY(egress_exit(exact_ns, out.grains));
  return out;
}

StoreResult<std::vector<ScoredGrain>> Ombry::recall_hybrid_scored(
    std::string_view ns, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, const std::optional<std::string>& query,
    std::uint64_t k, Deadline deadline, const HybridOptions& options) {
  const std::vector<std::int64_t> ids = TRY(ns_param_ids(ns));
  std::optional<std::string> exact;
  if (ns.find('*') == std::string_view::npos) exact = std::string(ns);
  RecallHits hits = TRY(recall_hybrid_ids(std::string(ns), ids, exact, subject, relation, query, k,
                                          deadline, options));
  std::vector<ScoredGrain> out;
  out.reserve(hits.grains.size());
  for (std::size_t i = 0; i < hits.grains.size(); ++i) {
    out.push_back({std::move(hits.grains[i]), hits.scores[i]});
  }
  return out;
}

StoreResult<std::vector<ScoredGrain>> Ombry::recall_hybrid_scoped_scored(
    const std::vector<std::string>& namespaces, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, const std::optional<std::string>& query,
    std::uint64_t k, Deadline deadline, const HybridOptions& options) {
  std::vector<std::int64_t> ids;
  std::string scope_text;
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    TRY(ombry_core::ns::require_exact_ns("a resolved recall scope element", namespaces[i]));
    if (auto id = TRY(term_lookup(namespaces[i]))) ids.push_back(*id);
    if (i) scope_text += ",";
    scope_text += namespaces[i];
  }
  std::optional<std::string> exact;
  if (namespaces.size() == 1) exact = namespaces[0];
  RecallHits hits = TRY(
      recall_hybrid_ids(scope_text, ids, exact, subject, relation, query, k, deadline, options));
  std::vector<ScoredGrain> out;
  out.reserve(hits.grains.size());
  for (std::size_t i = 0; i < hits.grains.size(); ++i) {
    out.push_back({std::move(hits.grains[i]), hits.scores[i]});
  }
  return out;
}

}  // namespace ombry_store
