// Related walks over the entity graph (triples forward, osp backward),
// breadth first and bounded, and the reads of grains by object and of
// grains derived from a grain.
#include <algorithm>
#include <set>

#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

constexpr std::uint64_t kDepthCap = 4;
constexpr std::uint64_t kFoundCap = 512;
constexpr std::uint64_t kObjectReadCap = 1024;

// The breadth-first walk; `step` runs one step statement and answers ids.
template <class Step>
StoreResult<std::vector<std::int64_t>> walk(std::int64_t start,
                                            const std::vector<std::int64_t>& relations,
                                            Direction direction, std::uint64_t depth,
                                            std::uint64_t limit, Step&& step) {
  std::vector<std::int64_t> found;
  const std::uint64_t d = std::min(depth, kDepthCap);
  const std::uint64_t l = std::min(limit, kFoundCap);
  if (d == 0 || l == 0) return found;
  std::set<std::int64_t> visited{start};
  std::vector<std::int64_t> frontier{start};
  for (std::uint64_t level = 1; level <= d && !frontier.empty(); ++level) {
    std::vector<std::int64_t> next;
    for (std::int64_t node : frontier) {
      for (std::int64_t rel : relations) {
        for (const bool backward : {false, true}) {
          if (!backward && direction == Direction::In) continue;
          if (backward && direction == Direction::Out) continue;
          const std::vector<std::int64_t> ids = TRY(step(backward, node, rel));
          for (std::int64_t id : ids) {
            if (!visited.insert(id).second) continue;
            found.push_back(id);
            next.push_back(id);
            if (found.size() >= l) return found;
          }
        }
      }
    }
    frontier = std::move(next);
  }
  return found;
}

std::vector<std::int64_t> first_ints(const Rows& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) {
    if (auto v = r.integer(0)) out.push_back(*v);
  }
  return out;
}

}  // namespace

StoreResult<std::vector<std::string>> Ombry::related(std::string_view ns, std::string_view start,
                                                     const std::vector<std::string>& relations,
                                                     Direction direction, std::uint64_t depth,
                                                     std::uint64_t limit) {
  std::vector<std::string> out;
  TRY(ombry_core::ns::require_exact_ns("related", ns));
  const auto n = TRY(term_lookup(ns));
  if (!n) return out;
  const auto s = TRY(term_lookup(start));
  if (!s) return out;
  std::vector<std::int64_t> rels;
  for (const std::string& r : relations) {
    if (auto id = TRY(term_lookup(r))) rels.push_back(*id);
  }
  if (rels.empty()) return out;
  const std::int64_t nid = *n;
  auto step = [&](bool backward, std::int64_t node,
                  std::int64_t rel) -> StoreResult<std::vector<std::int64_t>> {
    Params p;
    p.push_back(Value::integer(nid));
    p.push_back(Value::integer(node));
    p.push_back(Value::integer(rel));
    const std::string_view sql =
        backward ? "SELECT s FROM osp WHERE ns=?1 AND o=?2 AND p=?3 AND cur=1 LIMIT 64"
                 : "SELECT o FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 LIMIT 64";
    // Two literal texts, run once per node and relation of a walk: kept
    // prepared.
    return first_ints(TRY(db_->query_hot(sql, std::move(p))));
  };
  const std::vector<std::int64_t> ids = TRY(walk(*s, rels, direction, depth, limit, step));
  for (std::int64_t id : ids) {
    if (auto name = TRY(term_str(id))) out.push_back(std::move(*name));
  }
  TRY(egress_strings_exit(std::string(ns), std::nullopt, out));
  return out;
}

StoreResult<std::vector<std::string>> Ombry::related_scoped(
    const std::vector<std::string>& namespaces, std::string_view start,
    const std::vector<std::string>& relations, Direction direction, std::uint64_t depth,
    std::uint64_t limit) {
  if (namespaces.size() == 1)
    return related(namespaces[0], start, relations, direction, depth, limit);
  std::vector<std::string> out;
  std::vector<std::int64_t> ns_ids;
  for (const std::string& ns : namespaces) {
    TRY(ombry_core::ns::require_exact_ns("related", ns));
    if (auto id = TRY(term_lookup(ns))) ns_ids.push_back(*id);
  }
  std::sort(ns_ids.begin(), ns_ids.end());
  ns_ids.erase(std::unique(ns_ids.begin(), ns_ids.end()), ns_ids.end());
  if (ns_ids.empty()) return out;
  const auto s = TRY(term_lookup(start));
  if (!s) return out;
  std::vector<std::int64_t> rels;
  for (const std::string& r : relations) {
    if (auto id = TRY(term_lookup(r))) rels.push_back(*id);
  }
  if (rels.empty()) return out;
  const std::string csv = seq_csv(ns_ids);
  const std::string fwd =
      "SELECT o FROM triples WHERE ns IN (" + csv + ") AND s=?1 AND p=?2 AND cur=1 LIMIT 64";
  const std::string back =
      "SELECT s FROM osp WHERE ns IN (" + csv + ") AND o=?1 AND p=?2 AND cur=1 LIMIT 64";
  auto step = [&](bool backward, std::int64_t node,
                  std::int64_t rel) -> StoreResult<std::vector<std::int64_t>> {
    Params p;
    p.push_back(Value::integer(node));
    p.push_back(Value::integer(rel));
    return first_ints(TRY(db_->query(backward ? back : fwd, std::move(p))));
  };
  const std::vector<std::int64_t> ids = TRY(walk(*s, rels, direction, depth, limit, step));
  for (std::int64_t id : ids) {
    if (auto name = TRY(term_str(id))) out.push_back(std::move(*name));
  }
  for (const std::string& ns : namespaces) TRY(egress_strings_exit(ns, std::nullopt, out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::grains_by_object(std::string_view ns,
                                                                    std::string_view object,
                                                                    std::uint64_t limit) {
  TRY(ombry_core::ns::require_exact_ns("grains_by_object", ns));
  const auto n = TRY(term_lookup(ns));
  const auto o = TRY(term_lookup(object));
  if (!n || !o) return std::vector<DeserializedGrain>{};
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*o));
  p.push_back(Value::integer(read_util::bound(std::min(limit, kObjectReadCap))));
  Rows rows = TRY(db_->query(
      "SELECT g.blob FROM osp o JOIN grains g ON g.seq = o.seq\n"
      "                 WHERE o.ns = ?1 AND o.o = ?2 AND o.cur = 1 ORDER BY o.seq DESC LIMIT ?3",
      std::move(p)));
  std::vector<DeserializedGrain> out = TRY(read_util::decode_rows(rows, 0));
  TRY(egress_exit(std::string(ns), out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::grains_derived_from(const Hash& parent) {
  Params p;
  p.push_back(read_util::hash_value(parent));
  Rows rows =
      TRY(db_->query("SELECT g.blob FROM prov_idx p JOIN grains g ON g.seq = p.seq\n"
                     "                 WHERE p.parent = ?1 ORDER BY p.seq DESC",
                     std::move(p)));
  std::vector<DeserializedGrain> out = TRY(read_util::decode_rows(rows, 0));
  TRY(egress_exit(std::nullopt, out));
  return out;
}

}  // namespace ombry_store
