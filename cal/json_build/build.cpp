// The builder's entry: whole-object checks, dispatch over the twelve kinds
// and the common tail every kind runs after its own part.
#include <vector>

#include "cal/json_build/arms.h"
#include "cal/json_build/json_build.h"
#include "cal/json_build/readers.h"
#include "core/types/registry.h"

namespace ombry_cal::json_build {

namespace {

using detail::refuse;

// The serialiser admits 255 open containers inside a field value. Deeper
// values are refused before anything copies them: copies of JSON values
// recurse, and a host can send megabytes of "[[[[".
constexpr std::size_t kMaxValueDepth = 255;

// Iterative, so the check itself is safe on any depth.
bool nested_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> work{{&value, 0}};
  while (!work.empty()) {
    auto [v, depth] = work.back();
    work.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& e : *v) work.emplace_back(&e, depth + 1);
  }
  return false;
}

ombry::Result<void, OmbryError> whole_object_checks(const Json& fields) {
  if (const Json* run_id = detail::member(fields, "run_id")) {
    if (run_id->is_string()) {
      TRY(types::grain::validate_run_id(run_id->get_ref<const std::string&>()));
    } else if (!run_id->is_null()) {
      return ombry::err(refuse("'run_id' must be a string"));
    }
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().is_string() &&
        it.value().get_ref<const std::string&>().find('\0') != std::string::npos) {
      return ombry::err(refuse("field '" + it.key() +
                               "' contains null bytes, which are not permitted in text fields"));
    }
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (nested_deeper_than(it.value(), kMaxValueDepth)) {
      return ombry::err(OmbryError::format("msgpack nesting too deep"));
    }
  }
  return {};
}

// Steps 1 to 12 of the common fields: "namespace" to "derived_from".
ombry::Result<void, OmbryError> apply_common_fields(const Json& f, types::GrainCommon& c) {
  using namespace detail;
  if (auto v = read_string(f, "namespace")) c.namespace_ = std::move(*v);
  if (auto v = read_string(f, "user_id")) c.user_id = std::move(*v);
  if (auto v = read_number(f, "confidence")) {
    if (!(*v >= 0.0 && *v <= 1.0)) {
      return ombry::err(
          refuse("confidence must be between 0.0 and 1.0, got " + plain_number_text(*v)));
    }
    c.confidence = *v;
  }
  if (auto v = read_string(f, "source_type")) c.source_type = std::move(*v);
  if (auto v = read_integer(f, "created_at")) c.created_at = *v;
  if (auto v = read_integer(f, "valid_from")) c.valid_from = *v;
  if (auto v = read_integer(f, "valid_to")) c.valid_to = *v;
  if (auto v = read_integer(f, "system_valid_from")) c.system_valid_from = *v;
  if (auto v = read_integer(f, "system_valid_to")) c.system_valid_to = *v;
  if (auto v = read_number(f, "importance")) c.importance = *v;
  if (auto v = read_string(f, "embedding_text")) c.embedding_text = std::move(*v);
  if (auto v = read_string(f, "derived_from")) c.derived_from = std::move(*v);
  return {};
}

void apply_tags(const Json& f, types::GrainCommon& c) {
  const Json* v = detail::member(f, "tags");
  if (v == nullptr) v = detail::member(f, "structural_tags");
  if (v == nullptr || !v->is_array()) return;
  auto tags = detail::string_list(*v);
  if (!tags.empty()) c.structural_tags = std::move(tags);
}

ombry::Result<void, OmbryError> common_tail(const Json& f, std::string_view kind,
                                            types::GrainCommon& c) {
  TRY(apply_common_fields(f, c));
  if (auto related = TRY(parse_related_to(f))) c.related_to = std::move(*related);
  if (auto v = detail::read_string(f, "author_did")) c.author_did = std::move(*v);
  apply_tags(f, c);
  if (auto extras = collect_context_extras(f, kind)) {
    // The store reads the typed field; the context keeps the text as given.
    if (const Json* t = detail::member(*extras, "temporal_type"); t && t->is_string()) {
      c.temporal_type = types::parse_temporal_type(t->get_ref<const std::string&>());
    }
    c.context = std::move(*extras);
  }
  c.extra_fields = collect_extra_fields(f, kind);
  return {};
}

template <class G>
ombry::Result<BuiltGrain, OmbryError> finish(ombry::Result<G, OmbryError> arm, const Json& f,
                                             std::string_view kind) {
  if (!arm.ok()) return ombry::err(std::move(arm).error());
  G g = std::move(arm).value();
  TRY(common_tail(f, kind, g.common));
  return BuiltGrain(std::in_place_type<G>, std::move(g));
}

}  // namespace

const types::AddableDyn& as_addable(const BuiltGrain& grain) {
  return std::visit([](const auto& g) -> const types::AddableDyn& { return g; }, grain);
}

std::string unbuildable_type_message(std::string_view kind) {
  std::string list;
  for (const auto& m : types::registry::GRAIN_TYPES) {
    if (!m.host_addable) continue;
    if (!list.empty()) list += ", ";
    list += m.name;
  }
  auto type = types::registry::from_str(kind);
  if (!type) return "unknown grain type: '" + std::string(kind) + "'. Valid types: " + list + ".";
  const auto& meta = types::registry::meta(*type);
  if (!meta.host_addable) {
    return "grain type '" + std::string(kind) +
           "' is engine-authored and cannot be created by a host. It is emitted by an analyzer "
           "and moved through review by the audit path \xE2\x80\x94 query it with RECALL " +
           std::string(meta.plural) + ". Host-addable types: " + list + ".";
  }
  return "grain type '" + std::string(meta.name) +
         "' is declared host-addable but has no builder \xE2\x80\x94 this is an Ombry bug, "
         "please report it. Types that do build: " +
         list + ".";
}

ombry::Result<BuiltGrain, OmbryError> build_typed_grain(std::string_view kind, const Json& fields) {
  if (!fields.is_object()) return ombry::err(refuse("grain fields must be a JSON object"));
  TRY(whole_object_checks(fields));
  using namespace detail;
  const Json& f = fields;
  if (kind == "fact") return finish(build_fact(f), f, kind);
  if (kind == "tool") return finish(build_tool_from_json(f), f, kind);
  if (kind == "goal") return finish(build_goal(f), f, kind);
  if (kind == "event") return finish(build_event(f), f, kind);
  if (kind == "state") return finish(build_state(f), f, kind);
  if (kind == "skill") return finish(build_skill_from_json(f), f, kind);
  if (kind == "trigger") return finish(build_trigger_from_json(f), f, kind);
  if (kind == "consent") return finish(build_consent(f), f, kind);
  if (kind == "workflow") return finish(build_workflow_from_json(f), f, kind);
  if (kind == "reasoning") return finish(build_reasoning(f), f, kind);
  if (kind == "consensus") return finish(build_consensus(f), f, kind);
  if (kind == "observation") return finish(build_observation(f), f, kind);
  return ombry::err(refuse(unbuildable_type_message(kind)));
}

}  // namespace ombry_cal::json_build
