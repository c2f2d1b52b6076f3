// Reading one field of a grain result and judging a WHERE condition on it in
// three-valued logic. Every per-grain decision of the executor and of result
// shaping goes through these, so a field means the same thing everywhere.
// Pure; any thread. Condition trees are walked with an explicit stack.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cal/ast.h"
#include "cal/grain_result.h"

namespace ombry_cal::executor {

enum class Truth : std::uint8_t { false_ = 0, true_ = 1, unknown = 2 };

// Nesting bound for JSON text stored in a grain field; deeper text is absent.
inline constexpr std::size_t kMaxFieldJsonDepth = 128;
// Levels a dotted path may descend below its first segment.
inline constexpr std::size_t kMaxPathLevels = 8;

// Record members, the tool aliases, the grain's own fields and dotted paths
// (the first segment's text is read as JSON when it is a string).
std::optional<nlohmann::json> resolve_grain_field(const CalGrainResult& g, std::string_view name);

// One comparison of a resolved field against a literal.
bool grain_matches_condition(const CalGrainResult& g, std::string_view field, Comparator cmp,
                             const Value& literal);

// Kleene truth of a condition on one grain; both sides of a connective are
// always evaluated.
Truth grain_condition_truth(const CalGrainResult& g, const Condition& c);

// The "kind" member of a JSON object, or none.
std::optional<std::string> json_field(const nlohmann::json& v);

// One of the kind-specific field names of the grain registry.
bool is_known_type_specific_field(std::string_view name);

// WITH dedup(field): the member's text (strings bare, others compact JSON),
// or none when the grain lacks it (such grains are always kept).
std::optional<std::string> dedup_key(const CalGrainResult& g, std::string_view field);

// Adjacent lower-cased word pairs of a text; a single word gives (word, "").
std::set<std::pair<std::string, std::string>> word_pairs(const std::vector<std::string>& words);

// 1.0 for equal texts; else the Jaccard index of the two texts' word-pair
// sets (words split on Unicode white space, lower-cased).
double text_similarity(std::string_view a, std::string_view b);

// Parses JSON text with a nesting bound; none when malformed or too deep.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth);

}  // namespace ombry_cal::executor
