#include <gtest/gtest.h>

#include "engine/parser/src/ast/ast.h"

using namespace qorda_parser::ast;

TEST(Smoke, Builds) {
  Expr e = Expr::Binary{Expr::Id{Name::bare("a")}, Operator::Add, Expr::Id{Name::bare("b")}};
  Expr f = e;
  EXPECT_TRUE(e == f);
}

#include "engine/parser/src/ast/debug.h"

TEST(Smoke, Debug) {
  Expr e = Expr::Binary{Expr::Id{Name::bare("a")}, Operator::Add, Expr::Literal{Literal::numeric("1")}};
  EXPECT_EQ(debug_string(e), "Binary(Id(Name { quote: None, value: \"a\" }), Add, Literal(Numeric(\"1\")))");
  Stmt s = Stmt::Begin{TransactionType::Concurrent, std::nullopt};
  EXPECT_EQ(debug_string(s), "Begin { typ: Some(Concurrent), name: None }");
}
