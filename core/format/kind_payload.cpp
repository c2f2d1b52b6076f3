// The entries each kind writes into the payload before the common fields,
// and the store's per-kind write interface over them.
#include <algorithm>

#include "core/format/field_map.h"
#include "core/format/payload_writer.h"
#include "core/format/serialize.h"
#include "core/unicode.h"

namespace ombry_core::format::serialize {

namespace {

using detail::PayloadWriter;
using msgpack::Value;
namespace t = types;

template <class G, class F>
ombry::Result<t::SerializedGrain, OmbryError> frame(const G& g, Clock clock, F&& write_kind) {
  std::int64_t created_at_ms;
  if (g.common.created_at) {
    created_at_ms = *g.common.created_at;
  } else {
    created_at_ms = clock ? std::max<std::int64_t>(0, clock()) : 0;
  }
  PayloadWriter w;
  w.text("type", t::as_str(G::kGrainType));
  write_kind(w);
  return detail::finish_frame(G::kGrainType, g.common, created_at_ms, std::move(w));
}

// A structure's JSON form, converted like any JSON value; a failure names the
// field and fails the whole write.
void json_form(PayloadWriter& w, std::string_view full_name, const Json& form) {
  w.any_json(full_name, form);
}

// A nested map whose keys are written byte for byte as held (not normalised,
// not compacted), in byte order; `value_of` builds each value.
template <class Map, class F>
void keyed_map(PayloadWriter& w, std::string_view full_name, const Map& map, F&& value_of) {
  if (map.empty()) return;
  Payload m;
  for (const auto& [k, v] : map) {
    if (!unicode::is_valid_utf8(k)) {
      w.fail(OmbryError::serialization("field `" + std::string(full_name) +
                                       "`: key is not valid UTF-8"));
      return;
    }
    auto value = value_of(v);
    if (!value) return;
    m.insert_or_assign(k, std::move(*value));
  }
  w.put(PayloadWriter::key(full_name), btree_to_msgpack_map(std::move(m)));
}

void write_fact(const t::Fact& g, PayloadWriter& w) {
  w.text("subject", g.subject);
  w.text("relation", g.relation);
  w.text("object", g.object);
}

void write_observation(const t::Observation& g, PayloadWriter& w) {
  w.text("observer_id", g.observer_id);
  w.text("observer_type", g.observer_type);
  w.opt_text("subject", g.subject);
  w.opt_text("object", g.object);
  w.opt_text("observer_model", g.observer_model);
  if (g.observation_mode) w.text("observation_mode", as_str(*g.observation_mode));
  if (g.observation_scope) w.text("observation_scope", as_str(*g.observation_scope));
}

void write_goal(const t::Goal& g, PayloadWriter& w) {
  w.text("description", g.description);
  w.text("goal_state", as_str(g.goal_state));
  w.opt_text("subject", g.subject);
  w.opt_text("object", g.object);
  if (g.priority) w.text("priority", as_str(*g.priority));
  w.opt_text("criteria", g.criteria);
  if (g.parent_goals) w.text_list("parent_goals", *g.parent_goals);
  w.opt_text("state_reason", g.state_reason);
  w.opt_json("satisfaction_evidence", g.satisfaction_evidence);
  w.opt_real("progress", g.progress);
  w.opt_text("delegate_to", g.delegate_to);
  w.opt_text("delegate_from", g.delegate_from);
  w.opt_json("criteria_structured", g.criteria_structured);
  w.opt_json("expiry_policy", g.expiry_policy);
  w.opt_json("recurrence", g.recurrence);
  w.opt_boolean("evidence_required", g.evidence_required);
  w.opt_boolean("rollback_on_failure", g.rollback_on_failure);
  if (g.allowed_transitions) w.text_list("allowed_transitions", *g.allowed_transitions);
}

void write_tool(const t::Tool& g, PayloadWriter& w) {
  w.text("tool_name", g.tool_name);
  // Only the definition is stored; a missing "aknd" reads back as execution.
  if (g.kind == t::ToolKind::Definition) w.text("kind", "definition");
  w.opt_json("input", g.input);
  w.opt_text("tool_content", g.tool_content);
  w.opt_boolean("is_error", g.is_error);
  w.opt_text("error", g.error);
  w.opt_uint("duration_ms", g.duration_ms);
  w.opt_text("parent_task_id", g.parent_task_id);
  w.opt_text("tool_call_id", g.tool_call_id);
  w.opt_text("call_batch_id", g.call_batch_id);
  w.opt_text("tool_description", g.tool_description);
  w.opt_json("input_schema", g.input_schema);
  w.opt_json("output_schema", g.output_schema);
  w.opt_boolean("strict", g.strict);
  w.opt_boolean("async_mode", g.async_mode);
  w.opt_text("executor_uri", g.executor_uri);
  w.opt_text("runtime", g.runtime);
  w.opt_json("runtime_limits", g.runtime_limits);
  w.opt_json("capabilities", g.capabilities);
  w.opt_json("locked_params", g.locked_params);
  if (g.examples) w.put(PayloadWriter::key("examples"), w.json_array("examples", *g.examples));
  if (g.annotations) json_form(w, "annotations", g.annotations->to_json());
  w.opt_text("spec_hash", g.spec_hash);
  // Host and absent are stored alike.
  if (g.executor_kind == t::ExecutorKind::Client) w.text("executor_kind", "client");
  if (g.status) w.text("status", as_str(*g.status));
  w.opt_text("correlation_id", g.correlation_id);
  w.opt_sint("expires_at_sec", g.expires_at_sec);
  if (g.transient_definition_hash) {
    const auto& b = g.transient_definition_hash->bytes();
    w.put(PayloadWriter::key("transient_definition_hash"),
          Value(msgpack::Bin{std::vector<std::uint8_t>(b.begin(), b.end())}));
  }
  if (g.failure_cause) w.text("failure_cause", as_str(*g.failure_cause));
  w.opt_text("failure_detail", g.failure_detail);
  if (g.actor_execution_environment)
    w.text("actor_execution_environment", as_str(*g.actor_execution_environment));
}

void write_event(const t::Event& g, PayloadWriter& w) {
  w.put("content", w.nfc("content", g.content));
  w.opt_text("subject", g.subject);
  w.opt_text("object", g.object);
  if (g.role) w.text("role", as_str(*g.role));
  w.opt_text("session_id", g.session_id);
  w.opt_text("parent_message_id", g.parent_message_id);
  if (g.content_blocks) {
    Json blocks = Json::array();
    for (const auto& b : *g.content_blocks) blocks.push_back(b.to_json());
    json_form(w, "content_blocks", blocks);
  }
  w.opt_text("model_id", g.model_id);
  w.opt_text("stop_reason", g.stop_reason);
  if (g.token_usage) json_form(w, "token_usage", g.token_usage->to_json());
  w.opt_text("run_id", g.run_id);
}

void write_state(const t::State& g, PayloadWriter& w) {
  w.any_json("context", g.context);
  if (g.plan && !g.plan->empty()) w.text_list("plan", *g.plan);
  if (g.history && !g.history->empty())
    w.put(PayloadWriter::key("history"), w.json_array("history", *g.history));
}

void list_if_any(PayloadWriter& w, std::string_view full_name, const std::vector<std::string>& v) {
  if (!v.empty()) w.text_list(full_name, v);
}

void write_skill(const t::Skill& g, PayloadWriter& w) {
  w.text("name", g.name);
  w.text("description", g.description);
  w.opt_text("instructions", g.instructions);
  w.opt_text("when_to_use", g.when_to_use);
  w.opt_text("version", g.version);
  list_if_any(w, "allowed_tools", g.allowed_tools);
  list_if_any(w, "resources", g.resources);
  list_if_any(w, "dependencies", g.dependencies);
  list_if_any(w, "input_modalities", g.input_modalities);
  list_if_any(w, "output_modalities", g.output_modalities);
  w.opt_text("domain", g.domain);
  w.opt_text("holder_did", g.holder_did);
  // A held or practised skill repeats its confidence as its proficiency.
  if (g.holder_did || g.practice_count) w.real("proficiency", g.common.confidence);
  w.opt_uint("practice_count", g.practice_count);
  w.opt_sint("last_practiced_at", g.last_practiced_at);
  if (!g.strategies.empty()) json_form(w, "strategies", t::skill::strategies_to_json(g.strategies));
  w.opt_boolean("transferable", g.transferable);
}

void write_consent(const t::Consent& g, PayloadWriter& w) {
  w.text("subject_did", g.subject_did);
  w.opt_text("grantee_did", g.grantee_did);
  w.opt_text("scope", g.scope);
  w.opt_boolean("is_withdrawal", g.is_withdrawal);
  w.opt_text("basis", g.basis);
  w.opt_text("jurisdiction", g.jurisdiction);
  w.opt_text("prior_consent", g.prior_consent);
  list_if_any(w, "witness_dids", g.witness_dids);
}

void write_trigger(const t::Trigger& g, PayloadWriter& w) {
  w.text("kind", as_str(g.kind));
  w.text("workflow", g.workflow);
  w.opt_text("connector", g.connector);
  w.opt_text("connector_tool", g.connector_tool);
  w.opt_text("scope", g.scope);
  w.boolean("enabled", g.enabled);
  list_if_any(w, "dedup_key", g.dedup_key);
  w.opt_uint("interval_secs", g.interval_secs);
  w.opt_text("cron", g.cron);
  w.opt_sint("at_ms", g.at_ms);
  w.opt_json("predicate", g.predicate);
  keyed_map(w, "members", g.members, [&](const std::string& v) { return w.nfc("members", v); });
  w.opt_text("correlate", g.correlate);
  w.opt_text("context_query", g.context_query);
  w.opt_sint("window_ms", g.window_ms);
  if (g.concurrency != t::TriggerConcurrency::Forbid) w.text("concurrency", as_str(g.concurrency));
  if (g.catchup != t::TriggerCatchup::Last) w.text("catchup", as_str(g.catchup));
  if (g.config) w.put(PayloadWriter::key("config"), w.compacted_json("config", *g.config));
}

void write_workflow(const t::Workflow& g, PayloadWriter& w) {
  w.text_list("nodes", g.nodes);
  if (!g.edges.empty()) {
    msgpack::Array edges;
    edges.reserve(g.edges.size());
    for (const auto& e : g.edges) {
      Payload m;
      auto put = [&](std::string_view k, std::optional<Value> v) {
        if (v) m.insert_or_assign(std::string(k), std::move(*v));
      };
      put("src", w.nfc("edges", e.src));
      put("dst", w.nfc("edges", e.dst));
      if (e.cond) put("cond", w.nfc("edges", *e.cond));
      if (e.max_cycles)
        put(field_map::compact_workflow_edge_field("max_cycles"),
            Value(static_cast<std::uint64_t>(*e.max_cycles)));
      edges.push_back(btree_to_msgpack_map(std::move(m)));
    }
    w.put(PayloadWriter::key("edges"), Value(std::move(edges)));
  }
  keyed_map(w, "bindings", g.bindings, [&](const std::string& v) { return w.nfc("bindings", v); });
  keyed_map(w, "retries", g.retries, [](std::uint32_t v) {
    return std::optional<Value>(Value(static_cast<std::uint64_t>(v)));
  });
}

void write_consensus(const t::Consensus& g, PayloadWriter& w) {
  list_if_any(w, "participating_observers", g.participating_observers);
  w.opt_real("threshold", g.threshold);
  w.opt_sint("agreement_count", g.agreement_count);
  w.opt_sint("dissent_count", g.dissent_count);
  list_if_any(w, "dissent_grains", g.dissent_grains);
  w.opt_text("agreed_content", g.agreed_content);
}

void write_reasoning(const t::Reasoning& g, PayloadWriter& w) {
  list_if_any(w, "premises", g.premises);
  w.opt_text("conclusion", g.conclusion);
  w.opt_text("inference_method", g.inference_method);
  list_if_any(w, "alternatives_considered", g.alternatives_considered);
  w.opt_text("thinking_content", g.thinking_content);
  w.opt_boolean("thinking_redacted", g.thinking_redacted);
}

using SV = std::string_view;
constexpr SV kFactNames[] = {"subject", "relation", "object"};
constexpr SV kEventNames[] = {"content",     "subject",           "object",         "role",
                              "session_id",  "parent_message_id", "content_blocks", "model_id",
                              "stop_reason", "token_usage",       "run_id"};
constexpr SV kStateNames[] = {"context", "plan", "history"};
constexpr SV kWorkflowNames[] = {"nodes", "edges", "bindings", "retries"};
// "content" too: the typed tool view falls back to it for the result text.
constexpr SV kToolNames[] = {"tool_name",
                             "kind",
                             "input",
                             "tool_content",
                             "content",
                             "is_error",
                             "error",
                             "duration_ms",
                             "parent_task_id",
                             "tool_call_id",
                             "call_batch_id",
                             "tool_description",
                             "input_schema",
                             "output_schema",
                             "strict",
                             "async_mode",
                             "executor_uri",
                             "runtime",
                             "runtime_limits",
                             "capabilities",
                             "locked_params",
                             "examples",
                             "annotations",
                             "spec_hash",
                             "executor_kind",
                             "status",
                             "correlation_id",
                             "expires_at_sec",
                             "transient_definition_hash",
                             "failure_cause",
                             "failure_detail",
                             "actor_execution_environment"};
constexpr SV kObservationNames[] = {"observer_id",      "observer_type",  "subject",
                                    "object",           "observer_model", "observation_mode",
                                    "observation_scope"};
constexpr SV kGoalNames[] = {"description",
                             "goal_state",
                             "subject",
                             "object",
                             "priority",
                             "criteria",
                             "parent_goals",
                             "state_reason",
                             "satisfaction_evidence",
                             "progress",
                             "delegate_to",
                             "delegate_from",
                             "criteria_structured",
                             "expiry_policy",
                             "recurrence",
                             "evidence_required",
                             "rollback_on_failure",
                             "allowed_transitions"};
constexpr SV kReasoningNames[] = {"premises",         "conclusion",
                                  "inference_method", "alternatives_considered",
                                  "thinking_content", "thinking_redacted"};
constexpr SV kConsensusNames[] = {"participating_observers", "threshold",      "agreement_count",
                                  "dissent_count",           "dissent_grains", "agreed_content"};
constexpr SV kConsentNames[] = {"subject_did", "grantee_did",  "scope",         "is_withdrawal",
                                "basis",       "jurisdiction", "prior_consent", "witness_dids"};
constexpr SV kSkillNames[] = {
    "name",          "description", "instructions", "when_to_use",      "version",
    "allowed_tools", "resources",   "dependencies", "input_modalities", "output_modalities",
    "domain",        "holder_did",  "proficiency",  "practice_count",   "last_practiced_at",
    "strategies",    "transferable"};
constexpr SV kTriggerNames[] = {
    "kind",      "workflow",      "connector",   "connector_tool", "scope",     "enabled",
    "dedup_key", "interval_secs", "cron",        "at_ms",          "predicate", "members",
    "correlate", "window_ms",     "concurrency", "catchup",        "config",    "context_query"};

}  // namespace

namespace detail {

std::span<const std::string_view> kind_field_names(types::GrainType kind) {
  switch (kind) {
    case t::GrainType::Fact:
      return kFactNames;
    case t::GrainType::Event:
      return kEventNames;
    case t::GrainType::State:
      return kStateNames;
    case t::GrainType::Workflow:
      return kWorkflowNames;
    case t::GrainType::Tool:
      return kToolNames;
    case t::GrainType::Observation:
      return kObservationNames;
    case t::GrainType::Goal:
      return kGoalNames;
    case t::GrainType::Reasoning:
      return kReasoningNames;
    case t::GrainType::Consensus:
      return kConsensusNames;
    case t::GrainType::Consent:
      return kConsentNames;
    case t::GrainType::Skill:
      return kSkillNames;
    case t::GrainType::Trigger:
      return kTriggerNames;
    case t::GrainType::Recommendation:
      return {};
  }
  return {};
}

}  // namespace detail

#define OMBRY_SERIALIZE_KIND(Type, writer)                                                       \
  ombry::Result<t::SerializedGrain, OmbryError> serialize_grain(const t::Type& g, Clock clock) { \
    return frame(g, clock, [&](PayloadWriter& w) { writer(g, w); });                             \
  }

OMBRY_SERIALIZE_KIND(Fact, write_fact)
OMBRY_SERIALIZE_KIND(Event, write_event)
OMBRY_SERIALIZE_KIND(State, write_state)
OMBRY_SERIALIZE_KIND(Workflow, write_workflow)
OMBRY_SERIALIZE_KIND(Tool, write_tool)
OMBRY_SERIALIZE_KIND(Observation, write_observation)
OMBRY_SERIALIZE_KIND(Goal, write_goal)
OMBRY_SERIALIZE_KIND(Reasoning, write_reasoning)
OMBRY_SERIALIZE_KIND(Consensus, write_consensus)
OMBRY_SERIALIZE_KIND(Consent, write_consent)
OMBRY_SERIALIZE_KIND(Skill, write_skill)
OMBRY_SERIALIZE_KIND(Trigger, write_trigger)

#undef OMBRY_SERIALIZE_KIND

}  // namespace ombry_core::format::serialize

// The store's write interface: each structure runs the serialiser of its kind.
namespace ombry_core::types {

#define OMBRY_SERIALIZE_DYN(ns, Type)                                          \
  ombry::Result<SerializedGrain, OmbryError> ns::Type::serialize_dyn() const { \
    return format::serialize::serialize_grain(*this);                          \
  }

OMBRY_SERIALIZE_DYN(fact, Fact)
OMBRY_SERIALIZE_DYN(event, Event)
OMBRY_SERIALIZE_DYN(state, State)
OMBRY_SERIALIZE_DYN(workflow, Workflow)
OMBRY_SERIALIZE_DYN(tool, Tool)
OMBRY_SERIALIZE_DYN(observation, Observation)
OMBRY_SERIALIZE_DYN(goal, Goal)
OMBRY_SERIALIZE_DYN(reasoning, Reasoning)
OMBRY_SERIALIZE_DYN(consensus, Consensus)
OMBRY_SERIALIZE_DYN(consent, Consent)
OMBRY_SERIALIZE_DYN(skill, Skill)
OMBRY_SERIALIZE_DYN(trigger, Trigger)

#undef OMBRY_SERIALIZE_DYN

}  // namespace ombry_core::types
