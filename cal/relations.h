// The relation vocabulary of CAL: the 24 built-in relations with their
// categories, the nine relation categories that IS <category> names, the
// expansion of a category into its relations, and the unknown-relation
// warning.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cal/errors.h"

namespace ombry_cal {

struct RelationCategory {
  enum Kind : std::uint8_t {
    preference,
    knowledge,
    permission,
    interaction,
    agency,
    lifecycle,
    observation,
    consensus,
    workflow
  };
  Kind kind = preference;

  // One of the nine names after ASCII lower-casing.
  static std::optional<RelationCategory> parse(std::string_view text);
  std::string_view name() const;
  friend bool operator==(RelationCategory, RelationCategory) = default;
};

struct BuiltinRelation {
  std::string_view name;  // "mg:perceives"
  RelationCategory category;
};
const std::vector<BuiltinRelation>& builtin_relations();

// One of the built-in relations, or "mg:step_action:" with something after
// it. Exact, case-sensitive.
bool is_known_relation(std::string_view text);
// CAL-W001 (no span) for an unknown relation in the "mg:" namespace; other
// texts pass without warning.
std::optional<CalWarning> validate_relation(std::string_view text);
// Each relation of the category in table order, followed by its name
// without the "mg:" prefix.
std::vector<std::string_view> expand_category_enum(RelationCategory category);

}  // namespace ombry_cal
