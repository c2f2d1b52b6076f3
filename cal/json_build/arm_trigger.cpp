// The trigger arm: the declaration's keys in one fixed order, the timezone
// folded into the config, then the coherence rules of the kind.
#include "cal/json_build/arms.h"
#include "cal/json_build/readers.h"
#include "core/unicode.h"

namespace ombry_cal::json_build::detail {

namespace {

namespace trig = ombry_core::types::trigger;

constexpr std::string_view kZoneKey = "int:timezone";

// Accepted only in the signed 64-bit integer forms; floats count as absent.
std::optional<std::int64_t> strict_i64(const Json& f, std::string_view key) {
  const Json* v = member(f, key);
  if (v == nullptr) return std::nullopt;
  return ombry_core::json_as_i64(*v);
}

ombry::Result<void, OmbryError> apply_timezone(const Json& f, types::Trigger& t) {
  auto zone = read_string(f, "timezone");
  if (!zone) return {};
  if (t.config && t.config->is_object()) {
    auto it = t.config->find(kZoneKey);
    if (it != t.config->end() && it->is_string()) {
      const auto& configured = it->get_ref<const std::string&>();
      if (configured == *zone) return {};
      namespace u = ombry_core::unicode;
      return ombry::err(refuse("trigger declares timezone " + u::quoted(*zone) + " but config " +
                               u::quoted(kZoneKey) + " is " + u::quoted(configured) +
                               " \xE2\x80\x94 they must agree (drop one)"));
    }
    (*t.config)[std::string(kZoneKey)] = *zone;
    return {};
  }
  t.config = Json::object({{std::string(kZoneKey), *zone}});
  return {};
}

}  // namespace

ombry::Result<types::Trigger, OmbryError> build_trigger_from_json(const Json& f) {
  auto kind_text = read_string(f, "kind");
  if (!kind_text) return ombry::err(refuse("ADD trigger requires 'kind'"));
  auto kind = trig::parse_trigger_kind(*kind_text);
  if (!kind) {
    return ombry::err(refuse("unknown trigger kind '" + *kind_text +
                             "' (interval|schedule|once|polling|memory|webhook|manual|composite)"));
  }
  auto workflow = read_string(f, "workflow");
  if (!workflow) return ombry::err(refuse("ADD trigger requires 'workflow'"));
  types::Trigger t(*kind, std::string(trig::strip_grain_scheme(*workflow)));
  if (auto v = read_string(f, "connector")) t.connector = std::move(*v);
  if (auto v = read_string(f, "connector_tool")) t.connector_tool = std::move(*v);
  if (auto v = read_string(f, "scope")) t.scope = std::move(*v);
  if (auto v = read_bool(f, "enabled")) t.enabled = *v;
  if (auto v = read_string_list(f, "dedup_key")) t.dedup_key = std::move(*v);
  // Above the 32-bit range counts as the wrong type, never wrapped.
  if (const Json* v = member(f, "interval_secs")) t.interval_secs = u32_of(*v);
  if (auto v = read_string(f, "cron")) t.cron = std::move(*v);
  t.at_ms = strict_i64(f, "at_ms");
  if (const Json* v = member(f, "predicate")) t.predicate = *v;
  if (const Json* v = member(f, "members"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.value().is_string()) t.members.emplace(it.key(), it.value().get<std::string>());
    }
  }
  if (auto v = read_string(f, "correlate")) t.correlate = std::move(*v);
  if (auto v = read_string(f, "context_query")) t.context_query = std::move(*v);
  t.window_ms = strict_i64(f, "window_ms");
  if (auto v = read_string(f, "concurrency")) {
    auto c = trig::parse_trigger_concurrency(*v);
    if (!c) return ombry::err(refuse("unknown concurrency '" + *v + "' (forbid|allow|replace)"));
    t.concurrency = *c;
  }
  if (auto v = read_string(f, "catchup")) {
    auto c = trig::parse_trigger_catchup(*v);
    if (!c) return ombry::err(refuse("unknown catchup '" + *v + "' (last|none|all)"));
    t.catchup = *c;
  }
  if (const Json* v = member(f, "config")) t.config = *v;
  TRY(apply_timezone(f, t));
  if (auto broken = t.incoherence()) return ombry::err(refuse(std::move(*broken)));
  return t;
}

}  // namespace ombry_cal::json_build::detail
