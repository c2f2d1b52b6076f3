// Long compound SELECTs: up to 500 terms compile, more are refused with a
// coded error wherever the compound stands (statement, FROM subquery, CTE
// body) rather than overflowing the stack while emitting.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;

VResult<vdbe::Program> compound_test_compile(const std::string& sql) {
  auto s = schema::Schema::with_options();
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return ombry::err(VarloError::parse(cmd.error().to_string()));
  EXPECT_TRUE(cmd.value()) << sql.substr(0, 60);
  return translate::translate(s, cmd.value()->stmt, vdbe::QueryMode::Normal, {}, nullptr, sql);
}

// `terms` SELECTs joined by `op`.
std::string compound_of(std::size_t terms, const std::string& op) {
  std::string sql = "SELECT 0";
  for (std::size_t i = 1; i < terms; ++i) sql += " " + op + " SELECT " + std::to_string(i);
  return sql;
}

TEST(CompoundTerms, FiveHundredCompileAndMoreAreRefused) {
  // Compiling 500 terms takes over a second under the sanitizers, so
  // only two of the forms compile the largest accepted size.
  struct Case {
    std::string prefix, op, suffix;
    bool compile_largest;
  };
  const Case cases[] = {
      {"", "UNION ALL", "", true},
      {"", "UNION", " ORDER BY 1 LIMIT 3", false},
      {"SELECT * FROM (", "UNION ALL", ")", false},
      {"WITH c AS (", "EXCEPT", ") SELECT * FROM c", true},
  };
  for (const auto& c : cases) {
    for (std::size_t terms : {std::size_t{500}, std::size_t{501}}) {
      if (terms == 500 && !c.compile_largest) continue;
      const std::string sql = c.prefix + compound_of(terms, c.op) + c.suffix;
      auto r = compound_test_compile(sql);
      const std::string what = c.prefix + c.op + c.suffix + " x" + std::to_string(terms);
      if (terms <= 500) {
        EXPECT_TRUE(r) << what << ": " << r.error().to_string();
      } else {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().to_string(), "Parse error: too many terms in compound SELECT") << what;
      }
    }
  }
}

// The size that overflowed the stack, refused before any planning.
TEST(CompoundTerms, FiveThousandFiveHundredUnionsAreRefused) {
  auto r = compound_test_compile(compound_of(5500, "UNION"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: too many terms in compound SELECT");
}

}  // namespace
