#include "core/ns.h"

#include <cstdio>

#include "core/unicode.h"

namespace ombry_core::ns {

namespace {

OmbryError invalid(std::string text) { return OmbryError::validation(std::move(text)); }

std::string utf8_of(char32_t cp) {
  std::string out;
  unicode::append_utf8(out, cp);
  return out;
}

// Characters that make a namespace unspellable: controls, White_Space, and
// the invisible soft hyphen, zero-width and direction marks and BOM.
bool unspellable(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (unicode::is_white_space(c)) return true;
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF;
}

}  // namespace

ombry::Result<NsScope, OmbryError> NsScope::parse(std::string_view text) {
  std::string t(text);
  if (text.find('*') == std::string_view::npos) return NsScope{Exact{t}};
  if (text.back() != '*') {
    return ombry::err(invalid("namespace pattern \"" + t +
                              "\": '*' is only valid as the trailing character (e.g. \"org.*\")"));
  }
  std::string_view base = text.substr(0, text.size() - 1);
  if (base.empty()) {
    return ombry::err(
        invalid("namespace pattern \"*\": a prefix scope needs a base namespace (e.g. \"org.*\"); "
                "\"every namespace\" is not a recall scope"));
  }
  if (base.find('*') != std::string_view::npos) {
    return ombry::err(invalid("namespace pattern \"" + t +
                              "\": only one '*' is allowed, as the trailing character (e.g. "
                              "\"org.*\")"));
  }
  if (!unicode::is_valid_utf8(base))
    return ombry::err(invalid("namespace pattern is not valid UTF-8"));
  // The last character of the base, decoded whole.
  std::size_t last = base.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(base[last]) & 0xC0) == 0x80) --last;
  auto sep = unicode::decode_utf8(base, last);
  if (!sep) return ombry::err(invalid("namespace pattern is not valid UTF-8"));
  if (unicode::is_alphanumeric(sep->cp)) {
    std::string b(base);
    return ombry::err(invalid(
        "namespace pattern \"" + t + "\": '*' must follow a separator \u2014 write \"" + b +
        ".*\" to select \"" + b + "\" and its descendants (" + b + ".x, " + b + ".y.z); \"" + t +
        "\" would ambiguously match unrelated names sharing the spelling"));
  }
  std::string_view rest = base.substr(0, last);
  if (rest.empty()) {
    return ombry::err(invalid("namespace pattern \"" + t +
                              "\": a prefix scope needs a base namespace before the separator "
                              "(e.g. \"org" +
                              utf8_of(sep->cp) + "*\")"));
  }
  return NsScope{Prefix{std::string(rest), sep->cp}};
}

bool NsScope::matches(std::string_view ns) const {
  if (const auto* e = std::get_if<Exact>(&value)) return ns == e->ns;
  const auto& p = std::get<Prefix>(value);
  if (ns == p.base) return true;
  std::string sep = utf8_of(p.separator);
  return ns.size() > p.base.size() && ns.starts_with(p.base) &&
         ns.substr(p.base.size()).starts_with(sep);
}

ombry::Result<void, OmbryError> require_exact_ns(std::string_view what, std::string_view ns) {
  if (ns.find('*') == std::string_view::npos) return {};
  return ombry::err(invalid(std::string(what) + " takes an exact namespace, not a pattern (got \"" +
                            std::string(ns) +
                            "\"): '*' is reserved for read scoping (e.g. RECALL \u2026 WHERE "
                            "namespace = \"org.*\")"));
}

ombry::Result<void, OmbryError> require_writable_ns(std::string_view ns) {
  TRY(require_exact_ns("a grain write", ns));
  std::size_t i = 0;
  while (i < ns.size()) {
    auto d = unicode::decode_utf8(ns, i);
    if (!d) {
      return ombry::err(
          invalid("a grain write takes a namespace in UTF-8 (got bytes that are not "
                  "UTF-8 at byte " +
                  std::to_string(i) + ")"));
    }
    if (unspellable(d->cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(d->cp));
      return ombry::err(invalid(
          "a grain write takes a spellable namespace (got \"" +
          unicode::escape_debug(ns, unicode::EscapeStyle::kIdentifier) + "\": " + code +
          " at byte " + std::to_string(i) +
          "): a namespace is an identifier, and whitespace or an invisible character in one is a "
          "splice, a quoting accident or a bad paste. It would be accepted everywhere and found "
          "nowhere \u2014 grains written under it are invisible to every reader that names the "
          "namespace you meant"));
    }
    i += d->len;
  }
  return {};
}

}  // namespace ombry_core::ns
