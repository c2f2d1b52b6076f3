// The skill arm. A skill's proficiency is the common confidence: the
// "proficiency" key writes it here and a later "confidence" overwrites it.
#include "cal/json_build/arms.h"
#include "cal/json_build/readers.h"

namespace ombry_cal::json_build::detail {

ombry::Result<types::Skill, OmbryError> build_skill_from_json(const Json& f) {
  auto name = read_string(f, "name");
  if (!name || is_blank(*name)) return ombry::err(refuse("skill requires non-empty 'name'"));
  auto description = read_string(f, "description");
  if (!description || is_blank(*description)) {
    return ombry::err(refuse("skill requires non-empty 'description'"));
  }
  types::Skill s(std::move(*name), std::move(*description));
  if (auto v = read_string(f, "instructions")) s.instructions = std::move(*v);
  if (auto v = read_string(f, "when_to_use")) s.when_to_use = std::move(*v);
  if (auto v = read_string(f, "version")) s.version = std::move(*v);
  if (auto v = read_string(f, "domain")) s.domain = std::move(*v);
  if (auto v = read_string_list(f, "allowed_tools")) s.allowed_tools = std::move(*v);
  if (auto v = read_string_list(f, "resources")) s.resources = std::move(*v);
  if (auto v = read_string_list(f, "dependencies")) s.dependencies = std::move(*v);
  if (auto v = read_string_list(f, "input_modalities")) s.input_modalities = std::move(*v);
  if (auto v = read_string_list(f, "output_modalities")) s.output_modalities = std::move(*v);
  if (auto v = read_string(f, "holder_did")) s.holder_did = std::move(*v);
  if (auto v = read_number(f, "proficiency")) {
    if (!(*v >= 0.0 && *v <= 1.0)) {
      return ombry::err(
          refuse("proficiency must be between 0.0 and 1.0, got " + plain_number_text(*v)));
    }
    s.common.confidence = *v;
  }
  // A count above the 32-bit range is of the wrong type: ignored, never wrapped.
  if (auto v = read_integer(f, "practice_count");
      v && *v >= 0 && *v <= static_cast<std::int64_t>(UINT32_MAX)) {
    s.practice_count = static_cast<std::uint32_t>(*v);
  }
  if (auto v = read_integer(f, "last_practiced_at")) s.last_practiced_at = *v;
  if (const Json* v = member(f, "strategies")) {
    auto strategies = types::skill::strategies_from_json(*v);
    if (!strategies.ok()) {
      return ombry::err(refuse("skill 'strategies' invalid: " + strategies.error()));
    }
    s.strategies = std::move(strategies).value();
  }
  if (auto v = read_bool(f, "transferable")) s.transferable = *v;
  return s;
}

}  // namespace ombry_cal::json_build::detail
