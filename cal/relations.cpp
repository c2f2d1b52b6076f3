#include "cal/relations.h"

#include "cal/text.h"

namespace ombry_cal {

namespace {
constexpr std::string_view kCategoryNames[] = {"preference",  "knowledge", "permission",
                                               "interaction", "agency",    "lifecycle",
                                               "observation", "consensus", "workflow"};
}  // namespace

std::optional<RelationCategory> RelationCategory::parse(std::string_view t) {
  std::string lower = text::to_ascii_lower(t);
  for (int i = 0; i < 9; ++i)
    if (lower == kCategoryNames[i]) return RelationCategory{static_cast<Kind>(i)};
  return std::nullopt;
}

std::string_view RelationCategory::name() const { return kCategoryNames[kind]; }

const std::vector<BuiltinRelation>& builtin_relations() {
  using C = RelationCategory;
  static const std::vector<BuiltinRelation> kTable = {
      {"mg:perceives", {C::observation}},     {"mg:state_at", {C::observation}},
      {"mg:knows", {C::knowledge}},           {"mg:infers", {C::knowledge}},
      {"mg:learned", {C::knowledge}},         {"mg:owned_by", {C::knowledge}},
      {"mg:said", {C::interaction}},          {"mg:did", {C::interaction}},
      {"mg:handed_off_to", {C::interaction}}, {"mg:agrees_with", {C::consensus}},
      {"mg:requires_steps", {C::workflow}},   {"mg:intends", {C::lifecycle}},
      {"mg:depends_on", {C::lifecycle}},      {"mg:permits", {C::permission}},
      {"mg:revokes", {C::permission}},        {"mg:prohibits", {C::permission}},
      {"mg:requires", {C::preference}},       {"mg:prefers", {C::preference}},
      {"mg:avoids", {C::preference}},         {"mg:dislikes", {C::preference}},
      {"mg:delegates_to", {C::agency}},       {"mg:has_capability", {C::agency}},
      {"mg:assigned_to", {C::agency}},        {"mg:capable_of", {C::agency}},
  };
  return kTable;
}

bool is_known_relation(std::string_view t) {
  for (const auto& r : builtin_relations())
    if (r.name == t) return true;
  constexpr std::string_view kStep = "mg:step_action:";
  return t.size() > kStep.size() && t.substr(0, kStep.size()) == kStep;
}

std::optional<CalWarning> validate_relation(std::string_view t) {
  if (t.substr(0, 3) != "mg:" || is_known_relation(t)) return std::nullopt;
  return cal_warning(CalWarningKind::UnknownRelation, t);
}

std::vector<std::string_view> expand_category_enum(RelationCategory category) {
  std::vector<std::string_view> out;
  for (const auto& r : builtin_relations()) {
    if (r.category != category) continue;
    out.push_back(r.name);
    out.push_back(r.name.substr(3));
  }
  return out;
}

}  // namespace ombry_cal
