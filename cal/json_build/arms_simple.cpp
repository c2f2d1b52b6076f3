// The arms of the kinds without sub-structures of their own: fact, event,
// goal, observation, reasoning, consensus, state and consent. Keys that the
// grain model has a field for are read leniently, so none of them vanishes.
#include "cal/json_build/arms.h"
#include "cal/json_build/readers.h"
#include "core/unicode.h"

namespace ombry_cal::json_build::detail {

ombry::Result<types::Fact, OmbryError> build_fact(const Json& f) {
  auto subject = TRY(read_required_string(f, "fact", "subject"));
  auto relation = TRY(read_required_string(f, "fact", "relation"));
  auto object = TRY(read_required_string(f, "fact", "object"));
  return types::Fact(std::move(subject), std::move(relation), std::move(object));
}

ombry::Result<types::Event, OmbryError> build_event(const Json& f) {
  types::Event e(TRY(read_required_string(f, "event", "content")));
  if (auto v = read_string(f, "subject")) e.subject = std::move(*v);
  if (auto v = read_string(f, "object")) e.object = std::move(*v);
  if (auto v = read_string(f, "role")) {
    auto role = types::event::role_from_str(*v);
    if (!role) {
      return ombry::err(refuse("event 'role' must be user, assistant, system, or tool, got " +
                               ombry_core::unicode::quoted(*v)));
    }
    e.role = *role;
  }
  if (auto v = read_string(f, "session_id")) e.session_id = std::move(*v);
  if (auto v = read_string(f, "parent_message_id")) e.parent_message_id = std::move(*v);
  if (const Json* v = member(f, "content_blocks")) {
    auto blocks = types::ContentBlock::list_from_json(*v);
    if (!blocks.ok())
      return ombry::err(refuse("event 'content_blocks' invalid: " + blocks.error()));
    e.content_blocks = std::move(blocks).value();
  }
  if (auto v = read_string(f, "model_id")) e.model_id = std::move(*v);
  if (auto v = read_string(f, "stop_reason")) e.stop_reason = std::move(*v);
  if (const Json* v = member(f, "token_usage")) {
    auto usage = types::TokenUsage::from_json(*v);
    if (!usage.ok()) return ombry::err(refuse("event 'token_usage' invalid: " + usage.error()));
    e.token_usage = *usage;
  }
  if (auto v = read_string(f, "run_id")) e.run_id = std::move(*v);
  return e;
}

ombry::Result<types::Goal, OmbryError> build_goal(const Json& f) {
  auto description = read_string(f, "description");
  if (!description) description = read_string(f, "object");
  if (!description || is_blank(*description)) {
    return ombry::err(refuse("goal requires non-empty 'description' (or 'object' as fallback)"));
  }
  types::Goal g(std::move(*description));
  if (auto v = read_string(f, "subject")) g.subject = std::move(*v);
  if (auto v = read_string(f, "object")) g.object = std::move(*v);
  // The goal's other fields, each ignored when of another type or when its
  // text names no value of the enumeration.
  if (auto v = read_string(f, "goal_state")) {
    if (auto s = types::goal::parse_goal_state(*v)) g.goal_state = *s;
  }
  if (auto v = read_string(f, "priority")) g.priority = types::goal::parse_goal_priority(*v);
  if (auto v = read_string(f, "criteria")) g.criteria = std::move(*v);
  if (const Json* v = member(f, "criteria_structured"); v && !v->is_null()) {
    g.criteria_structured = *v;
  }
  if (auto v = read_string_list(f, "parent_goals")) g.parent_goals = std::move(*v);
  if (auto v = read_string(f, "state_reason")) g.state_reason = std::move(*v);
  if (const Json* v = member(f, "satisfaction_evidence"); v && !v->is_null()) {
    g.satisfaction_evidence = *v;
  }
  if (auto v = read_number(f, "progress")) g.progress = *v;
  if (auto v = read_string(f, "delegate_to")) g.delegate_to = std::move(*v);
  if (auto v = read_string(f, "delegate_from")) g.delegate_from = std::move(*v);
  if (const Json* v = member(f, "expiry_policy"); v && !v->is_null()) g.expiry_policy = *v;
  if (const Json* v = member(f, "recurrence"); v && !v->is_null()) g.recurrence = *v;
  if (auto v = read_bool(f, "evidence_required")) g.evidence_required = *v;
  if (auto v = read_bool(f, "rollback_on_failure")) g.rollback_on_failure = *v;
  if (auto v = read_string_list(f, "allowed_transitions")) g.allowed_transitions = std::move(*v);
  return g;
}

ombry::Result<types::Observation, OmbryError> build_observation(const Json& f) {
  auto content = TRY(read_required_string(f, "observation", "content"));
  auto observer_id = read_string(f, "observer_id");
  auto observer_type = read_string(f, "observer_type");
  types::Observation o(observer_id ? std::move(*observer_id) : std::string("unknown"),
                       observer_type ? std::move(*observer_type) : std::string("agent"));
  if (auto v = read_string(f, "subject")) o.subject = std::move(*v);
  auto object = read_string(f, "object");
  o.object = object ? std::move(*object) : std::move(content);
  if (auto v = read_string(f, "observer_model")) o.observer_model = std::move(*v);
  if (auto v = read_string(f, "observation_mode")) {
    o.observation_mode = types::observation::parse_observation_mode(*v);
  }
  if (auto v = read_string(f, "observation_scope")) {
    o.observation_scope = types::observation::parse_observation_scope(*v);
  }
  return o;
}

ombry::Result<types::Reasoning, OmbryError> build_reasoning(const Json& f) {
  types::Reasoning r;
  if (auto v = read_string_list(f, "premises")) r.premises = std::move(*v);
  if (auto v = read_string(f, "conclusion")) r.conclusion = std::move(*v);
  if (auto v = read_string(f, "inference_method")) r.inference_method = std::move(*v);
  if (auto v = read_string_list(f, "alternatives_considered")) {
    r.alternatives_considered = std::move(*v);
  }
  if (auto v = read_string(f, "thinking_content")) r.thinking_content = std::move(*v);
  if (auto v = read_bool(f, "thinking_redacted")) r.thinking_redacted = *v;
  return r;
}

ombry::Result<types::Consensus, OmbryError> build_consensus(const Json& f) {
  types::Consensus c;
  if (auto v = read_string_list(f, "participating_observers")) {
    c.participating_observers = std::move(*v);
  }
  if (auto v = read_number(f, "threshold")) c.threshold = *v;
  if (auto v = read_integer(f, "agreement_count")) c.agreement_count = *v;
  if (auto v = read_integer(f, "dissent_count")) c.dissent_count = *v;
  if (auto v = read_string_list(f, "dissent_grains")) c.dissent_grains = std::move(*v);
  if (auto v = read_string(f, "agreed_content")) c.agreed_content = std::move(*v);
  return c;
}

ombry::Result<types::State, OmbryError> build_state(const Json& f) {
  types::State s;
  const Json* context = member(f, "context");
  if (context == nullptr) context = member(f, "data");
  if (context == nullptr) context = member(f, "context_data");
  s.context = context ? *context : Json::object();
  if (const Json* v = member(f, "plan"); v && v->is_array()) s.plan = string_list(*v);
  if (const Json* v = member(f, "history"); v && v->is_array()) {
    s.history = std::vector<Json>(v->begin(), v->end());
  }
  return s;
}

ombry::Result<types::Consent, OmbryError> build_consent(const Json& f) {
  auto subject_did = TRY(read_required_string(f, "consent", "subject_did"));
  auto user_id = read_string(f, "user_id");
  if (!user_id || is_blank(*user_id)) {
    return ombry::err(refuse("consent grains require a non-empty 'user_id' field"));
  }
  types::Consent c(std::move(subject_did));
  if (auto v = read_string(f, "grantee_did")) c.grantee_did = std::move(*v);
  if (auto v = read_string(f, "scope")) c.scope = std::move(*v);
  if (auto v = read_bool(f, "is_withdrawal")) c.is_withdrawal = *v;
  if (auto v = read_string(f, "basis")) c.basis = std::move(*v);
  if (auto v = read_string(f, "jurisdiction")) c.jurisdiction = std::move(*v);
  if (auto v = read_string(f, "prior_consent")) c.prior_consent = std::move(*v);
  if (auto v = read_string_list(f, "witness_dids")) c.witness_dids = std::move(*v);
  return c;
}

}  // namespace ombry_cal::json_build::detail
