#include "cal/json_build/tests/grain_view_fixture.h"

#include <map>

namespace ombry_cal::json_build::testing {

namespace {

namespace t = ombry_core::types;

Json to_view(const std::string& v) { return v; }
Json to_view(bool v) { return v; }
Json to_view(double v) { return v; }
Json to_view(std::int64_t v) { return v; }
Json to_view(std::uint64_t v) { return v; }
Json to_view(std::uint32_t v) { return v; }
Json to_view(const Json& v) { return v; }
Json to_view(const std::vector<std::string>& v) { return v; }
Json to_view(const std::vector<Json>& v) { return Json(v); }
template <class E>
requires std::is_enum_v<E> Json to_view(E v) { return std::string(as_str(v)); }

template <class T>
void put(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = to_view(*v);
}
template <class T>
void put(Json& out, const char* key, const T& v) {
  out[key] = to_view(v);
}

Json common_view(const t::GrainCommon& c) {
  Json out = Json::object();
  put(out, "namespace", c.namespace_);
  put(out, "user_id", c.user_id);
  put(out, "confidence", c.confidence);
  put(out, "source_type", c.source_type);
  put(out, "created_at", c.created_at);
  put(out, "valid_from", c.valid_from);
  put(out, "valid_to", c.valid_to);
  put(out, "system_valid_from", c.system_valid_from);
  put(out, "system_valid_to", c.system_valid_to);
  put(out, "importance", c.importance);
  put(out, "embedding_text", c.embedding_text);
  put(out, "derived_from", c.derived_from);
  put(out, "author_did", c.author_did);
  put(out, "temporal_type", c.temporal_type);
  out["tags"] = c.structural_tags;
  Json related = Json::array();
  for (const auto& r : c.related_to) {
    Json e = {{"hash", r.hash}, {"relation_type", r.relation_type}};
    put(e, "weight", r.weight);
    related.push_back(e);
  }
  out["related_to"] = related;
  put(out, "context", c.context);
  Json extra = Json::object();
  for (const auto& [k, v] : c.extra_fields) extra[k] = v;
  out["extra"] = extra;
  return out;
}

Json view(const t::Fact& g) {
  return {{"subject", g.subject}, {"relation", g.relation}, {"object", g.object}};
}

Json view(const t::Event& g) {
  Json o = {{"content", g.content}};
  put(o, "subject", g.subject);
  put(o, "object", g.object);
  put(o, "role", g.role);
  put(o, "session_id", g.session_id);
  put(o, "parent_message_id", g.parent_message_id);
  if (g.content_blocks) {
    Json blocks = Json::array();
    for (const auto& b : *g.content_blocks) blocks.push_back(b.to_json());
    o["content_blocks"] = blocks;
  }
  put(o, "model_id", g.model_id);
  put(o, "stop_reason", g.stop_reason);
  if (g.token_usage) o["token_usage"] = g.token_usage->to_json();
  put(o, "run_id", g.run_id);
  return o;
}

Json view(const t::State& g) {
  Json o = {{"context", g.context}};
  put(o, "plan", g.plan);
  put(o, "history", g.history);
  return o;
}

Json view(const t::Workflow& g) {
  Json o = {{"nodes", g.nodes}};
  Json edges = Json::array();
  for (const auto& e : g.edges) {
    Json j = {{"src", e.src}, {"dst", e.dst}};
    put(j, "cond", e.cond);
    put(j, "max_cycles", e.max_cycles);
    edges.push_back(j);
  }
  o["edges"] = edges;
  o["bindings"] = std::map<std::string, std::string>(g.bindings.begin(), g.bindings.end());
  o["retries"] = std::map<std::string, std::uint32_t>(g.retries.begin(), g.retries.end());
  return o;
}

Json view(const t::Tool& g) {
  Json o = {{"tool_name", g.tool_name}, {"kind", std::string(as_str(g.kind))}};
  put(o, "input", g.input);
  put(o, "content", g.tool_content);
  put(o, "is_error", g.is_error);
  put(o, "duration_ms", g.duration_ms);
  put(o, "tool_call_id", g.tool_call_id);
  put(o, "error", g.error);
  put(o, "parent_task_id", g.parent_task_id);
  put(o, "output_schema", g.output_schema);
  put(o, "tool_description", g.tool_description);
  put(o, "input_schema", g.input_schema);
  put(o, "strict", g.strict);
  put(o, "executor_uri", g.executor_uri);
  put(o, "runtime", g.runtime);
  put(o, "runtime_limits", g.runtime_limits);
  put(o, "capabilities", g.capabilities);
  put(o, "locked_params", g.locked_params);
  put(o, "examples", g.examples);
  if (g.annotations) o["annotations"] = g.annotations->to_json();
  put(o, "spec_hash", g.spec_hash);
  put(o, "executor_kind", g.executor_kind);
  put(o, "async_mode", g.async_mode);
  put(o, "status", g.status);
  put(o, "correlation_id", g.correlation_id);
  put(o, "call_batch_id", g.call_batch_id);
  put(o, "expires_at_sec", g.expires_at_sec);
  put(o, "failure_cause", g.failure_cause);
  put(o, "failure_detail", g.failure_detail);
  put(o, "actor_execution_environment", g.actor_execution_environment);
  return o;
}

Json view(const t::Observation& g) {
  Json o = {{"observer_id", g.observer_id}, {"observer_type", g.observer_type}};
  put(o, "subject", g.subject);
  put(o, "object", g.object);
  put(o, "observer_model", g.observer_model);
  put(o, "observation_mode", g.observation_mode);
  put(o, "observation_scope", g.observation_scope);
  return o;
}

Json view(const t::Goal& g) {
  Json o = {{"description", g.description}, {"goal_state", std::string(as_str(g.goal_state))}};
  put(o, "subject", g.subject);
  put(o, "object", g.object);
  put(o, "priority", g.priority);
  put(o, "criteria", g.criteria);
  put(o, "criteria_structured", g.criteria_structured);
  put(o, "parent_goals", g.parent_goals);
  put(o, "state_reason", g.state_reason);
  put(o, "satisfaction_evidence", g.satisfaction_evidence);
  put(o, "progress", g.progress);
  put(o, "delegate_to", g.delegate_to);
  put(o, "delegate_from", g.delegate_from);
  put(o, "expiry_policy", g.expiry_policy);
  put(o, "recurrence", g.recurrence);
  put(o, "evidence_required", g.evidence_required);
  put(o, "rollback_on_failure", g.rollback_on_failure);
  put(o, "allowed_transitions", g.allowed_transitions);
  return o;
}

Json view(const t::Reasoning& g) {
  Json o = {{"premises", g.premises}, {"alternatives_considered", g.alternatives_considered}};
  put(o, "conclusion", g.conclusion);
  put(o, "inference_method", g.inference_method);
  put(o, "thinking_content", g.thinking_content);
  put(o, "thinking_redacted", g.thinking_redacted);
  return o;
}

Json view(const t::Consensus& g) {
  Json o = {{"participating_observers", g.participating_observers},
            {"dissent_grains", g.dissent_grains}};
  put(o, "threshold", g.threshold);
  put(o, "agreement_count", g.agreement_count);
  put(o, "dissent_count", g.dissent_count);
  put(o, "agreed_content", g.agreed_content);
  return o;
}

Json view(const t::Consent& g) {
  Json o = {{"subject_did", g.subject_did}, {"witness_dids", g.witness_dids}};
  put(o, "grantee_did", g.grantee_did);
  put(o, "scope", g.scope);
  put(o, "is_withdrawal", g.is_withdrawal);
  put(o, "basis", g.basis);
  put(o, "jurisdiction", g.jurisdiction);
  put(o, "prior_consent", g.prior_consent);
  return o;
}

Json view(const t::Skill& g) {
  Json o = {{"name", g.name},
            {"description", g.description},
            {"allowed_tools", g.allowed_tools},
            {"resources", g.resources},
            {"dependencies", g.dependencies},
            {"input_modalities", g.input_modalities},
            {"output_modalities", g.output_modalities},
            {"strategies", t::skill::strategies_to_json(g.strategies)}};
  put(o, "instructions", g.instructions);
  put(o, "when_to_use", g.when_to_use);
  put(o, "version", g.version);
  put(o, "domain", g.domain);
  put(o, "holder_did", g.holder_did);
  put(o, "practice_count", g.practice_count);
  put(o, "last_practiced_at", g.last_practiced_at);
  put(o, "transferable", g.transferable);
  return o;
}

Json view(const t::Trigger& g) {
  Json o = {{"kind", std::string(as_str(g.kind))},
            {"workflow", g.workflow},
            {"enabled", g.enabled},
            {"dedup_key", g.dedup_key},
            {"concurrency", std::string(as_str(g.concurrency))},
            {"catchup", std::string(as_str(g.catchup))}};
  put(o, "connector", g.connector);
  put(o, "connector_tool", g.connector_tool);
  put(o, "scope", g.scope);
  put(o, "interval_secs", g.interval_secs);
  put(o, "cron", g.cron);
  put(o, "at_ms", g.at_ms);
  put(o, "predicate", g.predicate);
  o["members"] = std::map<std::string, std::string>(g.members.begin(), g.members.end());
  put(o, "correlate", g.correlate);
  put(o, "window_ms", g.window_ms);
  put(o, "config", g.config);
  put(o, "context_query", g.context_query);
  return o;
}

}  // namespace

Json grain_view(const BuiltGrain& grain) {
  return std::visit(
      [](const auto& g) {
        Json o = view(g);
        o["common"] = common_view(g.common);
        return o;
      },
      grain);
}

}  // namespace ombry_cal::json_build::testing
