// Direct reads through the facade: one grain by hash, existence and the
// grain count. The rights check of a grain read follows the read, since the
// namespace is known only from the grain.
#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/registry.h"
#include "store/governance.h"

namespace ombry_cal::ombry_facade {

namespace {

std::string namespace_of(const DeserializedGrain& g) {
  return std::string(g.get_str("namespace").value_or("shared"));
}

}  // namespace

StoreResult<Json> OmbryFacade::get(const Hash& hash) const {
  StoreResult<DeserializedGrain> read = [&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.get(hash);
  }();
  DeserializedGrain grain = TRY(std::move(read));
  TRY(rights().check(Verb::Read, namespace_of(grain)));
  Json out = Json::object();
  for (const auto& [k, v] : grain.fields()) out[k] = v;
  out["grain_type"] = std::string(ombry_core::types::as_str(grain.grain_type()));
  return out;
}

StoreResult<bool> OmbryFacade::exists(const Hash& hash) const {
  AuthzSet r = rights();
  std::lock_guard<std::mutex> lock(store_mutex_);
  if (r.unrestricted) return ombry_store::Ombry::has_grain(store_.db(), hash);
  StoreResult<DeserializedGrain> read = store_.get(hash);
  if (!read.ok()) {
    if (read.error().kind() == ombry_core::ErrorKind::NotFound) return false;
    return ombry::err(std::move(read).error());
  }
  TRY(r.check(Verb::Read, namespace_of(*read)));
  return true;
}

StoreResult<std::uint64_t> OmbryFacade::count() const {
  TRY(rights().check(Verb::Read, "*"));
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.grain_count();
}

}  // namespace ombry_cal::ombry_facade

namespace ombry_cal::ombry_facade {

namespace {

ombry_store::Direction direction_of(const std::string& text) {
  if (text == "both") return ombry_store::Direction::Both;
  if (text == "in") return ombry_store::Direction::In;
  return ombry_store::Direction::Out;
}

ombry_store::Axis axis_of(const std::string& text) {
  return text == "knowledge" ? ombry_store::Axis::Knowledge : ombry_store::Axis::World;
}

std::uint32_t walk_depth(std::uint32_t depth) { return depth == 0 ? 1 : std::min(depth, 4U); }

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

// The grains a principal may read, each as its JSON object; the others are
// left out without a word.
Json readable(const AuthzSet& r, const std::vector<DeserializedGrain>& grains) {
  Json out = Json::array();
  for (const DeserializedGrain& g : grains)
    if (r.unrestricted || r.allows(Verb::Read, namespace_of(g))) out.push_back(grain_json(g));
  return out;
}

}  // namespace

StoreResult<std::vector<facade::VersionEntry>> OmbryFacade::get_history(
    const std::string& ns, const std::string& subject, const std::string& relation) const {
  TRY(rights().check(Verb::Read, ns));
  std::vector<ombry_store::HistoryEntry> history = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.history(ns, subject, relation);
  }());
  std::vector<facade::VersionEntry> out;
  out.reserve(history.size());
  for (ombry_store::HistoryEntry& h : history) {
    facade::VersionEntry v;
    v.hash = h.hash;
    v.object = std::move(h.object);
    v.created_at = h.created_at;
    v.confidence = h.confidence;
    v.superseded_by = h.superseded_by;
    out.push_back(std::move(v));
  }
  return out;
}

StoreResult<Json> OmbryFacade::cal_related(const std::string& start,
                                           const std::vector<std::string>& relations,
                                           const std::string& direction, std::uint32_t depth,
                                           std::uint64_t limit) const {
  const std::string ns = working_ns();
  TRY(rights().check(Verb::Read, ns));
  std::vector<std::string> walk = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.related(ns, start, relations, direction_of(direction), walk_depth(depth),
                          std::min<std::uint64_t>(limit, 256));
  }());
  return string_array(walk);
}

StoreResult<Json> OmbryFacade::cal_related_scoped(const std::vector<std::string>& namespaces,
                                                  const std::string& start,
                                                  const std::vector<std::string>& relations,
                                                  const std::string& direction, std::uint32_t depth,
                                                  std::uint64_t limit) const {
  if (namespaces.empty()) return cal_related(start, relations, direction, depth, limit);
  std::shared_ptr<const AuthzSet> r = rights_snapshot();
  for (const std::string& ns : namespaces) TRY(r->check(Verb::Read, ns));
  std::vector<std::string> walk = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.related_scoped(namespaces, start, relations, direction_of(direction),
                                 walk_depth(depth), std::min<std::uint64_t>(limit, 256));
  }());
  return string_array(walk);
}

StoreResult<std::optional<Json>> OmbryFacade::cal_entity_at(const std::string& subject,
                                                            const std::string& relation,
                                                            std::int64_t at_ms,
                                                            const std::string& axis) const {
  const std::string ns = working_ns();
  TRY(rights().check(Verb::Read, ns));
  std::optional<DeserializedGrain> g = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.entity_at(ns, subject, relation, at_ms, axis_of(axis));
  }());
  if (!g) return std::optional<Json>{};
  return std::optional<Json>(grain_json(*g));
}

