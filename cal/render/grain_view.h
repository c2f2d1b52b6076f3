// GrainView, the borrowed view through which every per-grain rendering and
// the token estimate read a grain result, and the helpers that turn some
// kinds into short texts. Renderings never fail: absent or mistyped fields
// fall back to fixed words. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cal/grain_result.h"

namespace ombry_cal::render {

using Json = nlohmann::json;

struct GrainView {
  std::string_view grain_type;
  std::string_view hash;
  const Json& fields;
  std::uint32_t created_secs = 0;  // 0: unknown

  // "created_at" milliseconds to whole seconds when a positive integer.
  static GrainView of(const CalGrainResult& r);
  // The string value of `key` when `fields` is an object; an empty string counts.
  static std::optional<std::string_view> get_str(const Json& fields, std::string_view key);
  // The string at `key`, or `fallback` when it is absent or not a string.
  static std::string str_or(const Json& fields, std::string_view key,
                            std::string_view fallback = "");
  // The member `key` of an object; null when absent or `fields` is no object.
  static const Json* member(const Json& fields, std::string_view key);
  // Only a JSON true counts.
  static bool is_true(const Json& fields, std::string_view key);
  // The length of the array at `key`; 0 for anything else.
  static std::size_t array_len(const Json& fields, std::string_view key);
};

// &, <, >, " and ' as entities; nothing else changes.
std::string sml_escape(std::string_view text);
std::string state_label(const Json& fields);
std::string workflow_topology(const Json& fields);
std::string recommendation_summary(const Json& fields);

}  // namespace ombry_cal::render

namespace ombry_cal::humanize {

// "unknown", "in the future", "just now", "5m ago", "3h ago", "2d ago",
// "~2w ago", else the date of `t`. Seconds, not milliseconds.
std::string humanize_time(std::int64_t t, std::int64_t now);
// After the first ':', with '_' as spaces.
std::string humanize_relation(std::string_view text);
// The proleptic Gregorian UTC date, "YYYY-MM-DD".
std::string epoch_to_date_string(std::int64_t secs);

}  // namespace ombry_cal::humanize
