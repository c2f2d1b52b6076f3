#include "llm/toolcall.h"

#include <cmath>

#include "core/decide/answer.h"
#include "core/unicode.h"

namespace ombry_llm {

namespace {

// The first `n` characters (scalar values) of a text.
std::string leading_chars(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    auto c = ombry_core::unicode::decode_utf8(text, pos);
    pos += c ? c->len : 1;
  }
  return text.substr(0, pos);
}

}  // namespace

std::string wire_tool_name(std::string_view name) {
  return ombry_core::format::tool_schema::normalize_tool_name(name);
}

Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::optional<std::uint64_t> whole_u64(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return ombry_core::json_as_u64(*v);
}

const Json* at_pointer(const Json& v, const char* pointer) {
  const Json* cur = &v;
  std::string_view p(pointer);
  while (!p.empty()) {
    p.remove_prefix(1);  // the "/"
    auto slash = p.find('/');
    std::string_view token = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    if (cur->is_object()) {
      auto it = cur->find(std::string(token));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos)
        return nullptr;
      std::size_t i = std::stoul(std::string(token.substr(0, 18)));
      if (token.size() > 18 || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

ombry::Result<Json, ToolCallError> post_bytes_classified(const std::string& url,
                                                         const Headers& headers,
                                                         const std::string& body) {
  auto r = http_post(url, headers, body);
  if (!r.ok()) {
    const auto& f = r.error();
    if (f.kind == HttpFailure::Kind::Body)
      return ombry::err(ToolCallError{"read response: " + f.message, true, false});
    return ombry::err(ToolCallError{url + ": " + f.message, true, false});
  }
  if (r->status >= 200 && r->status <= 299) {
    auto v = parse_json(r->body);
    if (!v.ok()) return ombry::err(ToolCallError{"decode response: " + v.error(), false, false});
    return std::move(*v);
  }
  ToolCallError e;
  e.transient = r->status == 429 || (r->status >= 500 && r->status <= 599);
  std::string detail;
  auto parsed = parse_json(r->body);
  if (parsed.ok() && parsed->is_object()) {
    auto err = parsed->find("error");
    if (err != parsed->end() && err->is_object()) {
      auto code = err->find("code");
      if (code != err->end() && code->is_string() && *code == "context_length_exceeded") {
        e.context_overflow = true;
        e.transient = false;
      }
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string())
        detail = " \u2014 " + leading_chars(msg->get<std::string>(), 300);
    }
  }
  e.message = url + ": HTTP " + std::to_string(r->status) + detail;
  return ombry::err(std::move(e));
}

ombry::Result<std::unique_ptr<LineReader>, ToolCallError> post_stream_lines(
    const std::string& url, const Headers& headers, const std::string& body,
    const HttpOptions& options) {
  auto r = http_post_stream(url, headers, body, options);
  if (r.ok()) return std::move(*r);
  const auto& f = r.error();
  if (f.status >= 400)
    return ombry::err(ToolCallError{url + ": HTTP " + std::to_string(f.status),
                                    f.status == 429 || (f.status >= 500 && f.status <= 599),
                                    false});
  return ombry::err(ToolCallError{url + ": " + f.failure.message, true, false});
}

ombry::Result<std::vector<Json>, ToolCallError> render_tools(std::span<const Tool> tools,
                                                             ToolSchemaFormat format) {
  std::vector<Json> out;
  for (const auto& tool : tools) {
    auto r = ombry_core::format::tool_schema::render_json(tool, format);
    if (!r.ok())
      return ombry::err(ToolCallError{
          "tool '" + tool.tool_name + "' does not render: " + r.error().message(), false, false});
    out.push_back(std::move(*r));
  }
  return out;
}

std::pair<Json, std::optional<std::string>> args_pair(std::string text) {
  auto v = parse_json(text);
  if (v.ok() && v->is_object()) return {std::move(*v), std::nullopt};
  return {Json(nullptr), std::move(text)};
}

}  // namespace ombry_llm