StoreResult<std::vector<std::pair<std::string, Json>>> OmbryFacade::cal_entity_at_scoped(
    const std::vector<std::string>& namespaces, const std::string& subject,
    const std::string& relation, std::int64_t at_ms, const std::string& axis) const {
  std::vector<std::pair<std::string, Json>> out;
  if (namespaces.empty()) {
    std::optional<Json> one = TRY(cal_entity_at(subject, relation, at_ms, axis));
    if (one) out.emplace_back(std::string(), std::move(*one));
    return out;
  }
  std::shared_ptr<const AuthzSet> r = rights_snapshot();
  for (const std::string& ns : namespaces) TRY(r->check(Verb::Read, ns));
  auto found = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.entity_at_scoped(namespaces, subject, relation, at_ms, axis_of(axis));
  }());
  for (auto& [ns, g] : found) out.emplace_back(std::move(ns), grain_json(g));
  return out;
}

StoreResult<Json> OmbryFacade::cal_run_trace(const std::string& run_id, std::uint64_t limit) const {
  const std::string ns = working_ns();
  std::shared_ptr<const AuthzSet> r = rights_snapshot();
  TRY(r->check(Verb::Read, ns));
  std::lock_guard<std::mutex> lock(store_mutex_);
  std::vector<DeserializedGrain> recorded = TRY(store_.run_trace(ns, run_id, limit));
  std::vector<DeserializedGrain> produced = TRY(store_.run_yield(ns, run_id, limit));
  Json out = Json::object();
  Json rec = Json::array();
  for (const DeserializedGrain& g : recorded) rec.push_back(grain_json(g));
  out["recorded"] = std::move(rec);
  // What a run produced may lie in other namespaces: only those the
  // principal may read are shown.
  out["produced"] = readable(*r, produced);
  return out;
}

StoreResult<std::vector<std::string>> OmbryFacade::cal_runs_touching(const Hash& hash,
                                                                     std::uint32_t depth) const {
  const std::string ns = working_ns();
  TRY(rights().check(Verb::Read, ns));
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.runs_touching(ns, hash, depth);
}

StoreResult<std::vector<Json>> OmbryFacade::cal_derived_from(const Hash& parent) const {
  std::shared_ptr<const AuthzSet> r = rights_snapshot();
  std::vector<Json> out;
  if (r->unrestricted || r->allows(Verb::Read, "*")) {
    std::vector<DeserializedGrain> children = TRY([&] {
      std::lock_guard<std::mutex> lock(store_mutex_);
      return store_.grains_derived_from(parent);
    }());
    for (const DeserializedGrain& g : children) out.push_back(grain_json(g));
    return out;
  }
  DeserializedGrain p = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.get(parent);
  }());
  TRY(r->check(Verb::Read, namespace_of(p)));
  std::vector<DeserializedGrain> children = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.grains_derived_from(parent);
  }());
  for (Json& j : readable(*r, children)) out.push_back(std::move(j));
  return out;
}

StoreResult<std::vector<facade::ForkGroupInfo>> OmbryFacade::open_forks() const {
  TRY(rights().check(Verb::Read, "*"));
  std::vector<ombry_store::ForkGroup> groups = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.open_forks();
  }());
  std::vector<facade::ForkGroupInfo> out;
  for (ombry_store::ForkGroup& g : groups) {
    facade::ForkGroupInfo info;
    info.namespace_ = std::move(g.ns);
    info.subject = std::move(g.subject);
    info.relation = std::move(g.relation);
    for (const Hash& h : g.heads) info.heads.push_back(h.to_hex());
    out.push_back(std::move(info));
  }
  return out;
}

StoreResult<std::vector<std::pair<std::string, double>>> OmbryFacade::cal_novelty(
    const std::string& text, const std::optional<std::string>& subject,
    const std::optional<std::string>& relation, std::uint64_t k) const {
  const std::string ns = working_ns();
  TRY(rights().check(Verb::Read, ns));
  const std::uint64_t n = k == 0 ? 1 : std::min<std::uint64_t>(k, 64);
  auto near = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.nearest_semantic(ns, subject, relation, text, n);
  }());
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [h, d] : near) out.emplace_back(h.to_hex(), static_cast<double>(d));
  return out;
}

StoreResult<Json> OmbryFacade::cal_stats() const {
  TRY(rights().check(Verb::Read, "*"));
  ombry_store::StoreStats s = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.stats();
  }());
  auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  Json out = Json::object();
  out["current"] = u(s.current);
  out["events_indexed"] = u(s.events_indexed);
  out["grains"] = u(s.grains);
  out["ops"] = u(s.ops);
  out["terms"] = u(s.terms);
  out["triples"] = u(s.triples);
  return out;
}

StoreResult<Json> OmbryFacade::cal_verify() const {
  TRY(rights().check(Verb::Read, "*"));
  ombry_store::VerifyReport r = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.verify();
  }());
  return r.to_json();
}

StoreResult<Hash> OmbryFacade::cal_remember(const std::string& content,
                                            const std::optional<std::string>& session_id,
                                            const std::optional<std::string>& role,
                                            const std::optional<std::string>& run_id) const {
  const std::string ns = working_ns();
  TRY(check_verb(Verb::Write, ns));
  TRY(check_guarded(ns));
  ombry_store::CaptureOptions options;
  std::string principal = session_principal();
  if (!principal.empty()) options.observer = std::move(principal);
  options.session_id = session_id;
  options.role = role;
  options.run_id = run_id;
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.capture(ns, content, options);
}

}  // namespace ombry_cal::ombry_facade
