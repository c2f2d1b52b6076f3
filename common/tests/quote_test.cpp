#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ombry::quote::Escapes;

TEST(Quote, SqlDoublesTheQuote) {
  EXPECT_EQ(ombry::quote::sql("it's", '\''), "'it''s'");
  EXPECT_EQ(ombry::quote::sql("a\"b\"", '"'), "\"a\"\"b\"\"\"");
  EXPECT_EQ(ombry::quote::sql("", '\''), "''");
  EXPECT_EQ(ombry::quote::sql("say \"x\"", '\''), "'say \"x\"'");
  EXPECT_EQ(ombry::quote::doubled("''", '\''), "''''");
  std::string out = "x=";
  ombry::quote::append_sql(out, "o'k", '\'');
  EXPECT_EQ(out, "x='o''k'");
}

// One input through every mode: quote, backslash, the named controls, NUL,
// another control, DEL, a C1 control (C2 85) and a two-byte letter (C3 A9).
TEST(Quote, BackslashModes) {
  const std::string in =
      std::string("q\"b\\n\nr\rt\tz") + '\0' + "\x01\x08\x0c\x7f\xc2\x85\xc3\xa9";
  const struct {
    Escapes mode;
    std::string out;
  } cases[] = {
      {Escapes::QuoteBackslash,
       std::string("\"q\\\"b\\\\n\nr\rt\tz") + '\0' + "\x01\x08\x0c\x7f\xc2\x85\xc3\xa9\""},
      {Escapes::Named,
       std::string("\"q\\\"b\\\\n\\nr\\rt\\tz") + '\0' + "\x01\x08\x0c\x7f\xc2\x85\xc3\xa9\""},
      {Escapes::Debug, "\"q\\\"b\\\\n\\nr\\rt\\tz\\0\\u{1}\\u{8}\\u{c}\\u{7f}\xc2\x85\xc3\xa9\""},
      {Escapes::DebugHexNul,
       "\"q\\\"b\\\\n\\nr\\rt\\tz\\u{0}\\u{1}\\u{8}\\u{c}\\u{7f}\xc2\x85\xc3\xa9\""},
      {Escapes::Json, "\"q\\\"b\\\\n\\nr\\rt\\tz\\u0000\\u0001\\b\\f\x7f\xc2\x85\xc3\xa9\""},
      {Escapes::JsonC1,
       "\"q\\\"b\\\\n\\nr\\rt\\tz\\u0000\\u0001\\u0008\\u000c\\u007f\\u0085\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombry::quote::backslashed(in, c.mode), c.out) << static_cast<int>(c.mode);
  }
  // A lone C2 at the end, or before a byte outside 80..9F, stays as it is.
  EXPECT_EQ(ombry::quote::backslashed("\xc2", Escapes::JsonC1), "\"\xc2\"");
  EXPECT_EQ(ombry::quote::backslashed("\xc2\xa0", Escapes::JsonC1), "\"\xc2\xa0\"");
  EXPECT_EQ(ombry::quote::backslashed("", Escapes::Json), "\"\"");
}

}  // namespace
