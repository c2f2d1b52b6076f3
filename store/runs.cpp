// Run reads: a run's journal page by page, its newest grains, what it
// produced downstream, the runs that touched a grain along the derivation
// links, the runs that called a tool, and the step actions of a workflow.
#include <algorithm>
#include <set>

#include "core/types/workflow.h"
#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

constexpr std::uint64_t kPageCap = 1024;
constexpr std::uint64_t kDerivationDepthCap = 8;
constexpr std::uint64_t kToolScan = 200000;
constexpr std::string_view kStepActionPrefix = "mg:step_action:";

// The grain's namespace as the index keeps it: "shared" when unnamed.
std::string ns_of(const DeserializedGrain& g) { return extract_view(g, 0).namespace_; }

std::optional<std::string> str_field(const DeserializedGrain& g, std::string_view name) {
  if (auto v = g.get_str(name)) return std::string(*v);
  return std::nullopt;
}

}  // namespace

StoreResult<std::vector<std::pair<std::int64_t, DeserializedGrain>>> Ombry::run_grains(
    std::string_view ns, std::string_view run, std::int64_t after_seq, std::uint64_t limit) {
  std::vector<std::pair<std::int64_t, DeserializedGrain>> out;
  TRY(ombry_core::ns::require_exact_ns("run_grains", ns));
  const auto n = TRY(term_lookup(ns));
  if (!n) return out;
  const auto r = TRY(term_lookup(run));
  if (!r) return out;
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*r));
  p.push_back(Value::integer(after_seq));
  p.push_back(Value::integer(limit == 0 ? 1 : read_util::bound(std::min(limit, kPageCap))));
  Rows rows =
      TRY(db_->query("SELECT r.seq, g.blob FROM run_idx r JOIN grains g ON g.seq = r.seq\n"
                     "                 WHERE r.ns = ?1 AND r.run = ?2 AND r.seq > ?3\n"
                     "                 ORDER BY r.seq ASC LIMIT ?4",
                     std::move(p)));
  for (const Row& row : rows) {
    const auto seq = row.integer(0);
    const auto* blob = row.blob_ref(1);
    if (!seq || !blob) continue;
    out.emplace_back(*seq, TRY(read_util::decode(*blob)));
  }
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::run_trace(std::string_view ns,
                                                             std::string_view run,
                                                             std::uint64_t limit) {
  TRY(ombry_core::ns::require_exact_ns("run_trace", ns));
  const auto n = TRY(term_lookup(ns));
  if (!n) return std::vector<DeserializedGrain>{};
  const auto r = TRY(term_lookup(run));
  if (!r) return std::vector<DeserializedGrain>{};
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*r));
  p.push_back(Value::integer(read_util::bound(std::min(limit, kPageCap))));
  Rows rows =
      TRY(db_->query("SELECT g.blob FROM run_idx r JOIN grains g ON g.seq = r.seq\n"
                     "                 WHERE r.ns = ?1 AND r.run = ?2 ORDER BY r.seq DESC LIMIT ?3",
                     std::move(p)));
  std::vector<DeserializedGrain> out = TRY(read_util::decode_rows(rows, 0));
  TRY(egress_exit(std::string(ns), out));
  return out;
}

