// Tool definition grains rendered as the tool declarations of LLM providers:
// OpenAI chat-completions and responses tools, Anthropic tools, Gemini
// function declarations and MCP tools. Text-shaped providers are refused
// here (they render as prompt text elsewhere). Pure; reads the tool only.
// Every failure is MEM-E110.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/tool.h"

namespace ombry_core::format::tool_schema {

enum class ToolSchemaFormat : std::uint8_t {
  OpenAiTools,
  OpenAiResponses,
  Anthropic,
  Gemini,
  Mcp,
  Hermes,
  Llama31,
  MarkdownTools,
  SmlTools,
};

struct DefinitionParts {
  std::string name;  // "." replaced by "_"
  std::string description;
  Json input_schema;
};

ombry::Result<Json, OmbryError> render_json(const types::Tool& tool, ToolSchemaFormat format);
// Refuses a tool that is not a definition or has no input schema.
ombry::Result<DefinitionParts, OmbryError> definition_parts(const types::Tool& tool);
std::string normalize_tool_name(std::string_view name);

}  // namespace ombry_core::format::tool_schema
