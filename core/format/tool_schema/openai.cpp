#include "core/format/tool_schema/openai.h"

#include <vector>

#include "core/format/tool_schema/tool_schema.h"

namespace ombry_core::format::tool_schema::openai {

namespace {

bool is_object_schema(const Json& v) {
  auto t = v.find("type");
  return t != v.end() && t->is_string() && t->get_ref<const std::string&>() == "object";
}

// Whether this one object lists every declared property as required.
bool complete_required(const Json& object) {
  if (!is_object_schema(object)) return true;
  std::vector<const std::string*> required;
  if (auto r = object.find("required"); r != object.end() && r->is_array()) {
    for (const auto& e : *r)
      if (e.is_string()) required.push_back(&e.get_ref<const std::string&>());
  }
  auto props = object.find("properties");
  if (props == object.end() || !props->is_object()) return true;
  for (auto it = props->begin(); it != props->end(); ++it) {
    bool listed = false;
    for (const auto* name : required) listed = listed || *name == it.key();
    if (!listed) return false;
  }
  return true;
}

struct Strict {
  bool on;
  Json parameters;
};

Strict strict_parameters(const types::Tool& tool, Json schema) {
  bool on = tool.strict.value_or(true) && qualifies_for_strict(schema);
  if (on) close_objects(schema);
  return {on, std::move(schema)};
}

}  // namespace

// Both walks are iterative: schemas come from outside and may nest deeply.
bool qualifies_for_strict(const Json& schema) {
  std::vector<const Json*> work{&schema};
  while (!work.empty()) {
    const Json* v = work.back();
    work.pop_back();
    if (v->is_object()) {
      if (!complete_required(*v)) return false;
      for (const auto& member : *v) work.push_back(&member);
    } else if (v->is_array()) {
      for (const auto& e : *v) work.push_back(&e);
    }
  }
  return true;
}

void close_objects(Json& schema) {
  std::vector<Json*> work{&schema};
  while (!work.empty()) {
    Json* v = work.back();
    work.pop_back();
    if (v->is_object()) {
      if (is_object_schema(*v)) (*v)["additionalProperties"] = false;
      for (auto& member : *v) work.push_back(&member);
    } else if (v->is_array()) {
      for (auto& e : *v) work.push_back(&e);
    }
  }
}

ombry::Result<Json, OmbryError> render_tools(const types::Tool& tool) {
  auto parts = TRY(definition_parts(tool));
  auto strict = strict_parameters(tool, std::move(parts.input_schema));
  Json function = Json::object();
  function["description"] = std::move(parts.description);
  function["name"] = std::move(parts.name);
  function["parameters"] = std::move(strict.parameters);
  function["strict"] = strict.on;
  Json out = Json::object();
  out["function"] = std::move(function);
  out["type"] = "function";
  return out;
}

ombry::Result<Json, OmbryError> render_responses(const types::Tool& tool) {
  auto parts = TRY(definition_parts(tool));
  auto strict = strict_parameters(tool, std::move(parts.input_schema));
  Json out = Json::object();
  out["description"] = std::move(parts.description);
  out["name"] = std::move(parts.name);
  out["parameters"] = std::move(strict.parameters);
  out["strict"] = strict.on;
  out["type"] = "function";
  return out;
}

}  // namespace ombry_core::format::tool_schema::openai
