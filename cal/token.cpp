#include "cal/token.h"

#include <array>
#include <cstring>

#include "cal/number_format.h"
#include "cal/text.h"

namespace ombry_cal {

namespace {

constexpr std::string_view kWritten[] = {
#define OMBRY_CAL_W(name, written) written,
    OMBRY_CAL_KEYWORDS(OMBRY_CAL_W) OMBRY_CAL_SYMBOLS(OMBRY_CAL_W) OMBRY_CAL_LITERALS(OMBRY_CAL_W)
#undef OMBRY_CAL_W
};

constexpr std::string_view kVariant[] = {
#define OMBRY_CAL_V(name, written) #name,
    OMBRY_CAL_KEYWORDS(OMBRY_CAL_V) OMBRY_CAL_SYMBOLS(OMBRY_CAL_V) OMBRY_CAL_LITERALS(OMBRY_CAL_V)
#undef OMBRY_CAL_V
};

static_assert(std::size(kWritten) == kTokenKindCount && std::size(kVariant) == kTokenKindCount);

constexpr std::size_t kMaxKeywordLength = 23;  // CONTRADICTION_DETECTION
constexpr std::size_t kSlots = 512;            // power of two, under half full

std::uint32_t fold_hash(const char* s, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  return h;
}

// Open-addressed table from the lower-cased written form to the kind: one
// hash and one comparison per word, whatever the number of keywords.
struct KeywordTable {
  struct Slot {
    char word[kMaxKeywordLength + 1] = {};
    std::uint8_t length = 0;
    std::uint8_t kind = 0;
  };
  std::array<Slot, kSlots> slots{};

  KeywordTable() {
    for (int k = 0; k <= static_cast<int>(TokenKind::Bind); ++k) {
      std::string_view w = kWritten[k];
      char low[kMaxKeywordLength + 1];
      for (std::size_t i = 0; i < w.size(); ++i) low[i] = text::ascii_lower(w[i]);
      std::size_t at = fold_hash(low, w.size()) & (kSlots - 1);
      while (slots[at].length != 0) at = (at + 1) & (kSlots - 1);
      std::memcpy(slots[at].word, low, w.size());
      slots[at].length = static_cast<std::uint8_t>(w.size());
      slots[at].kind = static_cast<std::uint8_t>(k);
    }
  }

  std::optional<TokenKind> find(std::string_view word) const {
    if (word.empty() || word.size() > kMaxKeywordLength) return std::nullopt;
    char low[kMaxKeywordLength];
    for (std::size_t i = 0; i < word.size(); ++i) low[i] = text::ascii_lower(word[i]);
    std::size_t at = fold_hash(low, word.size()) & (kSlots - 1);
    while (slots[at].length != 0) {
      if (slots[at].length == word.size() && std::memcmp(slots[at].word, low, word.size()) == 0)
        return static_cast<TokenKind>(slots[at].kind);
      at = (at + 1) & (kSlots - 1);
    }
    return std::nullopt;
  }
};

const KeywordTable& keyword_table() {
  static const KeywordTable table;
  return table;
}

}  // namespace

std::string_view written_form(TokenKind k) { return kWritten[static_cast<int>(k)]; }
std::string_view variant_name(TokenKind k) { return kVariant[static_cast<int>(k)]; }

std::optional<TokenKind> keyword_from_word(std::string_view word) {
  return keyword_table().find(word);
}

std::string Token::description() const {
  switch (kind) {
    case TokenKind::HashLiteral:
      return "sha256:" + text;
    case TokenKind::Parameter:
      return "$" + text;
    case TokenKind::StringLiteral:
      return "\"" + text + "\"";
    case TokenKind::UnterminatedString:
      return "unterminated string";
    case TokenKind::NumberLiteral:
      return number_format::plain(number);
    case TokenKind::Ident:
      return text;
    default:
      return std::string(written_form(kind));
  }
}

std::string Token::debug() const {
  std::string name(variant_name(kind));
  switch (kind) {
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
      return name + "(" + text::debug_quote(text) + ")";
    case TokenKind::NumberLiteral:
      return name + "(" + number_format::debug(number) + ")";
    default:
      if (is_section(kind))
        return name + (has_body ? "(Some(" + text::debug_quote(text) + "))" : "(None)");
      return name;
  }
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
      return a.text == b.text;
    case TokenKind::NumberLiteral:
      return a.number == b.number;  // 0 equals -0
    default:
      if (is_section(a.kind)) return a.has_body == b.has_body && (!a.has_body || a.text == b.text);
      return true;
  }
}

}  // namespace ombry_cal
