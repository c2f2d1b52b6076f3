// Building typed grains from JSON: the one road from a kind name and a JSON
// object of fields to a grain of one of the twelve host-buildable kinds.
// build_grain_from_json checks the object as a whole, runs the kind's arm,
// then the common tail (common fields, related grains, author, tags, context
// extras, extra fields) and finally hands the finished grain, read only, to
// a GrainSink. The first refusal ends the build before the sink is called,
// so nothing is written, collected or addressed. Every refusal of the
// builder is VAL-E001; errors of the sink pass through unchanged.
//
// The builder keeps no state: any thread, any number of concurrent builds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/consensus.h"
#include "core/types/consent.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "core/types/goal.h"
#include "core/types/observation.h"
#include "core/types/reasoning.h"
#include "core/types/skill.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"
#include "core/types/workflow.h"

namespace ombry_cal::json_build {

using ombry_core::Json;
using ombry_core::OmbryError;
namespace types = ombry_core::types;

// A finished grain of one of the twelve buildable kinds.
using BuiltGrain = std::variant<types::Fact, types::Event, types::State, types::Workflow,
                                types::Tool, types::Observation, types::Goal, types::Reasoning,
                                types::Consensus, types::Consent, types::Skill, types::Trigger>;

// The grain as the store's writable-grain interface.
const types::AddableDyn& as_addable(const BuiltGrain& grain);

// What becomes of a finished grain. `consume` is called at most once per
// build, as its last step; a sink that keeps the grain copies it.
template <class Output>
class GrainSink {
 public:
  using output_type = Output;
  virtual ~GrainSink() = default;
  virtual ombry::Result<Output, OmbryError> consume(const BuiltGrain& grain) = 0;
};

// The builder without a sink: the finished grain, or the first refusal.
ombry::Result<BuiltGrain, OmbryError> build_typed_grain(std::string_view kind, const Json& fields);

// Builds the grain and returns what the sink's `consume` returns.
template <class Output>
ombry::Result<Output, OmbryError> build_grain_from_json(std::string_view kind, const Json& fields,
                                                        GrainSink<Output>& sink) {
  auto built = build_typed_grain(kind, fields);
  if (!built.ok()) return ombry::err(std::move(built).error());
  return sink.consume(*built);
}

// The refusal text for a kind name that has no arm (unknown, or the
// engine-authored recommendation).
std::string unbuildable_type_message(std::string_view kind);

// The keys that the kind's arm owns: they never become extra fields or
// context extras. Empty for any other name.
const std::vector<std::string_view>& type_known_fields(std::string_view kind);

// "related_to": nothing when absent or null, else the links or VAL-E001.
ombry::Result<std::optional<std::vector<types::RelatedTo>>, OmbryError> parse_related_to(
    const Json& fields);
// The common keys kept in the common context; nothing when none is present.
std::optional<Json> collect_context_extras(const Json& fields, std::string_view kind);
// Every non-null member that neither the common block nor the kind owns.
std::map<std::string, Json> collect_extra_fields(const Json& fields, std::string_view kind);

}  // namespace ombry_cal::json_build
