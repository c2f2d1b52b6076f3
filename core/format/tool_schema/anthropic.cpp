#include "core/format/tool_schema/anthropic.h"

#include "core/format/tool_schema/tool_schema.h"

namespace ombry_core::format::tool_schema::anthropic {

ombry::Result<Json, OmbryError> render(const types::Tool& tool) {
  auto parts = TRY(definition_parts(tool));
  Json out = Json::object();
  out["description"] = std::move(parts.description);
  if (tool.examples) out["input_examples"] = Json(*tool.examples);
  out["input_schema"] = std::move(parts.input_schema);
  out["name"] = std::move(parts.name);
  return out;
}

}  // namespace ombry_core::format::tool_schema::anthropic
