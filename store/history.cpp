// History and time-axis reads: the versions of an entity along its
// supersedes links, and what the memory said about it at a point in time,
// on the world axis (the grains' own validity) or the knowledge axis (what
// had been recorded by then).
#include <cmath>
#include <set>

#include "common/ascii.h"
#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

std::string trimmed_lower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) c = ombry::ascii::to_lower(c);
  return out;
}

// A knowledge-axis walk on a sound store ends at the first version; a
// cyclic chain must still end, so the walk takes no more lookups than the
// walk to a current head does.
constexpr int kKnowledgeWalkSteps = 64;

}  // namespace

std::optional<Axis> Axis::parse(std::string_view text) {
  const std::string t = trimmed_lower(text);
  if (t.empty() || t == "world") return Axis(Axis::World);
  if (t == "knowledge") return Axis(Axis::Knowledge);
  return std::nullopt;
}

std::optional<Direction> Direction::parse(std::string_view text) {
  const std::string t = trimmed_lower(text);
  if (t.empty() || t == "out") return Direction(Direction::Out);
  if (t == "in") return Direction(Direction::In);
  if (t == "both") return Direction(Direction::Both);
  return std::nullopt;
}

StoreResult<std::vector<HistoryEntry>> Ombry::history(std::string_view ns, std::string_view subject,
                                                      std::string_view relation) {
  std::vector<HistoryEntry> out;
  const auto head = TRY(latest(ns, subject, relation));
  if (!head) return out;
  Hash cur = head->hash();
  for (;;) {
    Params p;
    p.push_back(read_util::hash_value(cur));
    Rows rows = TRY(db_->query_hot(
        "SELECT blob, superseded_by, supersedes FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) break;
    const Row& r = rows[0];
    if (const auto* blob = r.blob_ref(0)) {
      const DeserializedGrain g = TRY(read_util::decode(*blob));
      HistoryEntry e;
      e.hash = cur;
      e.object = std::string(g.get_str("object").value_or(""));
      e.created_at = g.get_i64("created_at").value_or(0);
      e.confidence = g.get_f64("confidence").value_or(0.0);
      e.superseded_by = read_util::hash_cell(r, 1);
      out.push_back(std::move(e));
    }
    const auto prev = read_util::hash_cell(r, 2);
    if (!prev || out.size() > 512) break;
    cur = *prev;
  }
  if (!out.empty()) {
    std::vector<std::string> objects;
    objects.reserve(out.size());
    for (const auto& e : out) objects.push_back(e.object);
    TRY(egress_strings_exit(std::string(ns), std::nullopt, objects));
    for (std::size_t i = 0; i < out.size() && i < objects.size(); ++i)
      out[i].object = std::move(objects[i]);
  }
  return out;
}

StoreResult<std::optional<DeserializedGrain>> Ombry::entity_at(std::string_view ns,
                                                               std::string_view subject,
                                                               std::string_view relation,
                                                               std::int64_t at, Axis axis) {
  using Out = std::optional<DeserializedGrain>;
  TRY(ombry_core::ns::require_exact_ns("entity_at", ns));
  if (axis == Axis::World) {
    const auto n = TRY(term_lookup(ns));
    const auto s = TRY(term_lookup(subject));
    const auto r = TRY(term_lookup(relation));
    if (!n || !s || !r) return Out();
    Params p;
    p.push_back(Value::integer(*n));
    p.push_back(Value::integer(*s));
    p.push_back(Value::integer(*r));
    p.push_back(Value::integer(at));
    // The versions of a key are few: the latest is picked here rather than
    // by ORDER BY, whose sort would build a temporary table per call.
    Rows rows =
        TRY(db_->query_hot("SELECT tr.seq, COALESCE(g.vf, g.created_at) FROM triples tr\n"
                           "                         JOIN grains g ON g.seq = tr.seq\n"
                           "                         WHERE tr.ns=?1 AND tr.s=?2 AND tr.p=?3\n"
                           "                           AND g.svt IS NULL\n"
                           "                           AND (g.vf IS NULL OR g.vf <= ?4)\n"
                           "                           AND (g.vt IS NULL OR g.vt > ?4)",
                           std::move(p)));
    // ORDER BY COALESCE(vf, created_at) DESC, seq DESC: a missing time
    // sorts below every time.
    const Row* best = nullptr;
    auto key = [](const Row& r) {
      return std::pair(r.integer(1).value_or(INT64_MIN), r.integer(0).value_or(INT64_MIN));
    };
    for (const Row& r : rows) {
      if (best == nullptr || (r.integer(1).has_value() && !best->integer(1).has_value()) ||
          (r.integer(1).has_value() == best->integer(1).has_value() && key(r) > key(*best)))
        best = &r;
    }
    if (best == nullptr || !best->integer(0)) return Out();
    Params q;
    q.push_back(Value::integer(*best->integer(0)));
    rows = TRY(db_->query_hot("SELECT blob FROM grains WHERE seq = ?1", std::move(q)));
    if (rows.empty() || !rows[0].blob_ref(0)) return Out();
    DeserializedGrain g = TRY(read_util::decode(*rows[0].blob_ref(0)));
    TRY(egress_one(std::string(ns), g));
    return Out(std::move(g));
  }
  const auto head = TRY(latest(ns, subject, relation));
  if (!head) return Out();
  Hash cur = head->hash();
  for (int step = 0; step < kKnowledgeWalkSteps; ++step) {
    Params p;
    p.push_back(read_util::hash_value(cur));
    Rows rows = TRY(
        db_->query_hot("SELECT svf, supersedes, blob FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) return Out();
    const Row& r = rows[0];
    const auto svf = r.integer(0);
    if (svf && *svf > at) {
      const auto* prev = r.blob_ref(1);
      if (!prev) return Out();
      if (prev->size() < Hash::kSize) return ombry::err(read_util::short_hash(prev->size()));
      cur = *read_util::hash_cell(r, 1);
      continue;
    }
    const auto* blob = r.blob_ref(2);
    DeserializedGrain g = TRY(read_util::decode(blob ? *blob : std::vector<std::uint8_t>{}));
    TRY(egress_one(std::string(ns), g));
    return Out(std::move(g));
  }
  return ombry::err(OmbryError(ErrorKind::SupersessionUnbounded, head->hash()));
}

StoreResult<std::vector<std::pair<std::string, DeserializedGrain>>> Ombry::entity_at_scoped(
    const std::vector<std::string>& namespaces, std::string_view subject, std::string_view relation,
    std::int64_t at, Axis axis) {
  std::vector<std::pair<std::string, DeserializedGrain>> out;
  std::set<std::string> done;
  for (const std::string& ns : namespaces) {
    TRY(ombry_core::ns::require_exact_ns("entity_at", ns));
    if (!done.insert(ns).second) continue;
    if (auto g = TRY(entity_at(ns, subject, relation, at, axis))) out.emplace_back(ns, *g);
  }
  return out;
}

}  // namespace ombry_store
