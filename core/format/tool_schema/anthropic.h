// Anthropic tools: the schema unchanged, examples as "input_examples".
#pragma once

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/tool.h"

namespace ombry_core::format::tool_schema::anthropic {

ombry::Result<Json, OmbryError> render(const types::Tool& tool);

}  // namespace ombry_core::format::tool_schema::anthropic
