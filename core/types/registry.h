// The thirteen grain kinds, their one-byte wire codes and the static kind
// registry: the one place where kind names are spelled. Constant data built
// at compile time; lookups never allocate, lock or fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ombry_core::types {

// Index order is fixed; the wire code is always the index plus one.
enum class GrainType : std::uint8_t {
  Fact,
  Event,
  State,
  Workflow,
  Tool,
  Observation,
  Goal,
  Reasoning,
  Consensus,
  Consent,
  Skill,
  Recommendation,
  Trigger,
};

inline constexpr std::size_t kGrainTypeCount = 13;

// Lower-case kind name ("fact" ... "trigger").
std::string_view as_str(GrainType type);
// The member name ("Fact" ... "Trigger"), for diagnostics.
std::string_view debug_name(GrainType type);

}  // namespace ombry_core::types

namespace ombry_core::types::registry {

struct GrainTypeMeta {
  std::string_view name;
  std::string_view plural;
  std::string_view description;
  std::span<const std::string_view> required_fields;
  std::span<const std::string_view> typed_fields;
  std::span<const std::string_view> summary_fields;
  std::uint8_t wire_code;
  GrainType grain_type;
  bool add_via_set;
  bool host_addable;
};

// The thirteen records in index order.
extern const std::array<GrainTypeMeta, kGrainTypeCount> GRAIN_TYPES;

const GrainTypeMeta& meta(GrainType type);
// Exact, case-sensitive match of a kind name.
std::optional<GrainType> from_str(std::string_view text);
// Kind of a header type byte (1 to 13); nothing for any other byte.
std::optional<GrainType> from_wire_code(std::uint8_t code);
// The names of the kinds that the query language's ADD ... SET may create,
// in registry order.
std::span<const std::string_view> add_via_set_names();

}  // namespace ombry_core::types::registry
