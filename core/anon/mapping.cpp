#include "core/anon/mapping.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "core/anon/detect/match.h"
#include "core/anon/json_read.h"
#include "core/unicode.h"

namespace ombry_core::anon {
namespace {

constexpr std::string_view kMappingPrefix = "invalid anonymization mapping: ";

OmbryError mapping_error(std::string_view message) {
  return OmbryError::validation(std::string(kMappingPrefix) + std::string(message));
}

std::string quote_meta(std::string_view s) {
  return re2::RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
}

// The template as a pattern; with groups, category and identifier are
// captured (in template order; `category_first` says which came first).
std::string template_pattern(std::string_view tmpl, bool groups, int& category_group,
                             int& id_group) {
  std::string out;
  int group = 0;
  category_group = 0;
  id_group = 0;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    auto brace = tmpl.find('{', pos);
    if (brace == std::string_view::npos) {
      out += quote_meta(tmpl.substr(pos));
      break;
    }
    out += quote_meta(tmpl.substr(pos, brace - pos));
    std::string_view rest = tmpl.substr(brace);
    if (rest.starts_with("{CATEGORY}")) {
      out += groups ? "([A-Z][A-Z0-9_]*)" : "[A-Z][A-Z0-9_]*";
      if (groups && category_group == 0) category_group = group + 1;
      if (groups) ++group;
      pos = brace + 10;
    } else if (rest.starts_with("{ID}")) {
      out += groups ? "([0-9A-Za-z]+)" : "[0-9A-Za-z]+";
      if (groups && id_group == 0) id_group = group + 1;
      if (groups) ++group;
      pos = brace + 4;
    } else {
      out += "\\{";
      pos = brace + 1;
    }
  }
  return out;
}

std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

ombry::Result<TokenMapping, OmbryError> mapping_from_json(std::string_view json) {
  auto doc = jsonr::read(json);
  if (!doc) return ombry::err(mapping_error(doc.error()));
  if (doc->kind != jsonr::Value::Kind::Object) {
    return ombry::err(mapping_error(jsonr::type_error(*doc, "a map")));
  }
  TokenMapping out;
  for (const auto& [key, value] : doc->members) {
    if (value.kind != jsonr::Value::Kind::String) {
      return ombry::err(mapping_error(jsonr::type_error(value, "a string")));
    }
    out[key] = value.text;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_token_parts(std::string_view tmpl,
                                                                     std::string_view token) {
  int cg = 0;
  int ig = 0;
  auto re = compile("^" + template_pattern(tmpl, true, cg, ig) + "$");
  if (!re || cg == 0 || ig == 0) return std::nullopt;
  int n = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!re->Match(re2::StringPiece(token.data(), token.size()), 0, token.size(),
                 re2::RE2::ANCHOR_BOTH, groups.data(), n + 1)) {
    return std::nullopt;
  }
  const auto& c = groups[static_cast<std::size_t>(cg)];
  const auto& i = groups[static_cast<std::size_t>(ig)];
  return std::make_pair(std::string(c.data(), c.size()), std::string(i.data(), i.size()));
}

std::set<std::string> template_shaped_tokens(std::string_view text, std::string_view tmpl) {
  int cg = 0;
  int ig = 0;
  std::set<std::string> found;
  auto re = compile(template_pattern(tmpl, false, cg, ig));
  if (!re) return found;
  detail::find_all(*re, text,
                   [&](std::size_t s, std::size_t e) { found.emplace(text.substr(s, e - s)); });
  return found;
}

ombry::Result<RehydrateOutcome, OmbryError> rehydrate_with_template(std::string_view text,
                                                                    const TokenMapping& mapping,
                                                                    std::string_view tmpl) {
  auto normal = unicode::to_nfc(text);
  if (!normal) return ombry::err(mapping_error("the text is not valid UTF-8"));
  for (const auto& [key, value] : mapping) {
    if (key.empty()) return ombry::err(mapping_error("empty placeholder key"));
  }
  const std::string& n = *normal;
  struct Hit {
    std::size_t pos;
    const std::string* key;
    const std::string* value;
  };
  std::vector<Hit> hits;
  for (const auto& [key, value] : mapping) {
    for (std::size_t at = n.find(key); at != std::string::npos; at = n.find(key, at + key.size())) {
      hits.push_back({at, &key, &value});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.key->size() > b.key->size();
  });
  RehydrateOutcome out;
  out.text.reserve(n.size());
  std::size_t cursor = 0;
  for (const auto& h : hits) {
    if (h.pos < cursor) continue;
    out.text.append(n, cursor, h.pos - cursor);
    out.text += *h.value;
    cursor = h.pos + h.key->size();
    ++out.replaced;
  }
  out.text.append(n, cursor, std::string::npos);
  for (const auto& token : template_shaped_tokens(out.text, tmpl)) {
    if (!mapping.contains(token)) out.unmatched.push_back(token);
  }
  return out;
}

}  // namespace ombry_core::anon
