// Typed tools, workflows and triggers rebuilt from decoded grains. The views
// are lenient about content (a member of the wrong type keeps the default)
// except where leniency would change what runs: counts never wrap, and a
// trigger whose kind or enabled flag cannot be read is refused.
#include <limits>

#include "common/hex.h"
#include "core/format/deserialize.h"

namespace ombry_core::format::deserialize {

namespace {

namespace t = types;

// A non-negative integer that fits 32 bits; larger values are not truncated.
std::optional<std::uint32_t> count32(const Json& v) {
  auto u = json_as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

}  // namespace

ombry::Result<types::Tool, OmbryError> DeserializedGrain::to_tool() const {
  if (grain_type_ != t::GrainType::Tool)
    return ombry::err(OmbryError::validation("not an Tool grain"));

  auto text = [&](std::string_view name, std::optional<std::string>& field) {
    if (auto s = get_str(name)) field = std::string(*s);
  };
  auto any = [&](std::string_view name, std::optional<Json>& field) {
    if (const Json* v = find(name)) field = *v;
  };
  auto flag = [&](std::string_view name, std::optional<bool>& field) {
    if (auto b = get_bool(name)) field = *b;
  };

  t::Tool tool(std::string(get_str("tool_name").value_or("")));
  if (auto k = get_str("kind"); k && *k == "definition") tool.kind = t::ToolKind::Definition;
  any("input", tool.input);
  text("tool_content", tool.tool_content);
  if (!tool.tool_content) text("content", tool.tool_content);
  flag("is_error", tool.is_error);
  text("error", tool.error);
  if (auto d = get_u64("duration_ms")) tool.duration_ms = *d;
  text("parent_task_id", tool.parent_task_id);
  text("tool_call_id", tool.tool_call_id);
  text("call_batch_id", tool.call_batch_id);
  text("tool_description", tool.tool_description);
  any("input_schema", tool.input_schema);
  any("output_schema", tool.output_schema);
  flag("strict", tool.strict);
  flag("async_mode", tool.async_mode);
  text("executor_uri", tool.executor_uri);
  text("runtime", tool.runtime);
  any("runtime_limits", tool.runtime_limits);
  any("capabilities", tool.capabilities);
  any("locked_params", tool.locked_params);
  if (const Json* e = find("examples"); e && e->is_array())
    tool.examples = e->get<std::vector<Json>>();
  if (const Json* a = find("annotations")) {
    auto r = t::ToolAnnotations::from_json(*a);
    if (r.ok()) tool.annotations = r.value();
  }
  text("spec_hash", tool.spec_hash);
  if (auto s = get_str("executor_kind")) {
    if (auto k = t::executor_kind::parse_executor_kind(*s)) tool.executor_kind = *k;
  }
  if (auto s = get_str("status")) {
    if (auto k = t::tool::parse_execution_status(*s)) tool.status = *k;
  }
  text("correlation_id", tool.correlation_id);
  if (auto i = get_i64("expires_at_sec")) tool.expires_at_sec = *i;
  if (auto s = get_str("transient_definition_hash"); s && s->size() == 2 * Hash::kSize) {
    std::array<std::uint8_t, Hash::kSize> bytes;
    if (ombry::hex::decode_into(*s, bytes)) tool.transient_definition_hash = Hash(bytes);
  }
  if (auto s = get_str("failure_cause")) {
    if (auto k = t::tool::parse_failure_cause(*s)) tool.failure_cause = *k;
  }
  text("failure_detail", tool.failure_detail);
  if (auto s = get_str("actor_execution_environment")) {
    if (auto k = t::tool::parse_actor_execution_environment(*s))
      tool.actor_execution_environment = *k;
  }

  auto& c = tool.common;
  if (auto f = get_f64("confidence")) c.confidence = *f;
  text("namespace", c.namespace_);
  text("user_id", c.user_id);
  text("source_type", c.source_type);
  if (auto i = get_i64("created_at")) c.created_at = *i;
  text("author_did", c.author_did);
  return tool;
}

ombry::Result<types::Workflow, OmbryError> DeserializedGrain::to_workflow() const {
  if (grain_type_ != t::GrainType::Workflow)
    return ombry::err(OmbryError::validation("not a Workflow grain"));

  std::vector<std::string> nodes;
  if (const Json* v = find("nodes"); v && v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) nodes.push_back(e.get<std::string>());
  }
  t::Workflow wf(std::move(nodes));
  if (const Json* v = find("edges"); v && v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_object()) continue;
      auto src = e.find("src");
      auto dst = e.find("dst");
      if (src == e.end() || dst == e.end() || !src->is_string() || !dst->is_string()) continue;
      t::WorkflowEdge edge{src->get<std::string>(), dst->get<std::string>(), {}, {}};
      if (auto c = e.find("cond"); c != e.end() && c->is_string())
        edge.cond = c->get<std::string>();
      if (auto m = e.find("max_cycles"); m != e.end()) edge.max_cycles = count32(*m);
      wf.edges.push_back(std::move(edge));
    }
  }
  if (const Json* v = find("bindings"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (it.value().is_string()) wf.bindings.emplace(it.key(), it.value().get<std::string>());
  }
  if (const Json* v = find("retries"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (auto n = count32(it.value())) wf.retries.emplace(it.key(), *n);
  }
  fill_common_scalars(wf.common);
  return wf;
}

ombry::Result<types::Trigger, OmbryError> DeserializedGrain::to_trigger() const {
  if (grain_type_ != t::GrainType::Trigger)
    return ombry::err(OmbryError::validation("not a Trigger grain"));

  // Reading an unknown kind as an interval, or a malformed flag as enabled,
  // would make a trigger fire that was never written to.
  const Json* kind_value = find("kind");
  if (!kind_value) return ombry::err(OmbryError::validation("trigger grain has no kind"));
  std::optional<t::TriggerKind> kind;
  if (kind_value->is_string())
    kind = t::trigger::parse_trigger_kind(kind_value->get_ref<const std::string&>());
  if (!kind) {
    return ombry::err(OmbryError::validation(
        "trigger grain kind " + json_text(*kind_value) +
        " is not one of interval, schedule, once, polling, memory, webhook, manual, composite"));
  }
  const Json* enabled = find("enabled");
  if (!enabled) return ombry::err(OmbryError::validation("trigger grain has no 'enabled' flag"));
  if (!enabled->is_boolean()) {
    return ombry::err(OmbryError::validation("trigger grain 'enabled' must be a boolean, got " +
                                             json_text(*enabled)));
  }

  auto text = [&](std::string_view name, std::optional<std::string>& field) {
    if (auto s = get_str(name)) field = std::string(*s);
  };
  auto any = [&](std::string_view name, std::optional<Json>& field) {
    if (const Json* v = find(name)) field = *v;
  };

  t::Trigger trig(*kind, std::string(get_str("workflow").value_or("")));
  text("connector", trig.connector);
  text("scope", trig.scope);
  trig.enabled = enabled->get<bool>();
  if (const Json* v = find("dedup_key"); v && v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) trig.dedup_key.push_back(e.get<std::string>());
  }
  if (const Json* v = find("interval_secs")) trig.interval_secs = count32(*v);
  text("cron", trig.cron);
  if (auto i = get_i64("at_ms")) trig.at_ms = *i;
  any("predicate", trig.predicate);
  if (const Json* v = find("members"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (it.value().is_string()) trig.members.emplace(it.key(), it.value().get<std::string>());
  }
  text("correlate", trig.correlate);
  if (auto i = get_i64("window_ms")) trig.window_ms = *i;
  if (auto s = get_str("concurrency")) {
    if (*s == "allow") trig.concurrency = t::TriggerConcurrency::Allow;
    if (*s == "replace") trig.concurrency = t::TriggerConcurrency::Replace;
  }
  if (auto s = get_str("catchup")) {
    if (*s == "none") trig.catchup = t::TriggerCatchup::None;
    if (*s == "all") trig.catchup = t::TriggerCatchup::All;
  }
  any("config", trig.config);
  text("context_query", trig.context_query);
  text("connector_tool", trig.connector_tool);
  fill_common_scalars(trig.common);
  return trig;
}

}  // namespace ombry_core::format::deserialize
