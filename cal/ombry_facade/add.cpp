// The write road of new grains: namespace, write right, ingress, build,
// sink. The store's batch write serialises, hashes, indexes and commits.
#include <utility>

#include "cal/json_build/json_build.h"
#include "cal/json_build/sinks.h"
#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {

namespace json_build = ombry_cal::json_build;

namespace {

// Grains here are rights and audit trails: writing one through an ordinary
// write would forge a grant or a harness record.
bool is_guarded_ns(std::string_view ns) { return ns == "agent:authz" || ns == "agent:harness"; }

// Writes the grain as a batch of one; the caller holds the store mutex.
class AddSink final : public json_build::GrainSink<Hash> {
 public:
  explicit AddSink(ombry_store::Ombry& store) : store_(store) {}
  ombry::Result<Hash, OmbryError> consume(const json_build::BuiltGrain& grain) override {
    std::vector<const ombry_core::types::AddableDyn*> one{&json_build::as_addable(grain)};
    std::vector<Hash> hashes = TRY(store_.add_batch_inner(one));
    if (hashes.empty()) return ombry::err(OmbryError::internal("batch write returned no hash"));
    return hashes.front();
  }

 private:
  ombry_store::Ombry& store_;
};

class AddIfNovelSink final : public json_build::GrainSink<std::pair<Hash, bool>> {
 public:
  explicit AddIfNovelSink(ombry_store::Ombry& store) : store_(store) {}
  ombry::Result<std::pair<Hash, bool>, OmbryError> consume(
      const json_build::BuiltGrain& grain) override {
    return store_.add_dyn_if_novel(json_build::as_addable(grain));
  }

 private:
  ombry_store::Ombry& store_;
};

bool names_own_namespace(const Json& fields) {
  const Json* ns = ombry_core::json_member(fields, "namespace");
  return ns != nullptr && ns->is_string();
}

bool is_structural_key(std::string_view k) {
  return k == "namespace" || k == "session_id" || k == "run_id" || k == "parent";
}

}  // namespace

StoreResult<void> ingress_value_tree(Json& value, const TextTransform& transform) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      std::optional<std::string> replaced = TRY(transform(v->get_ref<const std::string&>()));
      if (replaced) *v = std::move(*replaced);
    } else if (v->is_array()) {
      // Pushed in reverse so elements are visited in order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      std::vector<Json*> members;
      for (auto it = v->begin(); it != v->end(); ++it)
        if (!is_structural_key(it.key())) members.push_back(&it.value());
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(*it);
    }
  }
  return {};
}

std::string OmbryFacade::write_namespace(const Json& fields) const {
  const Json* ns = ombry_core::json_member(fields, "namespace");
  if (ns != nullptr && ns->is_string()) return ns->get<std::string>();
  return default_namespace_.value_or("shared");
}

StoreResult<void> OmbryFacade::check_guarded(std::string_view ns) const {
  if (!is_guarded_ns(ns)) return {};
  if (rights_snapshot()->unrestricted) return {};
  return check_verb(Verb::Admin, "*");
}

StoreResult<void> OmbryFacade::check_write(const Json& fields) const {
  std::string ns = write_namespace(fields);
  TRY(check_verb(Verb::Write, ns));
  TRY(check_guarded(ns));
  // Fields without a namespace build a grain stored under "shared".
  if (!names_own_namespace(fields) && ns != "shared") TRY(check_verb(Verb::Write, "shared"));
  return {};
}

StoreResult<std::optional<Json>> OmbryFacade::ingress_for(const std::string& ns,
                                                          const Json& fields) const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  if (!TRY(store_.ingress_active(ns))) return std::optional<Json>{};
  Json copy = fields;
  if (!copy.is_object()) return std::optional<Json>(std::move(copy));
  auto text = [&](const std::string& t) { return store_.ingress_transform_text(ns, t); };
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    const std::string& key = it.key();
    if (is_structural_key(key) || key == "node_id" || key == "relation" || key == "supersedes" ||
        key == "author_did" || key == "derived_from")
      continue;
    if (key == "subject" || key == "user_id" || key == "observer") {
      if (!it.value().is_string()) continue;
      std::optional<std::string> token =
          TRY(store_.ingress_transform_identity(ns, it.value().get_ref<const std::string&>()));
      if (token) it.value() = std::move(*token);
      continue;
    }
    TRY(ingress_value_tree(it.value(), text));
  }
  return std::optional<Json>(std::move(copy));
}

StoreResult<std::optional<Json>> OmbryFacade::ingress_fields(const Json& fields) const {
  return ingress_for(write_namespace(fields), fields);
}

StoreResult<Hash> OmbryFacade::cal_add(const std::string& kind, const Json& fields) const {
  TRY(check_write(fields));
  std::optional<Json> transformed = TRY(ingress_fields(fields));
  std::lock_guard<std::mutex> lock(store_mutex_);
  AddSink sink(store_);
  return json_build::build_grain_from_json(kind, transformed ? *transformed : fields, sink);
}

StoreResult<std::pair<Hash, bool>> OmbryFacade::cal_add_if_novel(const std::string& kind,
                                                                 const Json& fields) const {
  TRY(check_write(fields));
  std::optional<Json> transformed = TRY(ingress_fields(fields));
  std::lock_guard<std::mutex> lock(store_mutex_);
  AddIfNovelSink sink(store_);
  return json_build::build_grain_from_json(kind, transformed ? *transformed : fields, sink);
}

StoreResult<std::vector<Hash>> OmbryFacade::cal_add_batch(
    const std::vector<BatchItem>& items) const {
  for (const auto& [kind, fields] : items) TRY(check_write(fields));
  json_build::CollectSink sink;
  for (const auto& [kind, fields] : items) {
    std::optional<Json> transformed = TRY(ingress_fields(fields));
    TRY(json_build::build_grain_from_json(kind, transformed ? *transformed : fields, sink));
  }
  std::vector<const ombry_core::types::AddableDyn*> grains;
  grains.reserve(sink.grains().size());
  for (const auto& g : sink.grains()) grains.push_back(g.get());
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.add_batch_inner(grains);
}

}  // namespace ombry_cal::ombry_facade
