#include "core/types/tool.h"

namespace ombry_core::types::tool {

namespace {

constexpr std::string_view kKinds[] = {"definition", "execution"};
constexpr std::string_view kStatuses[] = {"pending", "completed", "failed"};
constexpr std::string_view kCauses[] = {
    "timeout",      "executor_error", "schema_validation_failed",
    "user_aborted", "unknown",        "context_overflow"};
constexpr std::string_view kEnvironments[] = {"server_side_host", "client_side_attested",
                                              "client_side_unattested"};

ombry::Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) {
    return ombry::err("invalid type: " + describe_json(v) + ", expected a boolean");
  }
  return v.get<bool>();
}

}  // namespace

std::string_view as_str(ToolKind v) { return kKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(ExecutionStatus v) { return kStatuses[static_cast<std::size_t>(v)]; }
std::string_view as_str(FailureCause v) { return kCauses[static_cast<std::size_t>(v)]; }
std::string_view as_str(ActorExecutionEnvironment v) {
  return kEnvironments[static_cast<std::size_t>(v)];
}

std::optional<ToolKind> parse_tool_kind(std::string_view text) {
  return detail::enum_from_text<ToolKind>(kKinds, text);
}
std::optional<ExecutionStatus> parse_execution_status(std::string_view text) {
  return detail::enum_from_text<ExecutionStatus>(kStatuses, text);
}
std::optional<FailureCause> parse_failure_cause(std::string_view text) {
  return detail::enum_from_text<FailureCause>(kCauses, text);
}
std::optional<ActorExecutionEnvironment> parse_actor_execution_environment(std::string_view text) {
  return detail::enum_from_text<ActorExecutionEnvironment>(kEnvironments, text);
}

Json ToolAnnotations::to_json() const {
  Json out = Json::object();
  out["read_only"] = read_only;
  out["destructive"] = destructive;
  out["idempotent"] = idempotent;
  return out;
}

ombry::Result<ToolAnnotations, std::string> ToolAnnotations::from_json(const Json& value) {
  ToolAnnotations out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "read_only")
        out.read_only = TRY(read_bool(it.value()));
      else if (it.key() == "destructive")
        out.destructive = TRY(read_bool(it.value()));
      else if (it.key() == "idempotent")
        out.idempotent = TRY(read_bool(it.value()));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > 3) {
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected struct ToolAnnotations with 3 elements");
    }
    bool* fields[] = {&out.read_only, &out.destructive, &out.idempotent};
    for (std::size_t i = 0; i < value.size(); ++i) *fields[i] = TRY(read_bool(value[i]));
    return out;
  }
  return ombry::err("invalid type: " + describe_json(value) + ", expected struct ToolAnnotations");
}

}  // namespace ombry_core::types::tool
