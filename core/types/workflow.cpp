#include "core/types/workflow.h"

namespace ombry_core::types::workflow {

std::optional<std::string_view> step_action_node(std::string_view relation_type) {
  constexpr std::string_view kPrefix = "mg:step_action:";
  if (relation_type.size() <= kPrefix.size() || !relation_type.starts_with(kPrefix))
    return std::nullopt;
  return relation_type.substr(kPrefix.size());
}

}  // namespace ombry_core::types::workflow
