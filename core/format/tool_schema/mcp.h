// MCP tools: camel-case schema keys and hint annotations.
#pragma once

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/tool.h"

namespace ombry_core::format::tool_schema::mcp {

ombry::Result<Json, OmbryError> render(const types::Tool& tool);

}  // namespace ombry_core::format::tool_schema::mcp
