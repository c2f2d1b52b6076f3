#include "engine/parser/token.h"

#include "common/utf8.h"

namespace qorda_parser::token {

namespace {

struct Entry {
  const char* name = nullptr;
  const char* text = nullptr;
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> t{};
#define TOKEN(name, code, text) t[code] = Entry{#name, text};
#include "engine/parser/token_codes.inc"
#undef TOKEN
  return t;
}

constexpr std::array<Entry, 256> kTable = make_table();

// Names for codes that are never produced, so debug output stays total.
constexpr std::array<char, 256 * 8> make_code_names() {
  std::array<char, 256 * 8> out{};
  for (int c = 0; c < 256; ++c) {
    char* p = &out[static_cast<std::size_t>(c) * 8];
    p[0] = 'T';
    p[1] = 'K';
    p[2] = '_';
    p[3] = static_cast<char>('0' + c / 100);
    p[4] = static_cast<char>('0' + c / 10 % 10);
    p[5] = static_cast<char>('0' + c % 10);
  }
  return out;
}

constexpr std::array<char, 256 * 8> kCodeNames = make_code_names();

std::string_view display_name(TokenType t) {
  if (auto s = as_str(t)) return *s;
  switch (t) {
    case TK_EOF:
      return "end of file";
    case TK_ISNOT:
      return "IS NOT";
    case TK_LIKE_KW:
      return "LIKE";
    case TK_ID:
      return "identifier";
    case TK_CTIME_KW:
      return "datetime function";
    case TK_PTR:
      return "->";
    case TK_STRING:
      return "string";
    case TK_JOIN_KW:
      return "JOIN";
    case TK_BLOB:
      return "blob";
    case TK_FLOAT:
      return "float";
    case TK_INTEGER:
      return "integer";
    case TK_VARIABLE:
      return "variable";
    case TK_ILLEGAL:
      return "illegal token";
    default:
      return "unknown token";
  }
}

}  // namespace

std::optional<std::string_view> as_str(TokenType t) {
  if (t > 255) return std::nullopt;
  const char* text = kTable[t].text;
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

std::string_view token_name(TokenType t) {
  if (t <= 255 && kTable[t].name != nullptr) return kTable[t].name;
  if (t > 255) return "TK_?";
  return std::string_view(&kCodeNames[static_cast<std::size_t>(t) * 8], 6);
}

std::string format_expected_tokens(std::span<const TokenType> expected) {
  if (expected.empty()) return "nothing";
  std::string out;
  const std::size_t n = expected.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2) {
        out += " or ";
      } else if (i + 1 == n) {
        out += ", or ";
      } else {
        out += ", ";
      }
    }
    out += display_name(expected[i]);
  }
  return out;
}

std::string to_utf8(std::string_view bytes) { return ombry::utf8::to_lossy(bytes); }

bool is_valid_utf8(std::string_view bytes) { return ombry::utf8::is_valid(bytes); }

}  // namespace qorda_parser::token
