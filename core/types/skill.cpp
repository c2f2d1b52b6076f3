#include "core/types/skill.h"

namespace ombry_core::types::skill {

Json SkillStrategy::to_json() const {
  Json out = Json::object();
  out["condition"] = condition;
  out["workflow"] = workflow;
  if (description) out["description"] = *description;
  return out;
}

namespace {

ombry::Result<void, std::string> strategy_text(const Json& v, bool nullable) {
  if (v.is_string() || (nullable && v.is_null())) return {};
  return ombry::err("invalid type: " + describe_json(v) + ", expected a string");
}

}  // namespace

ombry::Result<SkillStrategy, std::string> SkillStrategy::from_json(const Json& value) {
  SkillStrategy out;
  if (value.is_array()) {
    // The positional form: condition, workflow, description.
    if (value.size() < 3) {
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected struct SkillStrategy with 3 elements");
    }
    if (value.size() > 3) {
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
    }
    TRY(strategy_text(value[0], false));
    TRY(strategy_text(value[1], false));
    TRY(strategy_text(value[2], true));
    out.condition = value[0].get<std::string>();
    out.workflow = value[1].get<std::string>();
    if (value[2].is_string()) out.description = value[2].get<std::string>();
    return out;
  }
  if (!value.is_object()) {
    return ombry::err("invalid type: " + describe_json(value) + ", expected struct SkillStrategy");
  }
  bool have_condition = false, have_workflow = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    const Json& v = it.value();
    if (key != "condition" && key != "workflow" && key != "description") continue;
    TRY(strategy_text(v, key == "description"));
    if (v.is_null()) continue;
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

ombry::Result<std::vector<SkillStrategy>, std::string> strategies_from_json(const Json& value) {
  if (!value.is_array()) {
    return ombry::err("invalid type: " + describe_json(value) + ", expected a sequence");
  }
  std::vector<SkillStrategy> out;
  out.reserve(value.size());
  for (const auto& e : value) out.push_back(TRY(SkillStrategy::from_json(e)));
  return out;
}

Json strategies_to_json(const std::vector<SkillStrategy>& strategies) {
  Json out = Json::array();
  for (const auto& s : strategies) out.push_back(s.to_json());
  return out;
}

}  // namespace ombry_core::types::skill
