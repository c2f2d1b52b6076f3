#include "core/types/goal.h"

namespace ombry_core::types::goal {

namespace {
constexpr std::string_view kStates[] = {"active", "satisfied", "failed", "suspended"};
constexpr std::string_view kPriorities[] = {"critical", "high", "medium", "low"};
}  // namespace

std::string_view as_str(GoalState v) { return kStates[static_cast<std::size_t>(v)]; }
std::string_view as_str(GoalPriority v) { return kPriorities[static_cast<std::size_t>(v)]; }

std::optional<GoalState> parse_goal_state(std::string_view text) {
  return detail::enum_from_text<GoalState>(kStates, text);
}

std::optional<GoalPriority> parse_goal_priority(std::string_view text) {
  return detail::enum_from_text<GoalPriority>(kPriorities, text);
}

}  // namespace ombry_core::types::goal
