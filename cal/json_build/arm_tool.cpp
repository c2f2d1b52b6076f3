// The tool arm: definitions and execution records alike, every tool key
// read in one fixed order, then the runtime, its limits and capabilities.
#include <array>

#include "cal/json_build/arms.h"
#include "cal/json_build/readers.h"
#include "core/types/capability.h"
#include "core/types/executor_kind.h"
#include "core/types/json_schema_subset.h"

namespace ombry_cal::json_build::detail {

namespace {

namespace schema = ombry_core::types::json_schema_subset;
namespace tool = ombry_core::types::tool;

ombry::Result<std::optional<Json>, OmbryError> read_schema(const Json& f, std::string_view key) {
  const Json* v = member(f, key);
  if (v == nullptr || v->is_null()) return std::optional<Json>{};
  static const schema::SchemaValidator validator = schema::SchemaValidator::standard();
  auto checked = validator.validate(*v);
  if (!checked.ok()) {
    return ombry::err(
        refuse("tool '" + std::string(key) + "' rejected: " + checked.error().message()));
  }
  return std::optional<Json>(*v);
}

// A strict string that must name a value of an enumeration.
template <class E, class Parse>
ombry::Result<std::optional<E>, OmbryError> read_enum(const Json& f, std::string_view key,
                                                      Parse parse, std::string_view accepted) {
  auto text = TRY(read_strict_string(f, key));
  if (!text) return std::optional<E>{};
  auto value = parse(*text);
  if (!value) {
    return ombry::err(refuse("tool '" + std::string(key) + "' '" + *text +
                             "' is not recognized; accepted values: " + std::string(accepted)));
  }
  return std::optional<E>(*value);
}

ombry::Result<std::optional<types::ToolAnnotations>, OmbryError> read_annotations(const Json& f) {
  using Out = std::optional<types::ToolAnnotations>;
  const Json* v = member(f, "annotations");
  if (v == nullptr || v->is_null()) return Out{};
  if (!v->is_object()) {
    return ombry::err(refuse(
        "tool 'annotations' must be an object with boolean read_only / destructive / idempotent"));
  }
  types::ToolAnnotations a;
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& key = it.key();
    if (!it.value().is_boolean()) {
      return ombry::err(refuse("tool 'annotations." + key + "' must be a boolean"));
    }
    bool flag = it.value().get<bool>();
    if (key == "read_only") {
      a.read_only = flag;
    } else if (key == "destructive") {
      a.destructive = flag;
    } else if (key == "idempotent") {
      a.idempotent = flag;
    } else {
      return ombry::err(refuse("tool 'annotations' has unknown key '" + key +
                               "'; accepted keys: read_only, destructive, idempotent"));
    }
  }
  if (a.read_only && a.destructive) {
    return ombry::err(refuse("tool 'annotations' cannot set both read_only and destructive"));
  }
  return Out(a);
}

constexpr std::array<std::string_view, 3> kRuntimes = {"native", "wasm32-ombry", "wasm32-ombry-io"};
constexpr std::array<std::string_view, 6> kLimitKeys = {
    "fuel", "max_pages", "max_calls", "max_response_bytes", "max_request_bytes", "max_blob_bytes"};

}  // namespace

ombry::Result<void, OmbryError> read_tool_runtime(const Json& f, types::Tool& t) {
  std::string declared = "native";
  if (auto runtime = TRY(read_strict_string(f, "runtime"))) {
    if (std::find(kRuntimes.begin(), kRuntimes.end(), *runtime) == kRuntimes.end()) {
      return ombry::err(refuse("tool 'runtime' '" + *runtime +
                               "' is not recognized; accepted: native, wasm32-ombry, "
                               "wasm32-ombry-io"));
    }
    declared = *runtime;
    t.runtime = std::move(*runtime);
  }
  if (const Json* limits = member(f, "runtime_limits"); limits && !limits->is_null()) {
    if (!limits->is_object())
      return ombry::err(refuse("tool 'runtime_limits' must be a JSON object"));
    for (auto it = limits->begin(); it != limits->end(); ++it) {
      const auto& key = it.key();
      if (std::find(kLimitKeys.begin(), kLimitKeys.end(), key) == kLimitKeys.end()) {
        return ombry::err(refuse("tool 'runtime_limits' key '" + key +
                                 "' is not recognized; accepted: fuel, max_pages, max_calls, "
                                 "max_response_bytes, max_request_bytes, max_blob_bytes"));
      }
      if (!ombry_core::json_as_u64(it.value())) {
        return ombry::err(
            refuse("tool 'runtime_limits." + key + "' must be a non-negative integer"));
      }
    }
    auto transfer = types::capability::validate_transfer_limits(limits);
    if (!transfer.ok()) return ombry::err(refuse("tool " + transfer.error()));
    t.runtime_limits = *limits;
  }
  const Json* caps = member(f, "capabilities");
  if (caps && !caps->is_null()) {
    if (declared != "wasm32-ombry-io") {
      return ombry::err(refuse(
          "tool 'capabilities' requires runtime 'wasm32-ombry-io'; this tool declares runtime '" +
          declared + "'"));
    }
    auto parsed = types::capability::Declaration::parse(*caps);
    if (!parsed.ok()) return ombry::err(refuse("tool " + parsed.error()));
    t.capabilities = *caps;
  } else if (declared == "wasm32-ombry-io") {
    return ombry::err(refuse(
        "tool declares runtime 'wasm32-ombry-io' but no capabilities \xE2\x80\x94 a capability "
        "runtime with an empty declaration can reach nothing; use 'wasm32-ombry' for a pure "
        "module"));
  }
  return {};
}

