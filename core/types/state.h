// The state grain: a checkpoint or counter that evolves by supersession with
// its history kept. Built by setting fields; no identifying constructor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::state {

struct State final : Grain<State, GrainType::State> {
  Json context;  // the state itself; always present, null included
  std::optional<std::vector<std::string>> plan;
  std::optional<std::vector<Json>> history;
  GrainCommon common;

  OMBRY_GRAIN_BUILDER(State, with_plan, std::vector<std::string>, g.plan = std::move(arg))
  OMBRY_GRAIN_BUILDER(State, with_history, std::vector<Json>, g.history = std::move(arg))

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const State&) const = default;
};

}  // namespace ombry_core::types::state

namespace ombry_core::types {
using state::State;
}
