// Related grains, context extras and extra fields: where a top-level key
// ends when neither the kind's arm nor the common fields read it.
#include <algorithm>
#include <array>
#include <cmath>

#include "cal/json_build/json_build.h"
#include "cal/json_build/readers.h"
#include "core/unicode.h"

namespace ombry_cal::json_build {

namespace {

using detail::refuse;
using SV = std::string_view;

constexpr std::array<SV, 33> kCommonFieldKeys = {
    "namespace",           "user_id",
    "confidence",          "source_type",
    "created_at",          "importance",
    "embedding_text",      "tags",
    "structural_tags",     "temporal_type",
    "valid_from",          "valid_to",
    "system_valid_from",   "system_valid_to",
    "author_did",          "origin_did",
    "origin_namespace",    "derived_from",
    "consolidation_level", "success_count",
    "failure_count",       "superseded_by",
    "verification_status", "context",
    "invalidation_policy", "content_refs",
    "embedding_refs",      "provenance_chain",
    "related_to",          "supersession_justification",
    "supersession_auth",   "type",
    "grain_type"};

constexpr std::array<SV, 60> kContextExcludedKeys = {"grain_type",
                                                     "type",
                                                     "content",
                                                     "subject",
                                                     "relation",
                                                     "object",
                                                     "namespace",
                                                     "user_id",
                                                     "confidence",
                                                     "source_type",
                                                     "created_at",
                                                     "valid_from",
                                                     "valid_to",
                                                     "system_valid_from",
                                                     "system_valid_to",
                                                     "importance",
                                                     "embedding_text",
                                                     "tags",
                                                     "structural_tags",
                                                     "trigger",
                                                     "steps",
                                                     "nodes",
                                                     "edges",
                                                     "bindings",
                                                     "retries",
                                                     "plan",
                                                     "history",
                                                     "role",
                                                     "session_id",
                                                     "parent_message_id",
                                                     "content_blocks",
                                                     "model_id",
                                                     "stop_reason",
                                                     "token_usage",
                                                     "run_id",
                                                     "tool_name",
                                                     "tool_call_id",
                                                     "input",
                                                     "output",
                                                     "is_error",
                                                     "data",
                                                     "context_data",
                                                     "objective",
                                                     "description",
                                                     "observer_id",
                                                     "observer_type",
                                                     "inference_method",
                                                     "threshold",
                                                     "subject_did",
                                                     "grantee_did",
                                                     "purpose",
                                                     "scope",
                                                     "expiry",
                                                     "source_text",
                                                     "reason",
                                                     "supersession_justification",
                                                     "context",
                                                     "derived_from",
                                                     "related_to",
                                                     "author_did"};

template <std::size_t N>
bool in(const std::array<SV, N>& list, SV key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}
bool in(const std::vector<SV>& list, SV key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

constexpr std::size_t kMaxRelated = 64;
constexpr std::size_t kMaxRelationBytes = 256;

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = ombry_core::unicode::decode_utf8(text, i);
    if (!d) {
      ++i;
      continue;
    }
    if (d->cp < 0x20 || (d->cp >= 0x7f && d->cp <= 0x9f)) return true;
    i += d->len;
  }
  return false;
}

ombry::Result<types::RelatedTo, OmbryError> related_entry(const Json& e, std::size_t i) {
  const std::string at = "'related_to[" + std::to_string(i) + "]";
  if (!e.is_object()) {
    return ombry::err(refuse(at + "' must be an object with 'hash' and 'relation_type'"));
  }
  for (auto it = e.begin(); it != e.end(); ++it) {
    const auto& k = it.key();
    if (k != "hash" && k != "relation_type" && k != "weight") {
      return ombry::err(
          refuse(at + "' has unknown key '" + k + "'; accepted keys: hash, relation_type, weight"));
    }
  }
  auto h = e.find("hash");
  if (h == e.end() || !h->is_string()) return ombry::err(refuse(at + "' requires a string 'hash'"));
  const auto& hash = h->get_ref<const std::string&>();
  if (!ombry_core::Hash::from_hex(hash).ok()) {
    return ombry::err(
        refuse(at + ".hash' is not a valid content address (expected 64 hex characters)"));
  }
  auto r = e.find("relation_type");
  if (r == e.end() || !r->is_string()) {
    return ombry::err(refuse(at + "' requires a string 'relation_type'"));
  }
  const auto& rel = r->get_ref<const std::string&>();
  if (detail::is_blank(rel)) return ombry::err(refuse(at + ".relation_type' must be non-empty"));
  if (rel.size() > kMaxRelationBytes) {
    return ombry::err(refuse(at + ".relation_type' exceeds 256 bytes"));
  }
  if (has_control(rel))
    return ombry::err(refuse(at + ".relation_type' contains control characters"));
  if (rel.starts_with("mg:step_action:")) {
    auto node = types::workflow::step_action_node(rel);
    if (!node || detail::is_blank(*node)) {
      return ombry::err(refuse(at + ".relation_type' is an mg:step_action link with no node id"));
    }
  }
  std::optional<double> weight;
  auto w = e.find("weight");
  if (w != e.end() && !w->is_null()) {
    auto f = ombry_core::json_as_f64(*w);
    if (!f || !std::isfinite(*f))
      return ombry::err(refuse(at + ".weight' must be a finite number"));
    weight = *f;
  }
  return types::RelatedTo{hash, rel, weight};
}

}  // namespace

