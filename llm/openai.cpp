// OpenAI-compatible tool-calling turns, in one reply or streamed.
#include <map>

#include "core/unicode.h"
#include "llm/provider.h"

namespace ombry_llm {

namespace {

constexpr const char* kNoUsage =
    " response carries no token usage \u2014 a backend that cannot report usage cannot serve "
    "budgeted runs";

StopReason openai_stop(const Json* reason) {
  if (reason == nullptr || !reason->is_string()) return {StopReason::Kind::Other, "unknown"};
  const auto& r = reason->get_ref<const std::string&>();
  if (r == "stop") return {StopReason::Kind::EndTurn, ""};
  if (r == "tool_calls") return {StopReason::Kind::ToolUse, ""};
  if (r == "length") return {StopReason::Kind::MaxTokens, ""};
  return {StopReason::Kind::Other, r};
}

std::string str_or_empty(const Json& v, const char* pointer) {
  const Json* s = at_pointer(v, pointer);
  return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
}

// Authentication headers for one serialized body.
ombry::Result<Headers, ToolCallError> auth_headers(const Credential& cred, const std::string& url,
                                                   const std::string& body, AuthScheme scheme) {
  auto signed_headers = cred.authorize("POST", url, body);
  if (!signed_headers.ok())
    return ombry::err(ToolCallError{signed_headers.error().text(), false, false});
  if (*signed_headers) return std::move(**signed_headers);
  auto token = cred.token();
  if (!token.ok()) return ombry::err(ToolCallError{token.error().text(), false, false});
  return Headers{auth_header(scheme, *token)};
}

}  // namespace

ombry::Result<Headers, ToolCallError> client_auth_headers(const Credential& cred,
                                                          const std::string& url,
                                                          const std::string& body,
                                                          AuthScheme scheme) {
  return auth_headers(cred, url, body, scheme);
}

std::vector<Json> openai_messages(const ToolCallRequest& request) {
  std::vector<Json> out;
  if (request.system) out.push_back(Json{{"role", "system"}, {"content", *request.system}});
  for (const auto& m : request.messages) {
    if (const auto* u = std::get_if<UserMessage>(&m)) {
      out.push_back(Json{{"role", "user"}, {"content", u->text}});
    } else if (const auto* a = std::get_if<AssistantMessage>(&m)) {
      Json msg = Json::object();
      msg["role"] = "assistant";
      if (a->text) msg["content"] = *a->text;
      if (!a->tool_calls.empty()) {
        Json calls = Json::array();
        for (const auto& c : a->tool_calls) {
          std::string args = c.raw_arguments ? *c.raw_arguments : dump(c.arguments);
          calls.push_back(Json{{"id", c.id},
                               {"type", "function"},
                               {"function", Json{{"name", wire_tool_name(c.name)},
                                                 {"arguments", std::move(args)}}}});
        }
        msg["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(msg));
    } else {
      const auto& t = std::get<ToolResultMessage>(m);
      out.push_back(
          Json{{"role", "tool"}, {"tool_call_id", t.tool_call_id}, {"content", t.content}});
    }
  }
  return out;
}

ombry::Result<Json, ToolCallError> openai_body(const ToolCallRequest& request,
                                               const std::string& model,
                                               const RequestProfile& profile) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = openai_messages(request);
  body["stream"] = false;
  body[profile.token_limit == TokenLimit::MaxCompletionTokens ? "max_completion_tokens"
                                                              : "max_tokens"] = request.max_tokens;
  if (profile.temperature != TemperatureMode::Omit)
    body["temperature"] = number_or_null(request.temperature);
  if (!request.tools.empty()) {
    body["tools"] = OMBRY_TRY(render_tools(request.tools, ToolSchemaFormat::OpenAiTools));
    switch (request.tool_choice.kind) {
      case ToolChoice::Kind::Auto:
        body["tool_choice"] = "auto";
        break;
      case ToolChoice::Kind::Required:
        body["tool_choice"] = "required";
        break;
      case ToolChoice::Kind::None:
        body["tool_choice"] = "none";
        break;
      case ToolChoice::Kind::Named:
        body["tool_choice"] =
            Json{{"type", "function"},
                 {"function", Json{{"name", wire_tool_name(request.tool_choice.name)}}}};
        break;
    }
  }
  profile.apply_extra(body);
  return body;
}

ToolCallResult OpenAiCompat::call(const ToolCallRequest& request) const {
  Json body = OMBRY_TRY(openai_body(request, model_id, profile));
  std::string bytes = dump(body);
  std::string url = std::string(trim_slashes(base_url)) + "/chat/completions";
  Headers headers = OMBRY_TRY(auth_headers(*credential, url, bytes, AuthScheme::Bearer));
  Json reply = OMBRY_TRY(post_bytes_classified(url, headers, bytes));
  const Json* msg = at_pointer(reply, "/choices/0/message");
  if (msg == nullptr)
    return ombry::err(ToolCallError{"response has no choices[0].message", false, false});
  ToolCallResponse r;
  if (const Json* c = at_pointer(*msg, "/content");
      c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty())
    r.text = c->get<std::string>();
  if (const Json* calls = at_pointer(*msg, "/tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& c : *calls) {
      ToolCallOut out;
      out.id = str_or_empty(c, "/id");
      out.name = str_or_empty(c, "/function/name");
      std::tie(out.arguments, out.raw_arguments) =
          args_pair(str_or_empty(c, "/function/arguments"));
      r.tool_calls.push_back(std::move(out));
    }
  }
  r.stop_reason = openai_stop(at_pointer(reply, "/choices/0/finish_reason"));
  auto in = whole_u64(at_pointer(reply, "/usage/prompt_tokens"));
  auto out = whole_u64(at_pointer(reply, "/usage/completion_tokens"));
  const Json* usage = at_pointer(reply, "/usage");
  if (usage == nullptr || !usage->is_object() || !in || !out)
    return ombry::err(ToolCallError{std::string("openai-compatible") + kNoUsage, false, false});
  r.input_tokens = *in;
  r.output_tokens = *out;
  r.cached_input_tokens = whole_u64(at_pointer(*usage, "/prompt_tokens_details/cached_tokens"));
  if (const Json* m = at_pointer(reply, "/model"); m != nullptr && m->is_string())
    r.served_model = m->get<std::string>();
  return r;
}

ToolCallResult openai_accumulate(LineReader& lines, const OnText& on_text) {
  std::string text;
  struct Partial {
    std::string id, name, args;
  };
  std::map<std::uint64_t, Partial> calls;
  std::optional<std::string> finish;
  bool usage_seen = false;
  std::uint64_t prompt = 0, completion = 0;
  std::optional<std::uint64_t> cached;
  while (auto item = lines.next()) {
    if (!item->ok()) return ombry::err(ToolCallError{"stream read: " + item->error(), true, false});
    std::string_view line = **item;
    if (line.substr(0, 5) != "data:") continue;
    std::string payload(ombry_core::unicode::trim(line.substr(5)));
    if (payload == "[DONE]") break;
    auto chunk = parse_json(payload);
    if (!chunk.ok())
      return ombry::err(
          ToolCallError{"stream chunk does not parse: " + chunk.error(), false, false});
    if (const Json* delta = at_pointer(*chunk, "/choices/0/delta")) {
      if (const Json* c = at_pointer(*delta, "/content");
          c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty()) {
        on_text(c->get_ref<const std::string&>());
        text += c->get_ref<const std::string&>();
      }
      if (const Json* tc = at_pointer(*delta, "/tool_calls"); tc != nullptr && tc->is_array()) {
        for (const auto& el : *tc) {
          auto index = whole_u64(at_pointer(el, "/index")).value_or(0);
          auto& p = calls[index];
          if (const Json* id = at_pointer(el, "/id"); id != nullptr && id->is_string())
            p.id = id->get<std::string>();
          if (const Json* n = at_pointer(el, "/function/name"); n != nullptr && n->is_string())
            p.name += n->get_ref<const std::string&>();
          if (const Json* a = at_pointer(el, "/function/arguments"); a != nullptr && a->is_string())
            p.args += a->get_ref<const std::string&>();
        }
      }
    }
    if (const Json* f = at_pointer(*chunk, "/choices/0/finish_reason");
        f != nullptr && f->is_string())
      finish = f->get<std::string>();
    if (const Json* u = at_pointer(*chunk, "/usage"); u != nullptr && !u->is_null()) {
      usage_seen = true;
      prompt = whole_u64(at_pointer(*u, "/prompt_tokens")).value_or(0);
      completion = whole_u64(at_pointer(*u, "/completion_tokens")).value_or(0);
      cached = whole_u64(at_pointer(*u, "/prompt_tokens_details/cached_tokens"));
    }
  }
  ToolCallResponse r;
  if (!text.empty()) r.text = std::move(text);
  for (auto& [index, p] : calls) {
    ToolCallOut out;
    out.id = std::move(p.id);
    out.name = std::move(p.name);
    std::tie(out.arguments, out.raw_arguments) = args_pair(std::move(p.args));
    r.tool_calls.push_back(std::move(out));
  }
  Json finish_json = finish ? Json(*finish) : Json(nullptr);
  r.stop_reason = openai_stop(finish ? &finish_json : nullptr);
  if (!usage_seen)
    return ombry::err(ToolCallError{
        "stream ended without usage \u2014 the request must set stream_options.include_usage (a "
        "backend that cannot report usage cannot serve budgeted runs)",
        false, false});
  r.input_tokens = prompt;
  r.output_tokens = completion;
  r.cached_input_tokens = cached;
  return r;
}

ToolCallResult OpenAiCompat::call_streaming(const ToolCallRequest& request,
                                            const OnText& on_text) const {
  Json body = OMBRY_TRY(openai_body(request, model_id, profile));
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  std::string bytes = dump(body);
  std::string url = std::string(trim_slashes(base_url)) + "/chat/completions";
  Headers headers = OMBRY_TRY(auth_headers(*credential, url, bytes, AuthScheme::Bearer));
  auto lines = OMBRY_TRY(post_stream_lines(url, headers, bytes));
  return openai_accumulate(*lines, on_text);
}

}  // namespace ombry_llm
