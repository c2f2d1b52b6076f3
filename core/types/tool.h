// The tool grain: a tool definition (schema, executor, locked parameters)
// or one execution record (input, result, outcome), told apart by `kind`.
// Plain data; values are validated where tools are built from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/executor_kind.h"
#include "core/types/grain.h"

namespace ombry_core::types::tool {

enum class ToolKind : std::uint8_t { Definition, Execution };
enum class ExecutionStatus : std::uint8_t { Pending, Completed, Failed };
enum class FailureCause : std::uint8_t {
  Timeout,
  ExecutorError,
  SchemaValidationFailed,
  UserAborted,
  Unknown,
  ContextOverflow,
};
enum class ActorExecutionEnvironment : std::uint8_t {
  ServerSideHost,
  ClientSideAttested,
  ClientSideUnattested,
};

std::string_view as_str(ToolKind v);
std::string_view as_str(ExecutionStatus v);
std::string_view as_str(FailureCause v);
std::string_view as_str(ActorExecutionEnvironment v);
std::optional<ToolKind> parse_tool_kind(std::string_view text);
std::optional<ExecutionStatus> parse_execution_status(std::string_view text);
std::optional<FailureCause> parse_failure_cause(std::string_view text);
std::optional<ActorExecutionEnvironment> parse_actor_execution_environment(std::string_view text);

// Hints of a definition. The JSON form always has all three keys.
struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;

  Json to_json() const;
  // Object form (missing members false, other members skipped) or array form
  // (up to three booleans in field order). The error text names
  // "struct ToolAnnotations".
  static ombry::Result<ToolAnnotations, std::string> from_json(const Json& value);

  bool operator==(const ToolAnnotations&) const = default;
};

struct Tool final : Grain<Tool, GrainType::Tool> {
  ToolKind kind = ToolKind::Execution;
  std::string tool_name;
  std::optional<Json> input;
  std::optional<std::string> tool_content;
  std::optional<bool> is_error;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> parent_task_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> call_batch_id;
  std::optional<std::string> tool_description;
  std::optional<Json> input_schema;
  std::optional<Json> output_schema;
  std::optional<bool> strict;
  std::optional<std::string> executor_uri;
  std::optional<std::string> runtime;
  std::optional<Json> runtime_limits;
  std::optional<Json> capabilities;
  std::optional<Json> locked_params;
  std::optional<std::vector<Json>> examples;  // empty differs from absent
  std::optional<ToolAnnotations> annotations;
  std::optional<std::string> spec_hash;
  std::optional<ExecutorKind> executor_kind;
  std::optional<bool> async_mode;
  std::optional<ExecutionStatus> status;
  std::optional<std::string> correlation_id;
  std::optional<std::int64_t> expires_at_sec;
  std::optional<Hash> transient_definition_hash;
  std::optional<FailureCause> failure_cause;
  std::optional<std::string> failure_detail;
  std::optional<ActorExecutionEnvironment> actor_execution_environment;
  GrainCommon common;

  // An execution record named `tool_name_`; set `kind` for a definition.
  explicit Tool(std::string tool_name_) : tool_name(std::move(tool_name_)) {}

  OMBRY_GRAIN_BUILDER(Tool, with_tool_description, std::string, g.tool_description = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_executor_uri, std::string, g.executor_uri = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_tool_call_id, std::string, g.tool_call_id = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_call_batch_id, std::string, g.call_batch_id = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_parent_task_id, std::string, g.parent_task_id = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_error, std::string, g.error = std::move(arg))
  // Sets `tool_content`.
  OMBRY_GRAIN_BUILDER(Tool, with_content, std::string, g.tool_content = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_runtime, std::string, g.runtime = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_spec_hash, std::string, g.spec_hash = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_input, Json, g.input = std::move(arg))
  // Sets `input` to the JSON string holding the text.
  OMBRY_GRAIN_BUILDER(Tool, with_input_str, std::string, g.input = Json(std::move(arg)))
  OMBRY_GRAIN_BUILDER(Tool, with_input_schema, Json, g.input_schema = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_output_schema, Json, g.output_schema = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_runtime_limits, Json, g.runtime_limits = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_capabilities, Json, g.capabilities = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_locked_params, Json, g.locked_params = std::move(arg))
  OMBRY_GRAIN_BUILDER(Tool, with_examples, std::vector<Json>, g.examples = std::move(arg))

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Tool&) const = default;
};

}  // namespace ombry_core::types::tool

namespace ombry_core::types {
using tool::ActorExecutionEnvironment;
using tool::ExecutionStatus;
using tool::FailureCause;
using tool::Tool;
using tool::ToolAnnotations;
using tool::ToolKind;
}  // namespace ombry_core::types
