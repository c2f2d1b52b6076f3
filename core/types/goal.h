// A goal: the intent of a task, its criteria and where it stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::goal {

enum class GoalState : std::uint8_t { Active, Satisfied, Failed, Suspended };
enum class GoalPriority : std::uint8_t { Critical, High, Medium, Low };

std::string_view as_str(GoalState v);
std::string_view as_str(GoalPriority v);
std::optional<GoalState> parse_goal_state(std::string_view text);
std::optional<GoalPriority> parse_goal_priority(std::string_view text);

struct Goal final : Grain<Goal, GrainType::Goal> {
  std::string description;
  GoalState goal_state = GoalState::Active;
  std::optional<std::string> criteria;
  std::optional<Json> criteria_structured;
  std::optional<GoalPriority> priority;
  std::optional<std::vector<std::string>> parent_goals;  // empty differs from absent
  std::optional<std::string> state_reason;
  std::optional<Json> satisfaction_evidence;
  std::optional<double> progress;
  std::optional<std::string> delegate_to;
  std::optional<std::string> delegate_from;
  std::optional<Json> expiry_policy;
  std::optional<Json> recurrence;
  std::optional<bool> evidence_required;
  std::optional<bool> rollback_on_failure;
  std::optional<std::vector<std::string>> allowed_transitions;  // empty differs from absent
  std::optional<std::string> subject;
  std::optional<std::string> object;
  GrainCommon common;

  explicit Goal(std::string description_) : description(std::move(description_)) {}

  OMBRY_GRAIN_BUILDER(Goal, with_subject, std::string, g.subject = std::move(arg))
  OMBRY_GRAIN_BUILDER(Goal, with_object, std::string, g.object = std::move(arg))

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Goal&) const = default;
};

}  // namespace ombry_core::types::goal

namespace ombry_core::types {
using goal::Goal;
using goal::GoalPriority;
using goal::GoalState;
}  // namespace ombry_core::types
