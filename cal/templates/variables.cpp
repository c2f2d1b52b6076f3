#include "cal/templates/variables.h"

#include <array>
#include <string>

namespace ombry_cal::templates {

namespace {

using SV = std::string_view;

constexpr std::array<SV, 78> kFieldNames = {"subject",
                                            "relation",
                                            "object",
                                            "namespace",
                                            "user_id",
                                            "confidence",
                                            "importance",
                                            "created_at",
                                            "valid_from",
                                            "valid_to",
                                            "system_valid_from",
                                            "system_valid_to",
                                            "tags",
                                            "session_id",
                                            "content",
                                            "summary",
                                            "source_hash",
                                            "source_hashes",
                                            "key",
                                            "count",
                                            "actor",
                                            "action",
                                            "participants",
                                            "entity",
                                            "state_value",
                                            "validity",
                                            "name",
                                            "nodes",
                                            "edges",
                                            "bindings",
                                            "retries",
                                            "trigger",
                                            "node_count",
                                            "edge_count",
                                            "status",
                                            "tool_name",
                                            "tool_content",
                                            "input",
                                            "is_error",
                                            "duration_ms",
                                            "output_schema",
                                            "kind",
                                            "tool_description",
                                            "input_schema",
                                            "executor_uri",
                                            "runtime",
                                            "runtime_limits",
                                            "capabilities",
                                            "locked_params",
                                            "examples",
                                            "annotations",
                                            "spec_hash",
                                            "tool_call_id",
                                            "call_batch_id",
                                            "observer",
                                            "observed",
                                            "sensory_data",
                                            "sensor",
                                            "value",
                                            "unit",
                                            "title",
                                            "description",
                                            "goal_state",
                                            "assigned_to",
                                            "priority",
                                            "parent_hash",
                                            "premises",
                                            "conclusion",
                                            "agreement_level",
                                            "agreement",
                                            "consenter",
                                            "scope",
                                            "granted",
                                            "expires_at",
                                            "grantee_did",
                                            "subject_did",
                                            "is_withdrawal",
                                            "basis"};

constexpr std::array<SV, 8> kMetaNames = {"hash",   "grain_type", "score", "_index",
                                          "_count", "_first",     "_last", "_now"};

constexpr std::array<SV, 15> kGrainMembers = {
    "type",       "tags",       "hash",       "score",         "object",
    "content",    "subject",    "is_full",    "relation",      "confidence",
    "importance", "created_at", "is_summary", "relative_time", "humanized_relation"};

template <std::size_t N>
bool in(const std::array<SV, N>& list, SV name) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_plain(SV name) { return in(kMetaNames, name) || in(kFieldNames, name); }

bool accepted(SV name) {
  if (is_plain(name) || name == "timestamp" || name == "disclosure.level") return true;
  auto after = [&](SV prefix, SV& rest) {
    if (!name.starts_with(prefix)) return false;
    rest = name.substr(prefix.size());
    return true;
  };
  SV rest;
  if (after("grain.", rest)) return in(kGrainMembers, rest) || in(kFieldNames, rest);
  if (after("assembly.", rest)) {
    return rest == "name" || rest == "intent" || rest == "grain_count" || rest == "source_count";
  }
  if (after("budget.", rest)) {
    return rest == "used" || rest == "unit" || rest == "total" || rest == "remaining" ||
           rest == "utilization";
  }
  if (after("source.", rest)) {
    return rest == "label" || rest == "index" || rest == "priority" || rest == "truncated" ||
           rest == "grain_count" || rest == "tokens_used";
  }
  if (after("group.", rest)) {
    return rest == "count" || rest == "key" || rest == "key.0" || rest == "key.1" ||
           rest == "key.2" || rest == "key.3";
  }
  return false;
}

// Length difference plus differing positions within the shorter length.
std::size_t distance(SV a, SV b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t d = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < n; ++i) d += a[i] != b[i];
  return d;
}

std::optional<SV> closest_plain(SV name) {
  std::optional<SV> best;
  std::size_t best_d = 4;
  auto consider = [&](SV candidate) {
    std::size_t d = distance(name, candidate);
    if (d < best_d) {
      best = candidate;
      best_d = d;
    }
  };
  for (auto n : kMetaNames) consider(n);
  for (auto n : kFieldNames) consider(n);
  return best;
}

}  // namespace

bool is_grain_field_name(std::string_view name) { return in(kFieldNames, name); }

std::optional<CalError> validate_variable_name(std::string_view name) {
  if (name.starts_with("$")) {
    bool ok = name.size() >= 2 && is_alpha_(name[1]);
    for (std::size_t i = 2; ok && i < name.size(); ++i)
      ok = is_alpha_(name[i]) || is_digit(name[i]);
    if (ok) return std::nullopt;
    return cal_error(CalErrorKind::UnknownTemplateVariable, name)
        .with_hint("user variable names must match $[a-zA-Z_][a-zA-Z0-9_]*");
  }
  if (accepted(name)) return std::nullopt;
  CalError e = cal_error(CalErrorKind::UnknownTemplateVariable, name);
  if (auto hint = closest_plain(name)) {
    return std::move(e).with_hint("did you mean \"" + std::string(*hint) + "\"?");
  }
  return e;
}

}  // namespace ombry_cal::templates
