#include "llm/base.h"

#include <exception>

#include "core/unicode.h"

namespace ombry_llm {

namespace {

// Nesting depth of the text's arrays and objects, outside strings.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string strip_fence(std::string_view text) {
  std::string_view t = ombry_core::unicode::trim(text);
  if (t.substr(0, 3) != "```") return std::string(t);
  auto nl = t.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string_view rest = ombry_core::unicode::trim(t.substr(nl + 1));
  while (rest.size() >= 3 && rest.substr(rest.size() - 3) == "```") rest.remove_suffix(3);
  return std::string(ombry_core::unicode::trim(rest));
}

ombry::Result<Json, std::string> parse_json(std::string_view text) {
  if (!nesting_within(text, kMaxJsonDepth))
    return ombry::err("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return ombry::err(std::string(e.what()));
  }
}

std::string dump(const Json& value) { return ombry_core::json_text(value); }

std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string debug_quoted(std::string_view text) { return ombry_core::unicode::quoted(text); }

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto ch = ombry_core::unicode::decode_utf8(text, pos);
    std::size_t len = ch ? ch->len : 1;
    if (ch && ombry_core::unicode::is_white_space(ch->cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(text.substr(pos, len));
    }
    pos += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace ombry_llm
