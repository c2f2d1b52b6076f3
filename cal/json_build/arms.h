// The kinds' own parts: each reads its kind's keys from the fields object
// and returns the grain before the common tail, or the first refusal.
// Internal to json_build.
#pragma once

#include "cal/json_build/json_build.h"

namespace ombry_cal::json_build::detail {

ombry::Result<types::Fact, OmbryError> build_fact(const Json& f);
ombry::Result<types::Event, OmbryError> build_event(const Json& f);
ombry::Result<types::Goal, OmbryError> build_goal(const Json& f);
ombry::Result<types::Observation, OmbryError> build_observation(const Json& f);
ombry::Result<types::Reasoning, OmbryError> build_reasoning(const Json& f);
ombry::Result<types::Consensus, OmbryError> build_consensus(const Json& f);
ombry::Result<types::State, OmbryError> build_state(const Json& f);
ombry::Result<types::Consent, OmbryError> build_consent(const Json& f);
ombry::Result<types::Tool, OmbryError> build_tool_from_json(const Json& f);
ombry::Result<types::Skill, OmbryError> build_skill_from_json(const Json& f);
ombry::Result<types::Trigger, OmbryError> build_trigger_from_json(const Json& f);
ombry::Result<types::Workflow, OmbryError> build_workflow_from_json(const Json& f);

// Reads "runtime", "runtime_limits" and "capabilities" into the tool.
ombry::Result<void, OmbryError> read_tool_runtime(const Json& f, types::Tool& tool);

}  // namespace ombry_cal::json_build::detail
