#include "core/format/tool_schema/gemini.h"

#include "core/format/tool_schema/tool_schema.h"

namespace ombry_core::format::tool_schema::gemini {

ombry::Result<Json, OmbryError> render(const types::Tool& tool) {
  auto parts = TRY(definition_parts(tool));
  Json out = Json::object();
  out["description"] = std::move(parts.description);
  out["name"] = std::move(parts.name);
  out["parameters"] = std::move(parts.input_schema);
  return out;
}

}  // namespace ombry_core::format::tool_schema::gemini
