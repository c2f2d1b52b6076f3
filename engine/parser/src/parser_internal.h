// Token sets and small helpers shared by the parser's source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "engine/parser/ast/ast.h"
#include "engine/parser/token.h"

namespace qorda_parser::parser::detail {

using namespace token;

// Keyword tokens that a rule expecting a name accepts as a name.
inline constexpr TokenSet kFallback = {
    TK_EXPLAIN,      TK_QUERY,   TK_PLAN,      TK_BEGIN,     TK_DEFERRED,   TK_IMMEDIATE,
    TK_EXCLUSIVE,    TK_END,     TK_ROLLBACK,  TK_SAVEPOINT, TK_RELEASE,    TK_IF,
    TK_TEMP,         TK_ABORT,   TK_ACTION,    TK_AFTER,     TK_ANALYZE,    TK_ASC,
    TK_ATTACH,       TK_BEFORE,  TK_BY,        TK_CASCADE,   TK_CAST,       TK_CONFLICT,
    TK_DATABASE,     TK_DESC,    TK_DETACH,    TK_EACH,      TK_FAIL,       TK_MATCH,
    TK_LIKE_KW,      TK_DO,      TK_FOR,       TK_IGNORE,    TK_INITIALLY,  TK_INSTEAD,
    TK_NO,           TK_KEY,     TK_OF,        TK_OFFSET,    TK_PRAGMA,     TK_RAISE,
    TK_RECURSIVE,    TK_REPLACE, TK_RESTRICT,  TK_ROW,       TK_ROWS,       TK_TRIGGER,
    TK_VACUUM,       TK_VIEW,    TK_VIRTUAL,   TK_WITH,      TK_NULLS,      TK_FIRST,
    TK_LAST,         TK_CURRENT, TK_FOLLOWING, TK_PARTITION, TK_PRECEDING,  TK_RANGE,
    TK_UNBOUNDED,    TK_EXCLUDE, TK_GROUPS,    TK_OTHERS,    TK_TIES,       TK_ALWAYS,
    TK_MATERIALIZED, TK_REINDEX, TK_RENAME,    TK_CTIME_KW,  TK_CONCURRENT, TK_OPTIMIZE,
    TK_TYPE,
};
static_assert(kFallback.size() == 73);

// Tokens with which a name may begin.
inline constexpr TokenSet kNameStart =
    kFallback | TokenSet{TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LBRACKET};

// Tokens that parse_nm takes as one whole name token (no brackets).
inline constexpr TokenSet kNameToken =
    kFallback | TokenSet{TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW};

// The ten words whose keyword role depends on their neighbours.
inline constexpr TokenSet kContextual = {TK_UNION,    TK_EXCEPT, TK_INTERSECT, TK_WINDOW,
                                         TK_OVER,     TK_FILTER, TK_WITHIN,    TK_GENERATED,
                                         TK_COLUMNKW, TK_WITHOUT};

// Types that look-ahead treats as an identifier.
inline constexpr TokenSet kIdLike =
    kFallback | kContextual | TokenSet{TK_ID, TK_STRING, TK_JOIN_KW};

// Tokens that can begin an item of parse_expr_list.
inline constexpr TokenSet kExprStart =
    kFallback | TokenSet{TK_NOT,      TK_EXISTS,   TK_LP,    TK_CAST,    TK_ID,
                         TK_CTIME_KW, TK_PLUS,     TK_MINUS, TK_BITNOT,  TK_INDEXED,
                         TK_STRING,   TK_JOIN_KW,  TK_NULL,  TK_BLOB,    TK_FLOAT,
                         TK_INTEGER,  TK_VARIABLE, TK_CASE,  TK_LBRACKET};

// Binding power of an infix or postfix operator token; -1 for none.
constexpr int precedence(TokenType t) {
  switch (t) {
    case TK_OR:
      return 0;
    case TK_AND:
      return 1;
    case TK_NOT:
    case TK_IS:
    case TK_MATCH:
    case TK_LIKE_KW:
    case TK_BETWEEN:
    case TK_IN:
    case TK_ISNULL:
    case TK_NOTNULL:
    case TK_NE:
    case TK_EQ:
      return 3;
    case TK_GT:
    case TK_LE:
    case TK_LT:
    case TK_GE:
    case TK_ARRAY_CONTAINS:
    case TK_ARRAY_OVERLAP:
      return 4;
    case TK_BITAND:
    case TK_BITOR:
    case TK_LSHIFT:
    case TK_RSHIFT:
      return 6;
    case TK_PLUS:
    case TK_MINUS:
      return 7;
    case TK_STAR:
    case TK_SLASH:
    case TK_REM:
      return 8;
    case TK_CONCAT:
    case TK_PTR:
      return 9;
    case TK_COLLATE:
      return 10;
    case TK_LBRACKET:
      return 12;
    default:
      return -1;
  }
}

inline char ascii_lower(char c) { return ombry::ascii::to_lower(c); }
inline char ascii_upper(char c) { return ombry::ascii::to_upper(c); }

// Whole-text comparison ignoring the case of ASCII letters only.
inline bool iequals(std::string_view a, std::string_view b) { return ombry::ascii::iequals(a, b); }

inline std::string ascii_lowercase(std::string_view s) { return ombry::ascii::lower(s); }

inline std::string ascii_uppercase(std::string_view s) { return ombry::ascii::upper(s); }

// The display of a name in a message: the printer's form of it.
inline std::string display(const ast::Name& n) { return n.as_ident(); }
inline std::string display(const ast::QualifiedName& q) {
  std::string out;
  if (q.db_name) out = q.db_name->as_ident() + ".";
  out += q.name.as_ident();
  if (q.alias) out += " AS " + q.alias->as_ident();
  return out;
}

}  // namespace qorda_parser::parser::detail
