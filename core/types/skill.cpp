#include "core/types/skill.h"

namespace ombry_core::types::skill {

Json SkillStrategy::to_json() const {
  Json out = Json::object();
  out["condition"] = condition;
  out["workflow"] = workflow;
  if (description) out["description"] = *description;
  return out;
}

ombry::Result<SkillStrategy, std::string> SkillStrategy::from_json(const Json& value) {
  if (!value.is_object()) {
    return ombry::err("invalid type: " + describe_json(value) + ", expected struct SkillStrategy");
  }
  SkillStrategy out;
  bool have_condition = false, have_workflow = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    const Json& v = it.value();
    if (key != "condition" && key != "workflow" && key != "description") continue;
    if (key == "description" && v.is_null()) continue;
    if (!v.is_string()) {
      return ombry::err("invalid type: " + describe_json(v) + ", expected a string");
    }
    if (key == "condition") {
      out.condition = v.get<std::string>();
      have_condition = true;
    } else if (key == "workflow") {
      out.workflow = v.get<std::string>();
      have_workflow = true;
    } else {
      out.description = v.get<std::string>();
    }
  }
  if (!have_condition) return ombry::err(std::string("missing field `condition`"));
  if (!have_workflow) return ombry::err(std::string("missing field `workflow`"));
  return out;
}

Json strategies_to_json(const std::vector<SkillStrategy>& strategies) {
  Json out = Json::array();
  for (const auto& s : strategies) out.push_back(s.to_json());
  return out;
}

}  // namespace ombry_core::types::skill
