// The skill grain: a capability an agent has learned. Its proficiency is the
// common confidence (0.0 to 1.0 where skills are built from JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::skill {

struct SkillStrategy {
  std::string condition;
  std::string workflow;
  std::optional<std::string> description;

  // "condition" and "workflow", and "description" only when present.
  Json to_json() const;
  // The object form, or the positional form [condition, workflow,
  // description]. The error text names "struct SkillStrategy".
  static ombry::Result<SkillStrategy, std::string> from_json(const Json& value);
  bool operator==(const SkillStrategy&) const = default;
};

// A JSON array of strategies; the first failing element ends the read.
ombry::Result<std::vector<SkillStrategy>, std::string> strategies_from_json(const Json& value);
// A JSON array of the strategies' objects, in list order.
Json strategies_to_json(const std::vector<SkillStrategy>& strategies);

struct Skill final : Grain<Skill, GrainType::Skill> {
  std::string name;
  std::string description;
  std::optional<std::string> instructions;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> resources;
  std::vector<std::string> dependencies;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::optional<std::string> domain;
  std::optional<std::string> holder_did;
  std::optional<std::uint32_t> practice_count;
  std::optional<std::int64_t> last_practiced_at;
  std::vector<SkillStrategy> strategies;
  std::optional<bool> transferable;
  GrainCommon common;

  Skill(std::string name_, std::string description_)
      : name(std::move(name_)), description(std::move(description_)) {}

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Skill&) const = default;
};

}  // namespace ombry_core::types::skill

namespace ombry_core::types {
using skill::Skill;
using skill::SkillStrategy;
}  // namespace ombry_core::types