ombry::Result<types::Tool, OmbryError> build_tool_from_json(const Json& f) {
  types::Tool t(TRY(read_required_string(f, "tool", "tool_name")));
  if (const Json* v = member(f, "input")) t.input = *v;
  if (auto v = read_string(f, "content")) t.tool_content = std::move(*v);
  if (auto v = read_bool(f, "is_error")) t.is_error = *v;
  if (auto v = read_integer(f, "duration_ms"); v && *v >= 0) {
    t.duration_ms = static_cast<std::uint64_t>(*v);
  }
  if (auto v = read_string(f, "tool_call_id")) t.tool_call_id = std::move(*v);
  if (auto v = TRY(read_strict_string(f, "error"))) t.error = std::move(*v);
  if (auto v = TRY(read_strict_string(f, "parent_task_id"))) t.parent_task_id = std::move(*v);
  if (auto v = TRY(read_schema(f, "output_schema"))) t.output_schema = std::move(*v);
  if (auto kind = TRY(
          read_enum<types::ToolKind>(f, "kind", tool::parse_tool_kind, "definition, execution"))) {
    t.kind = *kind;
  }
  if (auto v = TRY(read_strict_string(f, "tool_description"))) t.tool_description = std::move(*v);
  if (auto v = TRY(read_schema(f, "input_schema"))) t.input_schema = std::move(*v);
  t.strict = TRY(read_strict_bool(f, "strict"));
  if (auto v = TRY(read_strict_string(f, "executor_uri"))) t.executor_uri = std::move(*v);
  TRY(read_tool_runtime(f, t));
  if (const Json* v = member(f, "locked_params"); v && !v->is_null()) {
    if (!v->is_object()) return ombry::err(refuse("tool 'locked_params' must be a JSON object"));
    t.locked_params = *v;
  }
  if (const Json* v = member(f, "examples"); v && !v->is_null()) {
    if (!v->is_array()) return ombry::err(refuse("tool 'examples' must be an array"));
    t.examples = std::vector<Json>(v->begin(), v->end());
  }
  t.annotations = TRY(read_annotations(f));
  if (auto v = TRY(read_strict_string(f, "spec_hash"))) t.spec_hash = std::move(*v);
  t.executor_kind = TRY(read_enum<types::ExecutorKind>(
      f, "executor_kind", types::executor_kind::parse_executor_kind, "host, client"));
  t.async_mode = TRY(read_strict_bool(f, "async_mode"));
  t.status = TRY(read_enum<types::ExecutionStatus>(f, "status", tool::parse_execution_status,
                                                   "pending, completed, failed"));
  if (auto v = TRY(read_strict_string(f, "correlation_id"))) t.correlation_id = std::move(*v);
  if (auto v = TRY(read_strict_string(f, "call_batch_id"))) t.call_batch_id = std::move(*v);
  if (const Json* v = member(f, "expires_at_sec"); v && !v->is_null()) {
    auto secs = integer_of(*v);
    if (!secs)
      return ombry::err(refuse("tool 'expires_at_sec' must be an integer (epoch seconds)"));
    t.expires_at_sec = *secs;
  }
  t.failure_cause = TRY(read_enum<types::FailureCause>(
      f, "failure_cause", tool::parse_failure_cause,
      "timeout, executor_error, schema_validation_failed, user_aborted, unknown"));
  if (auto v = TRY(read_strict_string(f, "failure_detail"))) t.failure_detail = std::move(*v);
  t.actor_execution_environment = TRY(read_enum<types::ActorExecutionEnvironment>(
      f, "actor_execution_environment", tool::parse_actor_execution_environment,
      "server_side_host, client_side_attested, client_side_unattested"));
  return t;
}

}  // namespace ombry_cal::json_build::detail
