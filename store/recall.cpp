// Hybrid recall: ranked legs (subject triples, BM25 text and its
// expansions, nearest stored vectors), fused by reciprocal rank, the head
// reranked or diversified, the grains fetched and one telemetry event kept.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "store/embed.h"
#include "store/expand.h"
#include "store/ombry.h"
#include "store/read_util.h"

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
  const auto start = std::chrono::steady_clock::now();
  const DeadlineClock clock(deadline);
  const std::uint64_t big = std::max<std::uint64_t>(k, 64);
  const std::uint64_t pool =
      (options.diversity || options.rerank) ? big : read_util::saturating_mul(k, 2);
  std::optional<std::vector<std::int64_t>> subject_hits;
  std::vector<std::vector<std::int64_t>> text_legs;
  std::vector<std::int64_t> vector_hits;
  if (subject && !ns_ids.empty()) {
    subject_hits = TRY(subject_leg(ns_ids, *subject, relation, pool, options.include_superseded));
  }
  if (query && !clock.fired()) {
    // A failing text search leaves its leg empty; the recall goes on.
    auto text = search_text_inner(ns_ids, *query, pool, options.include_superseded);
    if (text.ok()) text_legs.push_back(std::move(text).value());
    if (options.expand && index_text_) {
      for (const std::string& e : EnglishExpander(4).expand(*query)) {
        if (clock.fired()) break;
        auto more = search_text_inner(ns_ids, e, pool, options.include_superseded);
        if (more.ok() && !more.value().empty()) text_legs.push_back(std::move(more).value());
      }
    }
  }
  if (query && embedder_ && !clock.fired() && !ns_ids.empty()) {
    vector_hits = vector_leg(ns_ids, *query, pool, options.include_superseded);
  }

  RecallHits out;
  std::vector<const std::vector<std::int64_t>*> legs;
  if (subject_hits) legs.push_back(&*subject_hits);
  for (const auto& l : text_legs) legs.push_back(&l);
  legs.push_back(&vector_hits);
  std::map<std::int64_t, double> fused;
  for (const auto* leg : legs) {
    for (std::size_t i = 0; i < leg->size(); ++i)
      fused[(*leg)[i]] += 1.0 / (60.0 + static_cast<double>(i));
  }
  if (fused.empty()) {
    record_recall_event(scope_text, subject, relation, query, {}, start);
    return out;
  }
  std::vector<std::pair<std::int64_t, double>> ranked(fused.begin(), fused.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  const double top = ranked.front().second;
  auto plain = [&] {
    std::vector<std::pair<std::int64_t, float>> sel;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, ranked.size()));
    sel.reserve(take);
    for (std::size_t i = 0; i < take; ++i)
      sel.emplace_back(ranked[i].first, static_cast<float>(ranked[i].second / top));
    return sel;
  };
  std::optional<std::vector<std::pair<std::int64_t, float>>> selection;
  if (query) {
    if (options.rerank && reranker_ && !clock.fired())
      selection = TRY(rerank_pool(*query, ranked, k));
    if (!selection && !(options.rerank && reranker_) && options.diversity && embedder_ &&
        !clock.fired()) {
      selection = TRY(diversify(*query, ranked, top, k, *options.diversity));
    }
  }
  if (!selection) selection = plain();

  if (db_->prefers_batched_reads() && !clock.fired()) {
    for (std::size_t at = 0; at < selection->size(); at += 16) {
      if (clock.fired()) break;
      const std::size_t end = std::min(selection->size(), at + 16);
      std::vector<std::int64_t> chunk;
      for (std::size_t i = at; i < end; ++i) chunk.push_back((*selection)[i].first);
      std::map<std::int64_t, std::vector<std::uint8_t>> blobs;
      for (Row& r : TRY(db_->query(
               "SELECT seq, blob FROM grains WHERE seq IN (" + seq_csv(chunk) + ")", {}))) {
        const auto seq = r.integer(0);
        const auto* b = r.blob_ref(1);
        if (seq && b) blobs[*seq] = *b;
      }
      bool stopped = false;
      for (std::size_t i = at; i < end; ++i) {
        if (clock.fired()) {
          stopped = true;
          break;
        }
        auto it = blobs.find((*selection)[i].first);
        if (it == blobs.end()) continue;
        out.grains.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(it->second)));
        out.scores.push_back((*selection)[i].second);
      }
      if (stopped) break;
    }
  } else {
    for (const auto& [seq, score] : *selection) {
      if (clock.fired()) break;
      auto blob = TRY(blob_by_seq(*db_, seq));
      if (!blob) continue;
      out.grains.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(*blob)));
      out.scores.push_back(score);
    }
  }
  TRY(egress_exit(exact_ns, out.grains));
  record_recall_event(scope_text, subject, relation, query, out.grains, start);
  TRY(egress_exit(exact_ns, out.grains));
  return out;
}

