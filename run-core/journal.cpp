#include "run-core/journal.h"

#include <openssl/sha.h>

#include <array>
#include <string_view>

#include "run-core/json_read.h"

namespace ombry_run {

namespace {

constexpr std::array<std::string_view, 2> kKindNames = {"Tool", "Llm"};
constexpr std::array<std::string_view, 4> kEdgeNames = {"Fired", "CondFalse", "CycleExhausted",
                                                        "DeadPath"};
constexpr std::array<std::string_view, 6> kCauseNames = {
    "Timeout",     "ExecutorError", "SchemaValidationFailed",
    "UserAborted", "Unknown",       "ContextOverflow"};
constexpr std::array<std::string_view, 6> kKeyFields = {"run_id",  "task_path",  "node",
                                                        "attempt", "effect_seq", "kind"};

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

}  // namespace

Json effect_kind_to_json(EffectKind kind) {
  return Json(std::string(kKindNames[static_cast<std::size_t>(kind)]));
}

ombry::Result<EffectKind, std::string> effect_kind_from_json(const Json& value) {
  std::size_t i =
      TRY(read_unit_variant(value, {kKindNames.begin(), kKindNames.end()}, "`Tool` or `Llm`"));
  return static_cast<EffectKind>(i);
}

Json edge_outcome_to_json(EdgeOutcome outcome) {
  return Json(std::string(kEdgeNames[static_cast<std::size_t>(outcome)]));
}

ombry::Result<EdgeOutcome, std::string> edge_outcome_from_json(const Json& value) {
  std::size_t i =
      TRY(read_unit_variant(value, {kEdgeNames.begin(), kEdgeNames.end()},
                            "one of `Fired`, `CondFalse`, `CycleExhausted`, `DeadPath`"));
  return static_cast<EdgeOutcome>(i);
}

std::string fail_cause_name(FailCause cause) {
  return std::string(kCauseNames[static_cast<std::size_t>(cause)]);
}

std::string JournalKey::tool_call_id() const {
  std::string bytes = "ombry-run:v1";
  bytes += '\x1f';
  bytes += run_id;
  bytes += '\x1f';
  bytes += task_path;
  bytes += '\x1f';
  bytes += node;
  bytes += '\x1f';
  put_u32(bytes, attempt);
  bytes += '\x1f';
  put_u32(bytes, effect_seq);
  bytes += '\x1f';
  bytes += kind == EffectKind::Tool ? "tool" : "llm";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Json JournalKey::to_json() const {
  Json out = Json::object();
  out["run_id"] = run_id;
  out["task_path"] = task_path;
  out["node"] = node;
  out["attempt"] = attempt;
  out["effect_seq"] = effect_seq;
  out["kind"] = effect_kind_to_json(kind);
  return out;
}

ombry::Result<JournalKey, std::string> JournalKey::from_json(const Json& value) {
  std::array<const Json*, 6> fields{};
  if (value.is_array()) {
    if (value.size() < fields.size())
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected struct JournalKey with 6 elements");
    if (value.size() > fields.size())
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(kKeyFields[i]);
      if (it != value.end()) fields[i] = &*it;
    }
    // Values are checked in key order, as the members come; then the
    // first missing field in declaration order is named.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != kKeyFields[i]) continue;
        if (i < 3) {
          TRY(read_string(*it));
        } else if (i < 5) {
          TRY(read_u32(*it));
        } else {
          TRY(effect_kind_from_json(*it));
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == nullptr) return ombry::err(missing_field(kKeyFields[i]));
    }
  } else {
    return ombry::err(invalid_type(value, "struct JournalKey"));
  }
  JournalKey key;
  key.run_id = TRY(read_string(*fields[0]));
  key.task_path = TRY(read_string(*fields[1]));
  key.node = TRY(read_string(*fields[2]));
  key.attempt = TRY(read_u32(*fields[3]));
  key.effect_seq = TRY(read_u32(*fields[4]));
  key.kind = TRY(effect_kind_from_json(*fields[5]));
  return key;
}

Json edge_results_to_json(const std::vector<EdgeResult>& results) {
  Json out = Json::array();
  for (const auto& [edge, gen, outcome] : results)
    out.push_back(Json::array({edge, gen, edge_outcome_to_json(outcome)}));
  return out;
}

ombry::Result<std::vector<EdgeResult>, std::string> edge_results_from_json(const Json& value) {
  if (!value.is_array()) return ombry::err(invalid_type(value, "a sequence"));
  std::vector<EdgeResult> out;
  for (const auto& entry : value) {
    if (!entry.is_array()) return ombry::err(invalid_type(entry, "a tuple of size 3"));
    if (entry.size() < 3)
      return ombry::err("invalid length " + std::to_string(entry.size()) +
                        ", expected a tuple of size 3");
    if (entry.size() > 3)
      return ombry::err("invalid length " + std::to_string(entry.size()) +
                        ", expected fewer elements in array");
    std::uint64_t edge = TRY(read_u64(entry[0]));
    std::uint32_t gen = TRY(read_u32(entry[1]));
    EdgeOutcome outcome = TRY(edge_outcome_from_json(entry[2]));
    out.emplace_back(edge, gen, outcome);
  }
  return out;
}

}  // namespace ombry_run
