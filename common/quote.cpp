#include "common/quote.h"

#include <cstdio>

namespace ombry::quote {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void append_u_braced(std::string& out, unsigned char c) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u{%x}", c);
  out += buf;
}

// The escape of byte `c` under `mode`, appended; false when it stands as
// it is.
bool append_escape(std::string& out, unsigned char c, Escapes mode) {
  if (c == '"' || c == '\\') {
    if (mode == Escapes::JsonControls) return false;
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return true;
  }
  if (mode == Escapes::QuoteBackslash) return false;
  if (mode == Escapes::JsonControls && c >= 0x20) return false;
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  const bool control = c < 0x20;
  switch (mode) {
    case Escapes::Named:
      return false;
    case Escapes::Debug:
      if (c == '\0') {
        out += "\\0";
        return true;
      }
      [[fallthrough]];
    case Escapes::DebugHexNul:
      if (!control && c != 0x7f) return false;
      append_u_braced(out, c);
      return true;
    case Escapes::Json:
    case Escapes::JsonControls:
      if (!control) return false;
      if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else {
        append_u00(out, c);
      }
      return true;
    case Escapes::JsonC1:
      if (!control && c != 0x7f) return false;
      append_u00(out, c);
      return true;
    case Escapes::QuoteBackslash:
      break;
  }
  return false;
}

}  // namespace

std::string doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  return out;
}

void append_sql(std::string& out, std::string_view text, char quote) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
}

std::string sql(std::string_view text, char quote) {
  std::string out;
  append_sql(out, text, quote);
  return out;
}

void append_backslashed(std::string& out, std::string_view text, Escapes mode) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A C1 control is the two bytes C2 80..9F; the escape names the second.
    if (mode == Escapes::JsonC1 && c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out.append(text.substr(run, i - run));
        append_u00(out, next);
        run = ++i + 1;
        continue;
      }
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(text.substr(run, i - run));
    run = append_escape(out, c, mode) ? i + 1 : i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string backslashed(std::string_view text, Escapes mode) {
  std::string out;
  out.reserve(text.size() + 2);
  append_backslashed(out, text, mode);
  return out;
}

}  // namespace ombry::quote
