// Ollama tool-calling turns, in one reply or as newline-delimited JSON.
#include "core/unicode.h"
#include "llm/provider.h"

namespace ombry_llm {

namespace {

void collect_calls(const Json* calls, std::vector<ToolCallOut>& out) {
  if (calls == nullptr || !calls->is_array()) return;
  for (const auto& c : *calls) {
    ToolCallOut t;
    const Json* id = c.is_object() ? at_pointer(c, "/id") : nullptr;
    t.id = id != nullptr && id->is_string() ? id->get<std::string>()
                                            : "call_" + std::to_string(out.size());
    const Json* name = at_pointer(c, "/function/name");
    if (name != nullptr && name->is_string()) t.name = name->get<std::string>();
    const Json* args = at_pointer(c, "/function/arguments");
    t.arguments = args != nullptr ? *args : Json(nullptr);
    out.push_back(std::move(t));
  }
}

StopReason ollama_stop(const Json* reason, bool has_calls) {
  if (reason == nullptr || !reason->is_string() || *reason == "stop")
    return {has_calls ? StopReason::Kind::ToolUse : StopReason::Kind::EndTurn, ""};
  if (*reason == "length") return {StopReason::Kind::MaxTokens, ""};
  return {StopReason::Kind::Other, reason->get<std::string>()};
}

std::string chat_url(const Ollama& o) {
  return std::string(trim_slashes(o.base_url)) + "/api/chat";
}

}  // namespace

ombry::Result<Json, ToolCallError> ollama_body(const ToolCallRequest& request,
                                               const std::string& model) {
  Json body = Json::object();
  body["messages"] = openai_messages(request);
  body["model"] = model;
  body["options"] = Json{{"num_predict", request.max_tokens},
                         {"temperature", number_or_null(request.temperature)}};
  body["stream"] = false;
  if (!request.tools.empty())
    body["tools"] = OMBRY_TRY(render_tools(request.tools, ToolSchemaFormat::OpenAiTools));
  return body;
}

ToolCallResult Ollama::call(const ToolCallRequest& request) const {
  Json body = OMBRY_TRY(ollama_body(request, model_id));
  Json reply = OMBRY_TRY(post_bytes_classified(chat_url(*this), {}, dump(body)));
  if (!reply.is_object() || reply.find("message") == reply.end())
    return ombry::err(ToolCallError{"response has no message", false, false});
  ToolCallResponse r;
  const Json& msg = *reply.find("message");
  if (msg.is_object()) {
    const Json* c = at_pointer(msg, "/content");
    if (c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty())
      r.text = c->get<std::string>();
    collect_calls(at_pointer(msg, "/tool_calls"), r.tool_calls);
  }
  r.stop_reason = ollama_stop(at_pointer(reply, "/done_reason"), !r.tool_calls.empty());
  auto in = whole_u64(at_pointer(reply, "/prompt_eval_count"));
  auto out = whole_u64(at_pointer(reply, "/eval_count"));
  if (!in || !out)
    return ombry::err(ToolCallError{
        "ollama response carries no token usage \u2014 a backend that cannot report usage cannot "
        "serve budgeted runs",
        false, false});
  r.input_tokens = *in;
  r.output_tokens = *out;
  if (const Json* m = at_pointer(reply, "/model"); m != nullptr && m->is_string())
    r.served_model = m->get<std::string>();
  return r;
}

ToolCallResult ollama_accumulate(LineReader& lines, const OnText& on_text) {
  std::string text;
  std::vector<ToolCallOut> calls;
  std::optional<Json> done;
  while (auto item = lines.next()) {
    if (!item->ok()) return ombry::err(ToolCallError{"stream read: " + item->error(), true, false});
    std::string_view line = ombry_core::unicode::trim(**item);
    if (line.empty()) continue;
    auto v = parse_json(line);
    if (!v.ok())
      return ombry::err(ToolCallError{"stream line does not parse: " + v.error(), false, false});
    const Json* c = at_pointer(*v, "/message/content");
    if (c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty()) {
      on_text(c->get_ref<const std::string&>());
      text += c->get_ref<const std::string&>();
    }
    collect_calls(at_pointer(*v, "/message/tool_calls"), calls);
    const Json* d = v->is_object() ? at_pointer(*v, "/done") : nullptr;
    if (d != nullptr && d->is_boolean() && d->get<bool>()) {
      done = std::move(*v);
      break;
    }
  }
  std::optional<std::uint64_t> in, out;
  if (done) {
    in = whole_u64(at_pointer(*done, "/prompt_eval_count"));
    out = whole_u64(at_pointer(*done, "/eval_count"));
  }
  if (!in || !out)
    return ombry::err(ToolCallError{
        "ollama stream carried no eval counts \u2014 cannot serve budgeted runs", false, false});
  ToolCallResponse r;
  r.stop_reason = ollama_stop(at_pointer(*done, "/done_reason"), !calls.empty());
  if (!text.empty()) r.text = std::move(text);
  r.tool_calls = std::move(calls);
  r.input_tokens = *in;
  r.output_tokens = *out;
  return r;
}

ToolCallResult Ollama::call_streaming(const ToolCallRequest& request, const OnText& on_text) const {
  Json body = OMBRY_TRY(ollama_body(request, model_id));
  body["stream"] = true;
  auto lines = OMBRY_TRY(post_stream_lines(chat_url(*this), {}, dump(body)));
  return ollama_accumulate(*lines, on_text);
}

}  // namespace ombry_llm