StoreResult<std::vector<DeserializedGrain>> Ombry::run_yield(std::string_view ns,
                                                             std::string_view run,
                                                             std::uint64_t limit) {
  TRY(ombry_core::ns::require_exact_ns("run_yield", ns));
  const std::vector<DeserializedGrain> trace = TRY(run_trace(ns, run, limit));
  std::set<Hash> seen;
  for (const auto& g : trace) seen.insert(g.hash());
  std::vector<DeserializedGrain> out;
  for (const auto& g : trace) {
    if (out.size() >= limit) break;
    for (auto& child : TRY(grains_derived_from(g.hash()))) {
      if (!seen.insert(child.hash()).second) continue;
      out.push_back(std::move(child));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

StoreResult<std::vector<std::string>> Ombry::runs_touching(std::string_view ns, const Hash& hash,
                                                           std::uint64_t depth) {
  TRY(ombry_core::ns::require_exact_ns("runs_touching", ns));
  const std::uint64_t d = std::min(depth, kDerivationDepthCap);
  std::vector<std::string> runs;
  std::set<std::string> run_seen;
  std::set<Hash> visited{hash};
  std::vector<Hash> frontier{hash};
  for (std::uint64_t level = 0; level <= d && !frontier.empty(); ++level) {
    std::vector<Hash> next;
    for (const Hash& h : frontier) {
      auto got = get(h);
      if (got.ok()) {
        const DeserializedGrain& g = got.value();
        if (auto run = str_field(g, "run_id"); run && run_seen.insert(*run).second)
          runs.push_back(*run);
        if (auto parent_hex = g.get_str("derived_from")) {
          auto parent = Hash::from_hex(*parent_hex);
          if (parent.ok() && !visited.contains(parent.value())) {
            auto pg = get(parent.value());
            if (pg.ok() && ns_of(pg.value()) == ns) {
              visited.insert(parent.value());
              next.push_back(parent.value());
            }
          }
        }
      }
      for (const auto& child : TRY(grains_derived_from(h))) {
        if (ns_of(child) != ns) continue;
        if (visited.insert(child.hash()).second) next.push_back(child.hash());
      }
    }
    frontier = std::move(next);
  }
  for (std::string& run : TRY(runs_executing(ns, hash))) {
    if (run_seen.insert(run).second) runs.push_back(std::move(run));
  }
  return runs;
}

StoreResult<std::vector<std::string>> Ombry::runs_executing(std::string_view ns, const Hash& tool) {
  TRY(ombry_core::ns::require_exact_ns("runs_executing", ns));
  std::vector<std::string> out;
  auto got = get(tool);
  if (!got.ok()) return out;
  const DeserializedGrain& def = got.value();
  if (def.grain_type() != ombry_core::types::GrainType::Tool ||
      def.get_str("kind") != std::string_view("definition"))
    return out;
  const std::string target = tool.to_hex();
  const auto tools = TRY(recent_inner(ns, static_cast<std::uint8_t>(4), kToolScan, false));
  std::set<std::string> met;
  for (const auto& g : tools) {
    if (g.get_str("spec_hash") != std::string_view(target)) continue;
    if (auto run = str_field(g, "run_id"); run && met.insert(*run).second) out.push_back(*run);
  }
  return out;
}

StoreResult<std::vector<std::pair<std::string, Hash>>> Ombry::step_actions(
    std::string_view ns, const Hash& workflow, const std::optional<std::string>& node,
    std::uint64_t limit) {
  std::vector<std::pair<std::string, Hash>> out;
  TRY(ombry_core::ns::require_exact_ns("step_actions", ns));
  const auto n = TRY(term_lookup(ns));
  if (!n) return out;
  const auto o = TRY(term_lookup(workflow.to_hex()));
  if (!o) return out;
  std::vector<std::int64_t> rels;
  if (node) {
    const auto r = TRY(term_lookup(std::string(kStepActionPrefix) + *node));
    if (!r) return out;
    rels.push_back(*r);
  } else {
    for (const auto& [id, term] : TRY(terms_with_prefix(kStepActionPrefix))) rels.push_back(id);
    if (rels.empty()) return out;
  }
  const std::uint64_t m = std::min(limit, kPageCap);
  struct Record {
    std::int64_t seq, s, p;
  };
  std::vector<Record> records;
  for (std::int64_t rel : rels) {
    Params p;
    p.push_back(Value::integer(*n));
    p.push_back(Value::integer(*o));
    p.push_back(Value::integer(rel));
    p.push_back(Value::integer(read_util::bound(m)));
    Rows rows =
        TRY(db_->query("SELECT seq, s, p FROM osp WHERE ns=?1 AND o=?2 AND p=?3 AND cur=1\n"
                       "                 ORDER BY seq DESC LIMIT ?4",
                       std::move(p)));
    for (const Row& r : rows) {
      const auto seq = r.integer(0);
      const auto s = r.integer(1);
      const auto pr = r.integer(2);
      if (seq && s && pr) records.push_back({*seq, *s, *pr});
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.seq > b.seq; });
  for (const Record& rec : records) {
    const auto subject = TRY(term_str(rec.s));
    if (!subject) continue;
    const auto relation = TRY(term_str(rec.p));
    if (!relation) continue;
    const auto name = ombry_core::types::workflow::step_action_node(*relation);
    if (!name) continue;
    auto h = Hash::from_hex(*subject);
    if (!h.ok()) continue;
    out.emplace_back(std::string(*name), h.value());
  }
  if (out.size() > m) out.resize(static_cast<std::size_t>(m));
  return out;
}

}  // namespace ombry_store
