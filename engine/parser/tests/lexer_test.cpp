// Token tables, keyword recognition and the lexer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/parser/src/lexer.h"
#include "engine/parser/token.h"

namespace {

using namespace qorda_parser;
using namespace qorda_parser::token;
using error::Error;

// "TYPE:text" for each token, blanks and comments included.
std::string stream(std::string_view sql) {
  lexer::Lexer lx(sql);
  std::string out;
  for (;;) {
    auto r = lx.next();
    if (!r.ok()) return out + "ERROR " + r.error().to_string();
    if (!r->has_value()) return out;
    if (!out.empty()) out += " ";
    out += std::string(token_name((*r)->token_type)) + ":" + std::string((*r)->value);
  }
}

TEST(Tokens, CodesAndFixedTexts) {
  EXPECT_EQ(TK_SEMI, 1);
  EXPECT_EQ(TK_ID, 60);
  EXPECT_EQ(TK_STRING, 118);
  EXPECT_EQ(TK_SELECT, 139);
  EXPECT_EQ(TK_INTEGER, 156);
  EXPECT_EQ(TK_WITHIN, 168);
  EXPECT_EQ(TK_ILLEGAL, 185);
  EXPECT_EQ(TK_ARRAY_OVERLAP, 193);
  EXPECT_EQ(TK_NONE, 255);
  EXPECT_EQ(*as_str(TK_SELECT), "SELECT");
  EXPECT_EQ(*as_str(TK_COLUMNKW), "COLUMN");
  EXPECT_EQ(*as_str(TK_AUTOINCR), "AUTOINCREMENT");
  EXPECT_EQ(*as_str(TK_TEMP), "TEMP");
  EXPECT_EQ(*as_str(TK_CONCURRENT), "CONCURRENT");
  EXPECT_EQ(*as_str(TK_NE), "!=");
  EXPECT_EQ(*as_str(TK_ARRAY_CONTAINS), "@>");
  EXPECT_EQ(*as_str(TK_COLON), ":");
  for (TokenType t :
       {TK_EOF, TK_ISNOT, TK_LIKE_KW, TK_ID, TK_CTIME_KW, TK_ANY, TK_PTR, TK_STRING, TK_JOIN_KW,
        TK_BLOB, TK_FLOAT, TK_INTEGER, TK_VARIABLE, TK_ILLEGAL, TK_NONE}) {
    EXPECT_FALSE(as_str(t).has_value()) << token_name(t);
  }
  EXPECT_EQ(token_name(TK_LIKE_KW), "TK_LIKE_KW");
  EXPECT_FALSE(as_str(static_cast<TokenType>(170)).has_value());
}

TEST(Tokens, FormatExpectedTokens) {
  struct Case {
    std::vector<TokenType> list;
    std::string text;
  };
  const Case cases[] = {
      {{}, "nothing"},
      {{TK_EOF}, "end of file"},
      {{TK_SEMI, TK_EOF}, "; or end of file"},
      {{TK_LP, TK_ID, TK_STRING}, "(, identifier, or string"},
      {{TK_PTR, TK_ISNOT, TK_LIKE_KW, TK_CTIME_KW}, "->, IS NOT, LIKE, or datetime function"},
      {{TK_JOIN_KW, TK_BLOB, TK_FLOAT, TK_INTEGER, TK_VARIABLE, TK_ILLEGAL, TK_ANY, TK_NONE},
       "JOIN, blob, float, integer, variable, illegal token, unknown token, or unknown token"},
      {{TK_ID, TK_ID}, "identifier or identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_expected_tokens(c.list), c.text);
}

TEST(Tokens, LossyUtf8) {
  EXPECT_EQ(to_utf8("a\xFF"
                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // A truncated sequence is one replacement; the byte after it stays.
  EXPECT_EQ(to_utf8("\xE2\x82"
                    "x"),
            "\xEF\xBF\xBD"
            "x");
  // Surrogates and overlong forms are refused byte by byte.
  EXPECT_EQ(to_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

TEST(Keywords, EveryWordInEveryCase) {
  const std::pair<const char*, TokenType> words[] = {
      {"ABORT", TK_ABORT},
      {"ACTION", TK_ACTION},
      {"ADD", TK_ADD},
      {"AFTER", TK_AFTER},
      {"ALL", TK_ALL},
      {"ALTER", TK_ALTER},
      {"ALWAYS", TK_ALWAYS},
      {"ANALYZE", TK_ANALYZE},
      {"AND", TK_AND},
      {"AS", TK_AS},
      {"ASC", TK_ASC},
      {"ATTACH", TK_ATTACH},
      {"AUTOINCREMENT", TK_AUTOINCR},
      {"BEFORE", TK_BEFORE},
      {"BEGIN", TK_BEGIN},
      {"BETWEEN", TK_BETWEEN},
      {"BY", TK_BY},
      {"CASCADE", TK_CASCADE},
      {"CASE", TK_CASE},
      {"CAST", TK_CAST},
      {"CHECK", TK_CHECK},
      {"COLLATE", TK_COLLATE},
      {"COLUMN", TK_COLUMNKW},
      {"COMMIT", TK_COMMIT},
      {"CONCURRENT", TK_CONCURRENT},
      {"CONFLICT", TK_CONFLICT},
      {"CONSTRAINT", TK_CONSTRAINT},
      {"CREATE", TK_CREATE},
      {"CROSS", TK_JOIN_KW},
      {"CURRENT", TK_CURRENT},
      {"CURRENT_DATE", TK_CTIME_KW},
      {"CURRENT_TIME", TK_CTIME_KW},
      {"CURRENT_TIMESTAMP", TK_CTIME_KW},
      {"DATABASE", TK_DATABASE},
      {"DEFAULT", TK_DEFAULT},
      {"DEFERRABLE", TK_DEFERRABLE},
      {"DEFERRED", TK_DEFERRED},
      {"DELETE", TK_DELETE},
      {"DESC", TK_DESC},
      {"DETACH", TK_DETACH},
      {"DISTINCT", TK_DISTINCT},
      {"DO", TK_DO},
      {"DROP", TK_DROP},
      {"EACH", TK_EACH},
      {"ELSE", TK_ELSE},
      {"END", TK_END},
      {"ESCAPE", TK_ESCAPE},
      {"EXCEPT", TK_EXCEPT},
      {"EXCLUDE", TK_EXCLUDE},
      {"EXCLUSIVE", TK_EXCLUSIVE},
      {"EXISTS", TK_EXISTS},
      {"EXPLAIN", TK_EXPLAIN},
      {"FAIL", TK_FAIL},
      {"FILTER", TK_FILTER},
      {"FIRST", TK_FIRST},
      {"FOLLOWING", TK_FOLLOWING},
      {"FOR", TK_FOR},
      {"FOREIGN", TK_FOREIGN},
      {"FROM", TK_FROM},
      {"FULL", TK_JOIN_KW},
      {"GENERATED", TK_GENERATED},
      {"GLOB", TK_LIKE_KW},
      {"GROUP", TK_GROUP},
      {"GROUPS", TK_GROUPS},
      {"HAVING", TK_HAVING},
      {"IF", TK_IF},
      {"IGNORE", TK_IGNORE},
      {"IMMEDIATE", TK_IMMEDIATE},
      {"IN", TK_IN},
      {"INDEX", TK_INDEX},
      {"INDEXED", TK_INDEXED},
      {"INITIALLY", TK_INITIALLY},
      {"INNER", TK_JOIN_KW},
      {"INSERT", TK_INSERT},
      {"INSTEAD", TK_INSTEAD},
      {"INTERSECT", TK_INTERSECT},
      {"INTO", TK_INTO},
      {"IS", TK_IS},
      {"ISNULL", TK_ISNULL},
      {"JOIN", TK_JOIN},
      {"KEY", TK_KEY},
      {"LAST", TK_LAST},
      {"LEFT", TK_JOIN_KW},
      {"LIKE", TK_LIKE_KW},
      {"LIMIT", TK_LIMIT},
      {"MATCH", TK_MATCH},
      {"MATERIALIZED", TK_MATERIALIZED},
      {"NATURAL", TK_JOIN_KW},
      {"NO", TK_NO},
      {"NOT", TK_NOT},
      {"NOTHING", TK_NOTHING},
      {"NOTNULL", TK_NOTNULL},
      {"NULL", TK_NULL},
      {"NULLS", TK_NULLS},
      {"OF", TK_OF},
      {"OFFSET", TK_OFFSET},
      {"ON", TK_ON},
      {"OPTIMIZE", TK_OPTIMIZE},
      {"OR", TK_OR},
      {"ORDER", TK_ORDER},
      {"OTHERS", TK_OTHERS},
      {"OUTER", TK_JOIN_KW},
      {"OVER", TK_OVER},
      {"PARTITION", TK_PARTITION},
      {"PLAN", TK_PLAN},
      {"PRAGMA", TK_PRAGMA},
      {"PRECEDING", TK_PRECEDING},
      {"PRIMARY", TK_PRIMARY},
      {"QUERY", TK_QUERY},
      {"RAISE", TK_RAISE},
      {"RANGE", TK_RANGE},
      {"RECURSIVE", TK_RECURSIVE},
      {"REFERENCES", TK_REFERENCES},
      {"REGEXP", TK_LIKE_KW},
      {"REINDEX", TK_REINDEX},
      {"RELEASE", TK_RELEASE},
      {"RENAME", TK_RENAME},
      {"REPLACE", TK_REPLACE},
      {"RESTRICT", TK_RESTRICT},
      {"RETURNING", TK_RETURNING},
      {"RIGHT", TK_JOIN_KW},
      {"ROLLBACK", TK_ROLLBACK},
      {"ROW", TK_ROW},
      {"ROWS", TK_ROWS},
      {"SAVEPOINT", TK_SAVEPOINT},
      {"SELECT", TK_SELECT},
      {"SET", TK_SET},
      {"TABLE", TK_TABLE},
      {"TEMP", TK_TEMP},
      {"TEMPORARY", TK_TEMP},
      {"THEN", TK_THEN},
      {"TIES", TK_TIES},
      {"TO", TK_TO},
      {"TRANSACTION", TK_TRANSACTION},
      {"TRIGGER", TK_TRIGGER},
      {"TYPE", TK_TYPE},
      {"UNBOUNDED", TK_UNBOUNDED},
      {"UNION", TK_UNION},
      {"UNIQUE", TK_UNIQUE},
      {"UPDATE", TK_UPDATE},
      {"USING", TK_USING},
      {"VACUUM", TK_VACUUM},
      {"VALUES", TK_VALUES},
      {"VIEW", TK_VIEW},
      {"VIRTUAL", TK_VIRTUAL},
      {"WHEN", TK_WHEN},
      {"WHERE", TK_WHERE},
      {"WINDOW", TK_WINDOW},
      {"WITH", TK_WITH},
      {"WITHIN", TK_WITHIN},
      {"WITHOUT", TK_WITHOUT},
  };
  ASSERT_EQ(std::size(words), 151u);
  std::set<std::string> all;
  for (const auto& [word, type] : words) all.insert(word);
  auto lower = [](std::string w) {
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  };
  for (const auto& [word, type] : words) {
    const std::string w = word;
    EXPECT_EQ(keyword_or_id_token(w), type) << w;
    EXPECT_EQ(keyword_or_id_token(lower(w)), type) << w;
    std::string mixed = w;
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower(mixed.substr(i, 1))[0];
    EXPECT_EQ(keyword_or_id_token(mixed), type) << mixed;
    if (!all.count(w + "S")) {
      EXPECT_EQ(keyword_or_id_token(w + "S"), TK_ID) << w;
    }
    EXPECT_EQ(keyword_or_id_token("_" + w), TK_ID) << w;
    // Every proper prefix, in a buffer of exactly its size, so a read past
    // the word's end is caught.
    for (std::size_t len = 0; len < w.size(); ++len) {
      const auto buf = std::make_unique<char[]>(len);
      std::copy_n(w.data(), len, buf.get());
      const std::string_view prefix(buf.get(), len);
      if (!all.count(std::string(prefix))) {
        EXPECT_EQ(keyword_or_id_token(prefix), TK_ID) << prefix;
      }
    }
    EXPECT_EQ(keyword_or_id_token(w.substr(0, w.size() - 1) + "\xC3\xA9"), TK_ID) << w;
  }
  for (const char* w : {"", "true", "FALSE", "rowid", "STRICT", "domain", "SEQUENCE", "array",
                        "CURRENT_TIMESTAMPS", "SELECT1", "SEL$CT", "TEMPORAR"}) {
    EXPECT_EQ(keyword_or_id_token(w), TK_ID) << w;
  }
}

TEST(Lexer, TokenStreams) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT 1", "TK_SELECT:SELECT TK_NONE:  TK_INTEGER:1"},
      {"a->>'b'", "TK_ID:a TK_PTR:->> TK_STRING:'b'"},
      {"a->b-c", "TK_ID:a TK_PTR:-> TK_ID:b TK_MINUS:- TK_ID:c"},
      {"/* open", "TK_NONE:/* open"},
      {"/*/ x */y", "TK_NONE:/*/ x */ TK_ID:y"},
      {"-- c", "TK_NONE:-- c"},
      {"--c\nx", "TK_NONE:--c\n TK_ID:x"},
      {"'it''s'", "TK_STRING:'it''s'"},
      {"\"a\"\"b\" `c`", "TK_ID:\"a\"\"b\" TK_NONE:  TK_ID:`c`"},
      {"x'0A' X''", "TK_BLOB:0A TK_NONE:  TK_BLOB:"},
      {"xyz", "TK_ID:xyz"},
      {"0x1_F 1_000 1e_5 1. .5 .5e3 1.e5 1.5E-3",
       "TK_INTEGER:0x1_F TK_NONE:  TK_INTEGER:1_000 "
       "TK_NONE:  TK_FLOAT:1e_5 TK_NONE:  TK_FLOAT:1. "
       "TK_NONE:  TK_FLOAT:.5 TK_NONE:  TK_FLOAT:.5e3 "
       "TK_NONE:  TK_FLOAT:1.e5 TK_NONE:  "
       "TK_FLOAT:1.5E-3"},
      {"1.x .e5", "TK_FLOAT:1. TK_ID:x TK_NONE:  TK_DOT:. TK_ID:e5"},
      {"? ?12 $n @p1 :x$y",
       "TK_VARIABLE:? TK_NONE:  TK_VARIABLE:?12 TK_NONE:  TK_VARIABLE:$n "
       "TK_NONE:  TK_VARIABLE:@p1 TK_NONE:  TK_VARIABLE::x$y"},
      {"?a :1 :", "TK_VARIABLE:? TK_ID:a TK_NONE:  TK_COLON:: TK_INTEGER:1 TK_NONE:  TK_COLON::"},
      {"@> @a && &",
       "TK_ARRAY_CONTAINS:@> TK_NONE:  TK_VARIABLE:@a TK_NONE:  "
       "TK_ARRAY_OVERLAP:&& TK_NONE:  TK_BITAND:&"},
      {"== = != <> <= < << >= > >> || |",
       "TK_EQ:== TK_NONE:  TK_EQ:= TK_NONE:  TK_NE:!= TK_NONE:  "
       "TK_NE:<> TK_NONE:  TK_LE:<= TK_NONE:  TK_LT:< TK_NONE:  "
       "TK_LSHIFT:<< TK_NONE:  TK_GE:>= TK_NONE:  TK_GT:> "
       "TK_NONE:  TK_RSHIFT:>> TK_NONE:  TK_CONCAT:|| "
       "TK_NONE:  TK_BITOR:|"},
      {"();+*%,~[]/",
       "TK_LP:( TK_RP:) TK_SEMI:; TK_PLUS:+ TK_STAR:* TK_REM:% TK_COMMA:, "
       "TK_BITNOT:~ TK_LBRACKET:[ TK_RBRACKET:] TK_SLASH:/"},
      {"#abc", "TK_ILLEGAL:#abc"},
      {"[a]", "TK_LBRACKET:[ TK_ID:a TK_RBRACKET:]"},
      {"TEMPORARY temp Left regexp current_timestamp",
       "TK_TEMP:TEMPORARY TK_NONE:  TK_TEMP:temp TK_NONE:  TK_JOIN_KW:Left TK_NONE:  "
       "TK_LIKE_KW:regexp TK_NONE:  TK_CTIME_KW:current_timestamp"},
      {"caf\xC3\xA9 _x $",
       "TK_ID:caf\xC3\xA9 TK_NONE:  TK_ID:_x TK_NONE: ERROR bad variable name '$' at offset 9"},
      {"\t\n\f\r x", "TK_NONE:\t\n\f\r  TK_ID:x"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(stream(sql), expected) << sql;
}

TEST(Lexer, ErrorsWithTextsAndOffsets) {
  struct Case {
    const char* sql;
    Error::Kind kind;
    const char* text;
    std::size_t offset;
    std::size_t len;
    std::size_t offset_after;  // lexer offset after the error: the failed token's start,
                               // or past the run for an unrecognized token
  };
  using K = Error::Kind;
  const Case cases[] = {
      {"'abc", K::UnterminatedLiteral, "'abc", 0, 4, 0},
      {"SELECT 'ab", K::UnterminatedLiteral, "'ab", 7, 3, 7},
      {"\"abc", K::UnterminatedLiteral, "\"abc", 0, 4, 0},
      {"x'0'", K::UnrecognizedToken, "x'0'", 0, 4, 4},
      {"x'0G'", K::UnterminatedLiteral, "x'0", 0, 3, 0},
      {"x'AB", K::UnterminatedLiteral, "x'AB", 0, 4, 0},
      {"0x", K::MalformedHexInteger, "0x", 0, 2, 0},
      {"SELECT 0x", K::MalformedHexInteger, "0x", 7, 2, 7},
      {"0x1g", K::BadNumber, "0x1", 0, 3, 0},
      {"0x_1", K::BadNumber, "", 2, 0, 0},
      {"0x1__2", K::BadNumber, "1_", 2, 2, 0},
      {"1_", K::BadNumber, "_", 1, 1, 0},
      {"12_", K::BadNumber, "2_", 1, 2, 0},
      {"1_2_a", K::BadNumber, "2_", 2, 2, 0},
      {"12abc", K::BadNumber, "12", 0, 2, 0},
      {"1e", K::BadExponentPart, "e", 1, 1, 0},
      {"1e+", K::BadExponentPart, "e+", 1, 2, 0},
      {"1e5x", K::BadExponentPart, "e5", 1, 2, 0},
      {"1.5x", K::BadFractionalPart, ".5", 1, 2, 0},
      {".5x", K::BadFractionalPart, ".5", 0, 2, 0},
      {"$ ", K::BadVariableName, "$", 0, 1, 0},
      {"@", K::BadVariableName, "@", 0, 1, 0},
      {"! ", K::ExpectedEqualsSign, "!", 0, 1, 0},
      {"^x y", K::UnrecognizedToken, "^x", 0, 2, 2},
      {"\x0B", K::UnrecognizedToken, "\x0B", 0, 1, 1},
      {"a \\\xFF b", K::UnrecognizedToken, "\\\xEF\xBF\xBD", 2, 2, 4},
  };
  for (const Case& c : cases) {
    lexer::Lexer lx(c.sql);
    std::optional<Error> got;
    for (;;) {
      auto r = lx.next();
      if (!r.ok()) {
        got = r.error();
        break;
      }
      if (!r->has_value()) break;
    }
    ASSERT_TRUE(got.has_value()) << c.sql;
    EXPECT_EQ(got->kind(), c.kind) << c.sql;
    EXPECT_EQ(got->token_text(), c.text) << c.sql;
    EXPECT_EQ(got->offset(), c.offset) << c.sql;
    EXPECT_EQ(got->span(), (error::Span{c.offset, c.len})) << c.sql;
    EXPECT_EQ(lx.offset(), c.offset_after) << c.sql;
  }
}

TEST(Lexer, ErrorTexts) {
  using K = Error::Kind;
  const std::pair<K, const char*> templates[] = {
      {K::UnrecognizedToken, "unrecognized token 'x' at offset 3"},
      {K::UnterminatedLiteral, "non-terminated literal 'x' at offset 3"},
      {K::UnterminatedBracket, "non-terminated bracket 'x' at offset 3"},
      {K::UnterminatedBlockComment, "non-terminated block comment 'x' at offset 3"},
      {K::BadVariableName, "bad variable name 'x' at offset 3"},
      {K::BadNumber, "bad number 'x' at offset 3"},
      {K::BadFractionalPart, "bad fractional part 'x' at offset 3"},
      {K::BadExponentPart, "bad exponent part 'x' at offset 3"},
      {K::ExpectedEqualsSign, "expected = sign 'x' at offset 3"},
      {K::MalformedHexInteger, "malformed hex integer 'x' at offset 3"},
  };
  for (const auto& [kind, text] : templates) {
    EXPECT_EQ(Error::lexer(kind, error::Span{3, 1}, "x").to_string(), text);
  }
  EXPECT_EQ(Error::unexpected_eof().to_string(), "incomplete input");
  EXPECT_EQ(Error::custom("duplicate WITH table name: t").to_string(),
            "duplicate WITH table name: t");
  EXPECT_EQ(Error::parse_error("boom").to_string(), "Parse error: boom");
  EXPECT_EQ(
      Error::lexer(K::UnrecognizedToken, error::Span{0, 2}, "^x").debug_string(),
      "UnrecognizedToken { span: Span { offset: 0, len: 2 }, token_text: \"^x\", offset: 0 }");
  EXPECT_EQ(Error::custom("a\"b").debug_string(), "Custom(\"a\\\"b\")");
}

}  // namespace
