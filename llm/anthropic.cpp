// Anthropic tool-calling turns and the accumulation of its event stream.
#include <map>

#include "core/unicode.h"
#include "llm/provider.h"

namespace ombry_llm {

namespace {

constexpr const char* kTemperatureModels[] = {
    "claude-3-",         "claude-3.",         "claude-4-0",        "claude-4-1",
    "claude-opus-4-0",   "claude-opus-4-1",   "claude-opus-4-5",   "claude-opus-4-6",
    "claude-sonnet-4-0", "claude-sonnet-4-5", "claude-sonnet-4-6", "claude-haiku-4-5"};

StopReason anthropic_stop(const Json* reason) {
  if (reason == nullptr || !reason->is_string()) return {StopReason::Kind::Other, "unknown"};
  const auto& r = reason->get_ref<const std::string&>();
  if (r == "end_turn") return {StopReason::Kind::EndTurn, ""};
  if (r == "tool_use") return {StopReason::Kind::ToolUse, ""};
  if (r == "max_tokens") return {StopReason::Kind::MaxTokens, ""};
  return {StopReason::Kind::Other, r};
}

const std::string* str_at(const Json& v, const char* pointer) {
  const Json* s = at_pointer(v, pointer);
  return s != nullptr && s->is_string() ? &s->get_ref<const std::string&>() : nullptr;
}

ombry::Result<std::pair<std::string, Headers>, ToolCallError> address(const Anthropic& c,
                                                                      const std::string& bytes) {
  std::string url = std::string(trim_slashes(c.base_url)) + "/v1/messages";
  Headers headers = OMBRY_TRY(client_auth_headers(*c.credential, url, bytes, c.auth));
  headers.emplace_back("anthropic-version", "2023-06-01");
  return std::pair{std::move(url), std::move(headers)};
}

}  // namespace

bool anthropic_accepts_temperature(const std::string& model) {
  for (const char* t : kTemperatureModels)
    if (model.find(t) != std::string::npos) return true;
  return false;
}

std::optional<std::uint32_t> Anthropic::context_window() const {
  if (model_id.rfind("claude-", 0) == 0) return 200000u;
  return std::nullopt;
}

std::optional<double> Anthropic::effective_temperature(double requested) const {
  if (anthropic_accepts_temperature(model_id)) return requested;
  return std::nullopt;
}

ombry::Result<Json, ToolCallError> anthropic_body(const ToolCallRequest& request,
                                                  const std::string& model,
                                                  const RequestProfile& profile) {
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = request.max_tokens;
  Json messages = Json::array();
  for (const auto& m : request.messages) {
    if (const auto* u = std::get_if<UserMessage>(&m)) {
      messages.push_back(Json{{"role", "user"}, {"content", u->text}});
    } else if (const auto* t = std::get_if<ToolResultMessage>(&m)) {
      messages.push_back(Json{{"role", "user"},
                              {"content", Json::array({Json{{"type", "tool_result"},
                                                            {"tool_use_id", t->tool_call_id},
                                                            {"content", t->content},
                                                            {"is_error", t->is_error}}})}});
    } else {
      const auto& a = std::get<AssistantMessage>(m);
      if (a.provider_content) {
        messages.push_back(Json{{"role", "assistant"}, {"content", *a.provider_content}});
        continue;
      }
      Json content = Json::array();
      if (a.text) content.push_back(Json{{"type", "text"}, {"text", *a.text}});
      for (const auto& c : a.tool_calls)
        content.push_back(Json{{"type", "tool_use"},
                               {"id", c.id},
                               {"name", wire_tool_name(c.name)},
                               {"input", c.arguments}});
      messages.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
    }
  }
  body["messages"] = std::move(messages);
  if (profile.temperature == TemperatureMode::Send && anthropic_accepts_temperature(model))
    body["temperature"] = number_or_null(request.temperature);
  if (request.system)
    body["system"] = Json::array({Json{{"type", "text"},
                                       {"text", *request.system},
                                       {"cache_control", Json{{"type", "ephemeral"}}}}});
  if (!request.tools.empty() && request.tool_choice.kind != ToolChoice::Kind::None) {
    body["tools"] = OMBRY_TRY(render_tools(request.tools, ToolSchemaFormat::Anthropic));
    switch (request.tool_choice.kind) {
      case ToolChoice::Kind::Required:
        body["tool_choice"] = Json{{"type", "any"}};
        break;
      case ToolChoice::Kind::Named:
        body["tool_choice"] =
            Json{{"type", "tool"}, {"name", wire_tool_name(request.tool_choice.name)}};
        break;
      default:
        body["tool_choice"] = Json{{"type", "auto"}};
        break;
    }
  }
  profile.apply_extra(body);
  return body;
}

ToolCallResult Anthropic::call(const ToolCallRequest& request) const {
  Json body = OMBRY_TRY(anthropic_body(request, model_id, profile));
  std::string bytes = dump(body);
  auto [url, headers] = OMBRY_TRY(address(*this, bytes));
  Json reply = OMBRY_TRY(post_bytes_classified(url, headers, bytes));
  const Json* content = at_pointer(reply, "/content");
  if (!reply.is_object() || content == nullptr || !content->is_array())
    return ombry::err(ToolCallError{"response has no content blocks", false, false});
  ToolCallResponse r;
  bool other = false;
  std::optional<std::string> text;
  for (const auto& block : *content) {
    const std::string* type = block.is_object() ? str_at(block, "/type") : nullptr;
    if (type == nullptr || (*type != "text" && *type != "tool_use")) other = true;
    if (type == nullptr) continue;
    if (*type == "tool_use") {
      ToolCallOut out;
      if (const auto* id = str_at(block, "/id")) out.id = *id;
      if (const auto* name = str_at(block, "/name")) out.name = *name;
      auto input = block.find("input");
      out.arguments = input != block.end() ? *input : Json(nullptr);
      r.tool_calls.push_back(std::move(out));
    } else if (*type == "text") {
      if (const auto* t = str_at(block, "/text")) text = text.value_or("") + *t;
    }
  }
  r.text = std::move(text);
  r.stop_reason = anthropic_stop(at_pointer(reply, "/stop_reason"));
  auto in = whole_u64(at_pointer(reply, "/usage/input_tokens"));
  auto out = whole_u64(at_pointer(reply, "/usage/output_tokens"));
  if (!in || !out)
    return ombry::err(ToolCallError{
        "anthropic response carries no token usage \u2014 a backend that cannot report usage "
        "cannot serve budgeted runs",
        false, false});
  r.input_tokens = *in;
  r.output_tokens = *out;
  r.cached_input_tokens = whole_u64(at_pointer(reply, "/usage/cache_read_input_tokens"));
  if (const auto* m = str_at(reply, "/model")) r.served_model = *m;
  if (other) r.provider_content = *content;
  return r;
}

ToolCallResult anthropic_accumulate(LineReader& lines, const OnText& on_text) {
  struct Block {
    std::string block_type, id, name, text, partial_json, thinking, signature;
    std::optional<Json> raw_block;
  };
  std::map<std::uint64_t, Block> blocks;
  std::optional<std::string> stop;
  std::uint64_t input = 0, output = 0;
  std::optional<std::uint64_t> cache_read;
  bool usage_seen = false, stopped = false;
  while (!stopped) {
    auto item = lines.next();
    if (!item) break;
    if (!item->ok()) return ombry::err(ToolCallError{"stream read: " + item->error(), true, false});
    std::string_view line = **item;
    if (line.size() < 5 || line.substr(0, 5) != "data:") continue;
    auto event = parse_json(ombry_core::unicode::trim(line.substr(5)));
    if (!event.ok())
      return ombry::err(
          ToolCallError{"stream event does not parse: " + event.error(), false, false});
    const std::string* type = event->is_object() ? str_at(*event, "/type") : nullptr;
    if (type == nullptr) continue;
    const Json& ev = *event;
    if (*type == "error") {
      auto e = ev.find("error");
      return ombry::err(
          ToolCallError{"stream error event: " + (e != ev.end() ? dump(*e) : ""), false, false});
    } else if (*type == "message_stop") {
      stopped = true;
    } else if (*type == "message_start") {
      if (const Json* u = at_pointer(ev, "/message/usage")) {
        usage_seen = true;
        input = whole_u64(at_pointer(*u, "/input_tokens")).value_or(0);
        cache_read = whole_u64(at_pointer(*u, "/cache_read_input_tokens"));
      }
    } else if (*type == "message_delta") {
      if (const auto* s = str_at(ev, "/delta/stop_reason")) stop = *s;
      if (auto o = whole_u64(at_pointer(ev, "/usage/output_tokens"))) {
        output = *o;
        usage_seen = true;
      }
    } else if (*type == "content_block_start") {
      auto& b = blocks[whole_u64(at_pointer(ev, "/index")).value_or(0)];
      if (const Json* cb = at_pointer(ev, "/content_block")) {
        const auto* t = str_at(*cb, "/type");
        b.block_type = t ? *t : "";
        const auto* id = str_at(*cb, "/id");
        b.id = id ? *id : "";
        const auto* nm = str_at(*cb, "/name");
        b.name = nm ? *nm : "";
        if (const auto* tx = str_at(*cb, "/text"); tx != nullptr && !tx->empty()) {
          on_text(*tx);
          b.text += *tx;
        }
        if (const auto* th = str_at(*cb, "/thinking")) b.thinking += *th;
        if (const auto* sg = str_at(*cb, "/signature")) b.signature += *sg;
        if (b.block_type == "redacted_thinking")
          if (const auto* d = str_at(*cb, "/data")) b.thinking += *d;
        if (b.block_type != "text" && b.block_type != "tool_use" && b.block_type != "thinking" &&
            b.block_type != "redacted_thinking")
          b.raw_block = *cb;
      }
    } else if (*type == "content_block_delta") {
      auto& b = blocks[whole_u64(at_pointer(ev, "/index")).value_or(0)];
      const auto* dt = str_at(ev, "/delta/type");
      if (dt == nullptr) continue;
      if (*dt == "text_delta") {
        if (const auto* t = str_at(ev, "/delta/text")) {
          on_text(*t);
          b.text += *t;
        }
      } else if (*dt == "thinking_delta") {
        if (const auto* t = str_at(ev, "/delta/thinking")) b.thinking += *t;
      } else if (*dt == "signature_delta") {
        if (const auto* t = str_at(ev, "/delta/signature")) b.signature += *t;
      } else if (*dt == "input_json_delta") {
        if (const auto* t = str_at(ev, "/delta/partial_json")) b.partial_json += *t;
      }
    }
  }
  ToolCallResponse r;
  std::string text;
  Json content = Json::array();
  bool keep = false;
  for (auto& [index, b] : blocks) {
    if (b.block_type == "text") {
      text += b.text;
      content.push_back(Json{{"type", "text"}, {"text", b.text}});
    } else if (b.block_type == "tool_use") {
      ToolCallOut out;
      out.id = b.id;
      out.name = b.name;
      std::tie(out.arguments, out.raw_arguments) =
          args_pair(b.partial_json.empty() ? std::string("{}") : b.partial_json);
      content.push_back(
          Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", out.arguments}});
      r.tool_calls.push_back(std::move(out));
    } else if (b.block_type == "thinking" || b.block_type == "redacted_thinking") {
      bool redacted = b.block_type == "redacted_thinking";
      Json block{{"type", b.block_type}, {redacted ? "data" : "thinking", b.thinking}};
      if (!b.signature.empty()) block["signature"] = b.signature;
      content.push_back(std::move(block));
      keep = true;
    } else if (b.raw_block) {
      content.push_back(*b.raw_block);
      keep = true;
    }
  }
  Json stop_json = stop ? Json(*stop) : Json(nullptr);
  r.stop_reason = anthropic_stop(stop ? &stop_json : nullptr);
  if (!usage_seen)
    return ombry::err(ToolCallError{
        "anthropic stream carried no usage \u2014 cannot serve budgeted runs", false, false});
  // A stream cut before message_stop is a broken turn, never a short answer.
  if (!stopped)
    return ombry::err(
        ToolCallError{"stream read: the stream ended before message_stop", true, false});
  r.input_tokens = input;
  r.output_tokens = output;
  r.cached_input_tokens = cache_read;
  if (!text.empty()) r.text = std::move(text);
  if (keep) r.provider_content = std::move(content);
  return r;
}

ToolCallResult Anthropic::call_streaming(const ToolCallRequest& request,
                                         const OnText& on_text) const {
  Json body = OMBRY_TRY(anthropic_body(request, model_id, profile));
  body["stream"] = true;
  std::string bytes = dump(body);
  auto [url, headers] = OMBRY_TRY(address(*this, bytes));
  auto lines = OMBRY_TRY(post_stream_lines(url, headers, bytes));
  return anthropic_accumulate(*lines, on_text);
}

}  // namespace ombry_llm
