// CalGrainResult: one grain of a statement's result, as the executor hands
// it to result shaping, the renderings and context assembly. Plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombry_cal {

struct CalGrainResult {
  // 64 lowercase hexadecimal digits; empty for a row that is no stored grain.
  std::string hash;
  // The lowercase singular kind name, "literal" for an assembly's literal
  // rows, "group" for a grouped result.
  std::string grain_type;
  // For a grain: an object keyed by full field names, "created_at" in epoch
  // milliseconds. For a group: "key", "count" and "keys".
  nlohmann::json fields = nlohmann::json::object();
  double score = 0.0;
  std::optional<nlohmann::json> score_breakdown;
  std::optional<std::string> explanation;
  std::optional<std::string> relative_time;
  std::optional<std::vector<std::string>> contested_by;
  bool is_deterministic = false;
};

}  // namespace ombry_cal
