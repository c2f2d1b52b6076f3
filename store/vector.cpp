// Vector recall: the current grains of a scope nearest to a vector by
// cosine distance, optionally of one subject and relation, and the check of
// an approximate index against the exact scan.
#include <set>

#include "store/embed.h"
#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

OmbryError dimension_mismatch(const std::pair<std::string, std::uint64_t>& declared,
                              std::size_t n) {
  return OmbryError::validation("embedding dimension mismatch: file declares " + declared.first +
                                "@" + std::to_string(declared.second) + ", caller supplied a " +
                                std::to_string(n) + "-dimensional vector");
}

}  // namespace

StoreResult<std::vector<std::pair<Hash, float>>> Ombry::nearest_vector(
    std::string_view scope, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, const std::vector<float>& vec, std::uint64_t k) {
  if (vec.empty()) return ombry::err(OmbryError::validation("embedding vector must be non-empty"));
  if (declared_embedding_ && declared_embedding_->second != vec.size())
    return ombry::err(dimension_mismatch(*declared_embedding_, vec.size()));
  return nearest_scoped(scope, subject, relation, vec_to_json(vec), k);
}

StoreResult<std::vector<std::pair<Hash, float>>> Ombry::nearest_semantic(
    std::string_view scope, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, std::string_view text, std::uint64_t k) {
  if (!embedder_) {
    return ombry::err(OmbryError::validation(
        "semantic nearest-neighbour search requires an installed embedder; none is installed"));
  }
  const std::vector<float> v = TRY(embedder_->embed_as(text, EmbedInput::Document));
  return nearest_scoped(scope, subject, relation, vec_to_json(v), k);
}

StoreResult<std::vector<std::pair<Hash, float>>> Ombry::nearest_scoped(
    std::string_view scope, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, const std::string& vec_json, std::uint64_t k) {
  std::vector<std::pair<Hash, float>> out;
  const std::vector<std::int64_t> ids = TRY(ns_param_ids(scope));
  if (ids.empty()) return out;
  std::optional<std::int64_t> s;
  std::optional<std::int64_t> r;
  if (subject) {
    s = TRY(term_lookup(*subject));
    if (!s) return out;
  }
  if (relation) {
    r = TRY(term_lookup(*relation));
    if (!r) return out;
  }
  std::string sql;
  Params p;
  int next = 0;
  if (ids.size() == 1) {
    sql =
        "SELECT g.hash, vector_distance_cos(e.vec, vector32(?2)) AS dist FROM embeddings e JOIN "
        "grains g ON g.seq = e.seq WHERE g.ns = ?1 AND g.svt IS NULL";
    p.push_back(Value::integer(ids[0]));
    p.push_back(Value::text(vec_json));
    next = 3;
  } else {
    sql =
        "SELECT g.hash, vector_distance_cos(e.vec, vector32(?1)) AS dist FROM embeddings e JOIN "
        "grains g ON g.seq = e.seq WHERE g.ns IN (" +
        seq_csv(ids) + ") AND g.svt IS NULL";
    p.push_back(Value::text(vec_json));
    next = 2;
  }
  if (s) {
    sql += " AND g.s = ?" + std::to_string(next++);
    p.push_back(Value::integer(*s));
  }
  if (r) {
    sql += " AND g.p = ?" + std::to_string(next++);
    p.push_back(Value::integer(*r));
  }
  sql += " ORDER BY dist LIMIT ?" + std::to_string(next);
  p.push_back(Value::integer(read_util::bound(k)));
  for (const Row& row : TRY(db_->query(sql, std::move(p)))) {
    const auto h = read_util::hash_cell(row, 0);
    if (!h) continue;
    double dist = 1.0;
    if (auto d = row.real(1)) {
      dist = *d;
    } else if (auto i = row.integer(1)) {
      dist = static_cast<double>(*i);
    }
    out.emplace_back(*h, static_cast<float>(1.0 - dist));
  }
  return out;
}

StoreResult<VectorRecallReport> Ombry::vector_recall_check(
    std::string_view scope, const std::vector<std::vector<float>>& queries, std::uint64_t k) {
  if (k == 0) return ombry::err(OmbryError::validation("recall@k needs k >= 1"));
  if (queries.empty())
    return ombry::err(OmbryError::validation("recall@k needs at least one query vector"));
  for (const auto& q : queries) {
    if (q.empty()) return ombry::err(OmbryError::validation("embedding vector must be non-empty"));
    if (declared_embedding_ && declared_embedding_->second != q.size())
      return ombry::err(dimension_mismatch(*declared_embedding_, q.size()));
  }
  VectorRecallReport report;
  report.ef_search = db_->ann_ef_search();
  report.index = db_->ann_index_name();
  report.k = k;
  if (!report.index) {
    report.recall = 1.0f;
    return report;
  }
  std::vector<std::vector<std::pair<Hash, float>>> approx;
  for (const auto& q : queries)
    approx.push_back(TRY(nearest_vector(scope, std::nullopt, std::nullopt, q, k)));
  TRY(db_->set_exact_vector_scan(true));
  std::vector<std::vector<std::pair<Hash, float>>> exact;
  StoreResult<void> searched{};
  for (const auto& q : queries) {
    auto r = nearest_vector(scope, std::nullopt, std::nullopt, q, k);
    if (!r.ok()) {
      searched = ombry::err(r.error());
      break;
    }
    exact.push_back(std::move(r).value());
  }
  TRY(db_->set_exact_vector_scan(false));
  TRY(std::move(searched));
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::set<Hash> e;
    for (const auto& [h, _] : exact[i]) e.insert(h);
    expected += exact[i].size();
    for (const auto& [h, _] : approx[i]) found += e.contains(h) ? 1 : 0;
  }
  report.queries = queries.size();
  if (expected != 0)
    report.recall = static_cast<float>(static_cast<double>(found) / static_cast<double>(expected));
  return report;
}

}  // namespace ombry_store
