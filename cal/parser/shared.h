// Helpers shared by the parser's source files. Internal to cal/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cal/number_format.h"
#include "cal/token.h"

namespace ombry_cal::parser_detail {

inline constexpr std::string_view kDestructiveHint =
    "CAL cannot destroy data in bulk. The only destructive CAL statement is FORGET <hash>; "
    "erasure, key "
    "rotation, and schema changes are host-level operations.";

// A non-negative float as an unsigned 64-bit count, fraction dropped,
// saturating at the largest value.
inline std::uint64_t saturating_u64(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The same for signed 64-bit milliseconds (v >= 0).
inline std::int64_t saturating_i64(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

inline std::string number_format_plain(double v) { return number_format::plain(v); }

// Tokens that can never begin a label: operators, brackets, punctuation and
// literals. A word of any other kind reads as a label.
inline bool refused_label_start(TokenKind k) {
  switch (k) {
    case TokenKind::NotEq:
    case TokenKind::Gte:
    case TokenKind::Lte:
    case TokenKind::Gt:
    case TokenKind::Lt:
    case TokenKind::Eq:
    case TokenKind::LParen:
    case TokenKind::RParen:
    case TokenKind::LBracket:
    case TokenKind::RBracket:
    case TokenKind::LBrace:
    case TokenKind::RBrace:
    case TokenKind::Comma:
    case TokenKind::Pipe:
    case TokenKind::Slash:
    case TokenKind::Colon:
    case TokenKind::Dot:
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::NumberLiteral:
      return true;
    default:
      return false;
  }
}

}  // namespace ombry_cal::parser_detail
