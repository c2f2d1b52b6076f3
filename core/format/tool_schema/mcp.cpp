#include "core/format/tool_schema/mcp.h"

#include "core/format/tool_schema/tool_schema.h"

namespace ombry_core::format::tool_schema::mcp {

ombry::Result<Json, OmbryError> render(const types::Tool& tool) {
  auto parts = TRY(definition_parts(tool));
  Json out = Json::object();
  if (tool.annotations) {
    out["annotations"] = Json{{"destructiveHint", tool.annotations->destructive},
                              {"idempotentHint", tool.annotations->idempotent},
                              {"readOnlyHint", tool.annotations->read_only}};
  }
  out["description"] = std::move(parts.description);
  out["inputSchema"] = std::move(parts.input_schema);
  out["name"] = std::move(parts.name);
  if (tool.output_schema) out["outputSchema"] = *tool.output_schema;
  return out;
}

}  // namespace ombry_core::format::tool_schema::mcp
