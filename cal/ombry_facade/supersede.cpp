// SUPERSEDE through the facade: the rights on the old and the new
// namespace, ingress, build, and the store's supersession write; MERGE of
// an open fork.
#include "cal/json_build/json_build.h"
#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/fact.h"

namespace ombry_cal::ombry_facade {

namespace json_build = ombry_cal::json_build;

namespace {

// Writes the built grain as the next version of `old_hash`; the caller
// holds the store mutex.
class SupersedeSink final : public json_build::GrainSink<Hash> {
 public:
  SupersedeSink(ombry_store::Ombry& store, const Hash& old_hash)
      : store_(store), old_hash_(old_hash) {}
  ombry::Result<Hash, OmbryError> consume(const json_build::BuiltGrain& grain) override {
    return store_.supersede(old_hash_, json_build::as_addable(grain));
  }

 private:
  ombry_store::Ombry& store_;
  Hash old_hash_;
};

}  // namespace

StoreResult<Hash> OmbryFacade::cal_supersede(const Hash& old_hash, const std::string& kind,
                                             const Json& fields) const {
  // The rights and the mount test run for every principal: an unrestricted
  // one may still not write through a mount.
  DeserializedGrain old = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.get(old_hash);
  }());
  std::string old_ns(old.get_str("namespace").value_or("shared"));
  TRY(check_verb(Verb::Supersede, old_ns));
  TRY(check_guarded(old_ns));
  std::string new_ns = write_namespace(fields);
  if (new_ns != old_ns) {
    TRY(check_verb(Verb::Supersede, new_ns));
    TRY(check_guarded(new_ns));
  }
  std::optional<Json> transformed = TRY(ingress_fields(fields));
  std::lock_guard<std::mutex> lock(store_mutex_);
  SupersedeSink sink(store_, old_hash);
  return json_build::build_grain_from_json(kind, transformed ? *transformed : fields, sink);
}

StoreResult<Hash> OmbryFacade::cal_merge(const std::string& subject, const std::string& relation,
                                         const std::string& object, double confidence,
                                         const std::string& because) const {
  // MERGE writes its fact as given: no ingress transform, no confidence
  // guard, as the store's own supersession write does.
  const std::string ns = working_ns();
  TRY(check_verb(Verb::Supersede, ns));
  TRY(check_guarded(ns));
  ombry_core::types::Fact fact(subject, relation, object);
  fact.common.namespace_ = ns;
  fact.common.confidence = confidence;
  fact.common.created_at = std::max<std::int64_t>(now(), 0);
  // The grain model keeps the justification as a top-level extra field.
  fact.common.extra_fields.insert_or_assign("supersession_justification", Json(because));
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.merge_heads(std::move(fact));
}

}  // namespace ombry_cal::ombry_facade