const std::vector<std::string_view>& type_known_fields(std::string_view kind) {
  static const std::vector<SV> fact = {"subject", "relation", "object"};
  static const std::vector<SV> event = {
      "content",        "subject",  "object",      "role",        "session_id", "parent_message_id",
      "content_blocks", "model_id", "stop_reason", "token_usage", "run_id"};
  static const std::vector<SV> state = {"data", "context_data", "plan", "history"};
  static const std::vector<SV> workflow = {"nodes", "edges", "bindings", "retries"};
  static const std::vector<SV> tool = {"tool_name",
                                       "input",
                                       "content",
                                       "is_error",
                                       "error",
                                       "duration_ms",
                                       "parent_task_id",
                                       "output_schema",
                                       "tool_call_id",
                                       "kind",
                                       "tool_description",
                                       "input_schema",
                                       "strict",
                                       "executor_uri",
                                       "runtime",
                                       "runtime_limits",
                                       "capabilities",
                                       "locked_params",
                                       "examples",
                                       "annotations",
                                       "spec_hash",
                                       "executor_kind",
                                       "async_mode",
                                       "status",
                                       "correlation_id",
                                       "call_batch_id",
                                       "expires_at_sec",
                                       "failure_cause",
                                       "failure_detail",
                                       "actor_execution_environment"};
  // "frame_id", "sync_group" and "compression_ratio" have no observation
  // field, so they stay extra fields instead of vanishing.
  static const std::vector<SV> observation = {
      "content", "observer_id",    "observer_type",    "subject",
      "object",  "observer_model", "observation_mode", "observation_scope"};
  static const std::vector<SV> goal = {"description",
                                       "goal_state",
                                       "subject",
                                       "object",
                                       "priority",
                                       "criteria",
                                       "criteria_structured",
                                       "parent_goals",
                                       "state_reason",
                                       "satisfaction_evidence",
                                       "progress",
                                       "delegate_to",
                                       "delegate_from",
                                       "expiry_policy",
                                       "recurrence",
                                       "evidence_required",
                                       "rollback_on_failure",
                                       "allowed_transitions"};
  static const std::vector<SV> reasoning = {"premises",         "conclusion",
                                            "inference_method", "alternatives_considered",
                                            "thinking_content", "thinking_redacted"};
  static const std::vector<SV> consensus = {"participating_observers", "threshold",
                                            "agreement_count",         "dissent_count",
                                            "dissent_grains",          "agreed_content"};
  static const std::vector<SV> consent = {"subject_did",   "grantee_did", "scope",
                                          "is_withdrawal", "basis",       "jurisdiction",
                                          "prior_consent", "witness_dids"};
  static const std::vector<SV> skill = {
      "name",          "description", "instructions", "when_to_use",      "version",
      "allowed_tools", "resources",   "dependencies", "input_modalities", "output_modalities",
      "domain",        "holder_did",  "proficiency",  "practice_count",   "last_practiced_at",
      "strategies",    "transferable"};
  static const std::vector<SV> trigger = {
      "kind",      "workflow",  "connector",     "connector_tool", "scope",
      "enabled",   "dedup_key", "interval_secs", "cron",           "at_ms",
      "predicate", "members",   "correlate",     "window_ms",      "concurrency",
      "catchup",   "config",    "context_query", "timezone"};
  static const std::vector<SV> none;
  if (kind == "fact") return fact;
  if (kind == "event") return event;
  if (kind == "state") return state;
  if (kind == "workflow") return workflow;
  if (kind == "tool") return tool;
  if (kind == "observation") return observation;
  if (kind == "goal") return goal;
  if (kind == "reasoning") return reasoning;
  if (kind == "consensus") return consensus;
  if (kind == "consent") return consent;
  if (kind == "skill") return skill;
  if (kind == "trigger") return trigger;
  return none;
}

ombry::Result<std::optional<std::vector<types::RelatedTo>>, OmbryError> parse_related_to(
    const Json& fields) {
  using Out = std::optional<std::vector<types::RelatedTo>>;
  const Json* v = detail::member(fields, "related_to");
  if (v == nullptr || v->is_null()) return Out{};
  if (!v->is_array()) {
    return ombry::err(
        refuse("'related_to' must be an array of {hash, relation_type, weight?} objects"));
  }
  if (v->size() > kMaxRelated) {
    return ombry::err(refuse("'related_to' has " + std::to_string(v->size()) +
                             " entries; the maximum is " + std::to_string(kMaxRelated)));
  }
  std::vector<types::RelatedTo> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) out.push_back(TRY(related_entry((*v)[i], i)));
  return Out(std::move(out));
}

std::optional<Json> collect_context_extras(const Json& fields, std::string_view kind) {
  if (!fields.is_object()) return std::nullopt;
  const auto& known = type_known_fields(kind);
  Json out = Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    SV key = it.key();
    if (it.value().is_null() || !in(kCommonFieldKeys, key) || in(kContextExcludedKeys, key) ||
        in(known, key)) {
      continue;
    }
    out[it.key()] = it.value();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::map<std::string, Json> collect_extra_fields(const Json& fields, std::string_view kind) {
  std::map<std::string, Json> out;
  if (!fields.is_object()) return out;
  const auto& known = type_known_fields(kind);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    SV key = it.key();
    if (it.value().is_null() || in(kCommonFieldKeys, key) || in(known, key)) continue;
    out.emplace(it.key(), it.value());
  }
  return out;
}

}  // namespace ombry_cal::json_build
