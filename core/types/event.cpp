#include "core/types/event.h"

#include <limits>

namespace ombry_core::types::event {

namespace {

constexpr std::string_view kRoles[] = {"user", "assistant", "system", "tool"};

using ombry::err;
using Err = std::string;

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

enum class Variant { Text, ToolUse, ToolResult };

ombry::Result<Variant, Err> read_tag(const Json& tag) {
  if (!tag.is_string()) return err(invalid_type(tag, "variant identifier"));
  const auto& s = tag.get_ref<const std::string&>();
  if (s == "text") return Variant::Text;
  if (s == "tool_use") return Variant::ToolUse;
  if (s == "tool_result") return Variant::ToolResult;
  return err("unknown variant `" + s + "`, expected one of `text`, `tool_use`, `tool_result`");
}

ombry::Result<std::string, Err> read_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ombry::Result<std::optional<bool>, Err> read_is_error(const Json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return std::optional<bool>{v.get<bool>()};
}

// The fields of a block as they are read, before the required ones are checked.
struct Partial {
  std::optional<std::string> text, id, name, tool_use_id, content;
  std::optional<Json> input;
  std::optional<bool> is_error;
};

// Reads one member into the partial block; members that belong to no field
// of the variant are ignored.
ombry::Result<void, Err> read_member(Variant variant, std::string_view key, const Json& v,
                                     Partial& p) {
  switch (variant) {
    case Variant::Text:
      if (key == "text") p.text = TRY(read_text(v));
      break;
    case Variant::ToolUse:
      if (key == "id")
        p.id = TRY(read_text(v));
      else if (key == "name")
        p.name = TRY(read_text(v));
      else if (key == "input")
        p.input = v;
      break;
    case Variant::ToolResult:
      if (key == "tool_use_id")
        p.tool_use_id = TRY(read_text(v));
      else if (key == "content")
        p.content = TRY(read_text(v));
      else if (key == "is_error")
        p.is_error = TRY(read_is_error(v));
      break;
  }
  return {};
}

ombry::Result<ContentBlock, Err> finish(Variant variant, Partial&& p) {
  switch (variant) {
    case Variant::Text:
      if (!p.text) return err(missing_field("text"));
      return ContentBlock{ContentBlock::Text{std::move(*p.text)}};
    case Variant::ToolUse:
      if (!p.id) return err(missing_field("id"));
      if (!p.name) return err(missing_field("name"));
      if (!p.input) return err(missing_field("input"));
      return ContentBlock{
          ContentBlock::ToolUse{std::move(*p.id), std::move(*p.name), std::move(*p.input)}};
    case Variant::ToolResult:
      if (!p.tool_use_id) return err(missing_field("tool_use_id"));
      if (!p.content) return err(missing_field("content"));
      return ContentBlock{
          ContentBlock::ToolResult{std::move(*p.tool_use_id), std::move(*p.content), p.is_error}};
  }
  return err(std::string("internal error: unknown content block variant"));
}

constexpr std::string_view kFieldNames[3][3] = {
    {"text"}, {"id", "name", "input"}, {"tool_use_id", "content", "is_error"}};

ombry::Result<ContentBlock, Err> from_positional(const Json& arr) {
  if (arr.empty()) return err(missing_field("type"));
  Variant variant = TRY(read_tag(arr[0]));
  std::size_t given = arr.size() - 1;
  auto vi = static_cast<std::size_t>(variant);
  std::size_t arity = variant == Variant::Text ? 1 : 3;
  std::size_t required = variant == Variant::ToolUse ? 3 : (variant == Variant::Text ? 1 : 2);
  Partial p;
  for (std::size_t i = 0; i < std::min(given, arity); ++i)
    TRY(read_member(variant, kFieldNames[vi][i], arr[i + 1], p));
  if (given < required) {
    static constexpr std::string_view kTooFew[] = {
        "expected struct variant ContentBlock::Text with 1 element",
        "expected struct variant ContentBlock::ToolUse with 3 elements",
        "expected struct variant ContentBlock::ToolResult with 3 elements"};
    return err("invalid length " + std::to_string(given) + ", " + std::string(kTooFew[vi]));
  }
  if (given > arity) {
    return err("invalid length " + std::to_string(given) + ", expected " +
               (arity == 1 ? std::string("1 element") : std::string("3 elements")) +
               " in sequence");
  }
  return finish(variant, std::move(p));
}

ombry::Result<std::uint32_t, Err> read_count(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max())
      return err("invalid value: integer `" + std::to_string(u) + "`, expected u32");
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return err("invalid value: integer `" + std::to_string(i) + "`, expected u32");
    return static_cast<std::uint32_t>(i);
  }
  return err(invalid_type(v, "u32"));
}

