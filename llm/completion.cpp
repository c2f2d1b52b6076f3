// Loop completions over the three providers.
#include "llm/provider.h"

namespace ombry_llm {

namespace {

Json obj_schema(std::vector<std::pair<std::string, Json>> props) {
  Json required = Json::array();
  Json properties = Json::object();
  for (auto& [name, schema] : props) {
    required.push_back(name);
    properties[name] = std::move(schema);
  }
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", std::move(required)},
              {"properties", std::move(properties)}};
}

Json scalar(const char* t) { return Json{{"type", t}}; }
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json answer_schema(const char* property, std::vector<std::pair<std::string, Json>> items) {
  return obj_schema({{property, array_of(obj_schema(std::move(items)))}});
}

std::vector<Json> chat_pair(const std::string& system, const std::string& user) {
  return {Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}};
}

std::string string_at(const Json& v, const char* pointer) {
  const Json* s = at_pointer(v, pointer);
  return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
}

}  // namespace

std::string request_op(const std::string& request) {
  auto v = parse_json(request);
  if (!v.ok() || !v->is_object()) return "";
  auto op = v->find("op");
  return op != v->end() && op->is_string() ? op->get<std::string>() : "";
}

std::pair<std::string, std::string> split_request(const std::string& request) {
  auto v = parse_json(request);
  if (!v.ok()) return {"", request};
  if (!v->is_object()) return {"", dump(*v)};
  std::string system;
  auto it = v->find("instructions");
  if (it != v->end()) {
    if (it->is_string()) system = it->get<std::string>();
    v->erase(it);
  }
  return {system, dump(*v)};
}

std::optional<std::string> probe_reply(const std::string& request, const std::string& model) {
  if (request_op(request) != "probe") return std::nullopt;
  return dump(Json{{"model", model}});
}

std::optional<Json> op_schema(const std::string& op) {
  if (op == "discover")
    return answer_schema("recommendations", {{"summary", scalar("string")},
                                             {"target", scalar("string")},
                                             {"guidance", scalar("string")},
                                             {"evidence", array_of(scalar("string"))},
                                             {"confidence", scalar("number")}});
  if (op == "ground")
    return answer_schema("results", {{"id", scalar("integer")},
                                     {"supported", scalar("boolean")},
                                     {"reason", scalar("string")}});
  if (op == "verify")
    return answer_schema("results", {{"id", scalar("integer")},
                                     {"keep", scalar("boolean")},
                                     {"confidence", scalar("number")},
                                     {"reason", scalar("string")}});
  if (op == "enrich")
    return answer_schema("notes", {{"target", scalar("string")}, {"guidance", scalar("string")}});
  if (op == "extract")
    return answer_schema("facts", {{"subject", scalar("string")},
                                   {"relation", scalar("string")},
                                   {"object", scalar("string")},
                                   {"confidence", scalar("number")}});
  return std::nullopt;
}

Json OpenAiCompat::build_body(const std::string& model, const std::string& system,
                              const std::string& user, const std::string& op, bool strict) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = chat_pair(system, user);
  auto schema = op_schema(op);
  if (strict && schema)
    body["response_format"] = Json{
        {"type", "json_schema"},
        {"json_schema", Json{{"name", "loop"}, {"strict", true}, {"schema", std::move(*schema)}}}};
  else
    body["response_format"] = Json{{"type", "json_object"}};
  body["temperature"] = 0;
  return body;
}

ombry::Result<std::string, LlmError> OpenAiCompat::complete_within(
    const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const {
  if (auto p = probe_reply(request, model_id)) return *p;
  std::string op = request_op(request);
  auto [system, user] = split_request(request);
  std::string url = std::string(trim_slashes(base_url)) + "/chat/completions";
  std::string token = OMBRY_TRY(credential->token());
  Headers headers{{"Authorization", "Bearer " + token}};
  auto reply = post_json(url, headers, build_body(model_id, system, user, op, true), timeout);
  if (!reply.ok()) {
    if (!op_schema(op)) return ombry::err(std::move(reply).error());
    reply = post_json(url, headers, build_body(model_id, system, user, op, false), timeout);
    if (!reply.ok()) return ombry::err(std::move(reply).error());
  }
  return string_at(*reply, "/choices/0/message/content");
}

ombry::Result<std::string, LlmError> Anthropic::complete_within(
    const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const {
  if (auto p = probe_reply(request, model_id)) return *p;
  auto [system, user] = split_request(request);
  std::string url = std::string(trim_slashes(base_url)) + "/v1/messages";
  std::string token = OMBRY_TRY(credential->token());
  Headers headers{{"x-api-key", token}, {"anthropic-version", "2023-06-01"}};
  Json body = Json::object();
  body["model"] = model_id;
  body["max_tokens"] = 4096;
  body["system"] = Json::array(
      {Json{{"type", "text"}, {"text", system}, {"cache_control", Json{{"type", "ephemeral"}}}}});
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", user}}});
  Json reply = OMBRY_TRY(post_json(url, headers, body, timeout));
  auto content = reply.is_object() ? reply.find("content") : reply.end();
  if (reply.is_object() && content != reply.end() && content->is_array()) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) return text->get<std::string>();
    }
  }
  return std::string();
}

ombry::Result<std::string, LlmError> Ollama::complete_within(
    const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const {
  if (auto p = probe_reply(request, model_id)) return *p;
  std::string op = request_op(request);
  auto [system, user] = split_request(request);
  std::string url = std::string(trim_slashes(base_url)) + "/api/chat";
  Json body = Json::object();
  body["model"] = model_id;
  body["messages"] = chat_pair(system, user);
  body["stream"] = false;
  auto schema = op_schema(op);
  body["format"] = schema ? std::move(*schema) : Json("json");
  Json reply = OMBRY_TRY(post_json(url, {}, body, timeout));
  return string_at(reply, "/message/content");
}

}  // namespace ombry_llm
