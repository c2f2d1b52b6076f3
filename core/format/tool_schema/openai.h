// OpenAI tool forms, with strict mode: a schema is sent strict (and closed
// with additionalProperties false) only when every object schema in it
// lists all its properties as required, and the tool does not opt out.
#pragma once

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/tool.h"

namespace ombry_core::format::tool_schema::openai {

ombry::Result<Json, OmbryError> render_tools(const types::Tool& tool);
ombry::Result<Json, OmbryError> render_responses(const types::Tool& tool);
bool qualifies_for_strict(const Json& schema);
// Sets additionalProperties false on every object whose "type" is "object".
void close_objects(Json& schema);

}  // namespace ombry_core::format::tool_schema::openai