ombry::Result<std::optional<std::uint32_t>, Err> read_optional_count(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{TRY(read_count(v))};
}

}  // namespace

std::string_view as_str(Role v) { return kRoles[static_cast<std::size_t>(v)]; }

std::optional<Role> role_from_str(std::string_view text) {
  return detail::enum_from_text<Role>(kRoles, text);
}

std::string_view ContentBlock::tag() const {
  switch (value.index()) {
    case 0:
      return "text";
    case 1:
      return "tool_use";
    default:
      return "tool_result";
  }
}

ombry::Result<ContentBlock, std::string> ContentBlock::from_json(const Json& value) {
  if (value.is_array()) return from_positional(value);
  if (!value.is_object()) return err(invalid_type(value, "internally tagged enum ContentBlock"));
  auto tag = value.find("type");
  if (tag == value.end()) return err(missing_field("type"));
  Variant variant = TRY(read_tag(*tag));
  Partial p;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "type") continue;
    TRY(read_member(variant, it.key(), it.value(), p));
  }
  return finish(variant, std::move(p));
}

ombry::Result<std::vector<ContentBlock>, std::string> ContentBlock::list_from_json(
    const Json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<ContentBlock> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(TRY(from_json(element)));
  return out;
}

Json ContentBlock::to_json() const {
  Json out = Json::object();
  out["type"] = std::string(tag());
  if (auto* t = std::get_if<Text>(&value)) {
    out["text"] = t->text;
  } else if (auto* u = std::get_if<ToolUse>(&value)) {
    out["id"] = u->id;
    out["name"] = u->name;
    out["input"] = u->input;
  } else if (auto* r = std::get_if<ToolResult>(&value)) {
    out["tool_use_id"] = r->tool_use_id;
    out["content"] = r->content;
    if (r->is_error) out["is_error"] = *r->is_error;
  }
  return out;
}

ombry::Result<TokenUsage, std::string> TokenUsage::from_json(const Json& value) {
  TokenUsage out;
  if (value.is_array()) {
    // Elements are read in order, so a bad element is reported before the length.
    std::size_t n = value.size();
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) {
      const Json& v = value[i];
      switch (i) {
        case 0:
          out.input_tokens = TRY(read_count(v));
          break;
        case 1:
          out.output_tokens = TRY(read_count(v));
          break;
        case 2:
          out.cache_read_tokens = TRY(read_optional_count(v));
          break;
        default:
          out.cache_creation_tokens = TRY(read_optional_count(v));
          break;
      }
    }
    if (n < 2) {
      return err("invalid length " + std::to_string(n) +
                 ", expected struct TokenUsage with 4 elements");
    }
    if (n > 4) {
      return err("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return out;
  }
  if (!value.is_object()) return err(invalid_type(value, "struct TokenUsage"));
  bool have_input = false, have_output = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    if (key == "input_tokens") {
      out.input_tokens = TRY(read_count(it.value()));
      have_input = true;
    } else if (key == "output_tokens") {
      out.output_tokens = TRY(read_count(it.value()));
      have_output = true;
    } else if (key == "cache_read_tokens") {
      out.cache_read_tokens = TRY(read_optional_count(it.value()));
    } else if (key == "cache_creation_tokens") {
      out.cache_creation_tokens = TRY(read_optional_count(it.value()));
    }
  }
  if (!have_input) return err(missing_field("input_tokens"));
  if (!have_output) return err(missing_field("output_tokens"));
  return out;
}

Json TokenUsage::to_json() const {
  Json out = Json::object();
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  if (cache_read_tokens) out["cache_read_tokens"] = *cache_read_tokens;
  if (cache_creation_tokens) out["cache_creation_tokens"] = *cache_creation_tokens;
  return out;
}

}  // namespace ombry_core::types::event