std::vector<std::int64_t> Ombry::vector_leg(const std::vector<std::int64_t>& ns_ids,
                                            const std::string& query, std::uint64_t pool,
                                            bool include_superseded) {
  std::vector<std::int64_t> out;
  auto v = embedder_->embed_as(query, EmbedInput::Query);
  if (!v.ok()) return out;
  const std::string json = vec_to_json(v.value());
  std::string sql;
  Params p;
  if (ns_ids.size() == 1) {
    sql =
        include_superseded
            ? "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
              "                         WHERE g.ns = ?1\n"
              "                         ORDER BY vector_distance_cos(e.vec, vector32(?2)) LIMIT ?3"
            : "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
              "                         WHERE g.ns = ?1 AND g.svt IS NULL\n"
              "                         ORDER BY vector_distance_cos(e.vec, vector32(?2)) LIMIT ?3";
    p.push_back(Value::integer(ns_ids[0]));
  } else {
    sql =
        "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n             WHERE g.ns IN "
        "(" +
        seq_csv(ns_ids) + ")" + (include_superseded ? "" : " AND g.svt IS NULL") +
        "\n             ORDER BY vector_distance_cos(e.vec, vector32(?1)) LIMIT ?2";
  }
  p.push_back(Value::text(json));
  p.push_back(Value::integer(read_util::bound(pool)));
  auto rows = db_->query(sql, std::move(p));
  if (!rows.ok()) return out;
  for (const Row& r : rows.value()) {
    if (auto s = r.integer(0)) out.push_back(*s);
  }
  return out;
}

StoreResult<std::vector<std::pair<std::int64_t, float>>> Ombry::diversify(
    const std::string& query, const std::vector<std::pair<std::int64_t, double>>& ranked,
    double top, std::uint64_t k, float diversity) {
  const float lambda = std::clamp(diversity, 0.0f, 1.0f);
  std::map<std::int64_t, double> fused(ranked.begin(), ranked.end());
  auto scored = [&](const std::vector<std::int64_t>& seqs) {
    std::vector<std::pair<std::int64_t, float>> sel;
    for (std::int64_t s : seqs) sel.emplace_back(s, static_cast<float>(fused[s] / top));
    return sel;
  };
  if (ranked.size() == 1)
    return scored(k == 0 ? std::vector<std::int64_t>{}
                         : std::vector<std::int64_t>{ranked[0].first});
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(k, 64), ranked.size()));
  std::vector<std::int64_t> head;
  head.reserve(n);
  for (std::size_t i = 0; i < n; ++i) head.push_back(ranked[i].first);
  const std::vector<float> qv = TRY(embedder_->embed_as(query, EmbedInput::Query));
  Params p;
  p.push_back(Value::text(vec_to_json(qv)));
  std::map<std::int64_t, float> relevance;
  for (const Row& r : TRY(db_->query(
           "SELECT seq, vector_distance_cos(vec, vector32(?1)) FROM embeddings WHERE seq IN (" +
               seq_csv(head) + ")",
           std::move(p)))) {
    const auto seq = r.integer(0);
    std::optional<double> d = r.real(1);
    if (!d && r.integer(1)) d = static_cast<double>(*r.integer(1));
    if (seq && d) relevance[*seq] = 1.0f - static_cast<float>(*d);
  }
  std::vector<std::int64_t> candidates;
  for (std::int64_t s : head) {
    if (relevance.contains(s)) candidates.push_back(s);
  }
  const std::size_t kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  if (candidates.size() < 2) {
    return scored(
        std::vector<std::int64_t>(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(kk)));
  }
  std::map<std::pair<std::int64_t, std::int64_t>, float> similarity;
  const std::string csv = seq_csv(candidates);
  for (const Row& r : TRY(db_->query(
           "SELECT a.seq, b.seq, vector_distance_cos(a.vec, b.vec) FROM embeddings a JOIN "
           "embeddings b ON a.seq < b.seq WHERE a.seq IN (" +
               csv + ") AND b.seq IN (" + csv + ")",
           {}))) {
    const auto a = r.integer(0);
    const auto b = r.integer(1);
    std::optional<double> d = r.real(2);
    if (!d && r.integer(2)) d = static_cast<double>(*r.integer(2));
    if (a && b && d)
      similarity[{std::min(*a, *b), std::max(*a, *b)}] = 1.0f - static_cast<float>(*d);
  }
  std::vector<std::int64_t> selected;
  std::vector<std::int64_t> remaining = candidates;
  const std::size_t target =
      static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size()));
  while (selected.size() < target && !remaining.empty()) {
    // Ties, and values that are not numbers, keep the earlier candidate.
    float best = std::numeric_limits<float>::lowest();
    std::size_t best_at = 0;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      const std::int64_t c = remaining[i];
      const float rel = relevance.contains(c) ? relevance[c] : 0.0f;
      float red = 0.0f;
      for (std::int64_t s : selected) {
        float sim = 0.0f;
        if (s == c) {
          sim = 1.0f;
        } else if (auto it = similarity.find({std::min(s, c), std::max(s, c)});
                   it != similarity.end()) {
          sim = it->second;
        }
        if (!std::isnan(sim) && sim > red) red = sim;
      }
      const float value = lambda * rel - (1.0f - lambda) * red;
      if (value > best) {
        best = value;
        best_at = i;
      }
    }
    selected.push_back(remaining[best_at]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_at));
  }
  for (std::int64_t s : head) {
    if (selected.size() >= k) break;
    if (std::find(selected.begin(), selected.end(), s) == selected.end()) selected.push_back(s);
  }
  if (selected.size() > k) selected.resize(static_cast<std::size_t>(k));
  return scored(selected);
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
