#include "core/format/tool_schema/tool_schema.h"

#include "core/format/tool_schema/anthropic.h"
#include "core/format/tool_schema/gemini.h"
#include "core/format/tool_schema/mcp.h"
#include "core/format/tool_schema/openai.h"

namespace ombry_core::format::tool_schema {

std::string normalize_tool_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

ombry::Result<DefinitionParts, OmbryError> definition_parts(const types::Tool& tool) {
  if (tool.kind != types::ToolKind::Definition) {
    return ombry::err(OmbryError::tool_render_unsupported("action " + tool.tool_name +
                                                          " is not kind=definition"));
  }
  std::string description = tool.tool_description ? *tool.tool_description
                            : tool.tool_content   ? *tool.tool_content
                                                  : std::string();
  if (!tool.input_schema) {
    return ombry::err(
        OmbryError::tool_render_unsupported("action " + tool.tool_name + " missing input_schema"));
  }
  return DefinitionParts{normalize_tool_name(tool.tool_name), std::move(description),
                         *tool.input_schema};
}

ombry::Result<Json, OmbryError> render_json(const types::Tool& tool, ToolSchemaFormat format) {
  auto text_shaped = [](std::string_view provider) {
    return ombry::err(OmbryError::tool_render_unsupported("provider " + std::string(provider) +
                                                          " is text-shaped; use render_text"));
  };
  switch (format) {
    case ToolSchemaFormat::OpenAiTools:
      return openai::render_tools(tool);
    case ToolSchemaFormat::OpenAiResponses:
      return openai::render_responses(tool);
    case ToolSchemaFormat::Anthropic:
      return anthropic::render(tool);
    case ToolSchemaFormat::Gemini:
      return gemini::render(tool);
    case ToolSchemaFormat::Mcp:
      return mcp::render(tool);
    case ToolSchemaFormat::Hermes:
      return text_shaped("hermes");
    case ToolSchemaFormat::Llama31:
      return text_shaped("llama31");
    case ToolSchemaFormat::MarkdownTools:
      return text_shaped("markdown-tools");
    case ToolSchemaFormat::SmlTools:
      return text_shaped("sml-tools");
  }
  return text_shaped("unknown");
}

}  // namespace ombry_core::format::tool_schema
