// The collation an expression carries: the first COLLATE outside another
// COLLATE's operand, else the first declared collation of a column or
// rowid read.
#include <gtest/gtest.h>

#include "engine/core/translate/expr/expr.h"
#include "engine/parser/ast/fmt.h"

namespace {

using namespace qorda_core;
using namespace qorda_core::translate;
namespace ast = qorda_parser::ast;
using K = types::CollationSeq::Kind;

struct ExprCollationFixture {
  TableReferences refs;
  ast::TableInternalId id{7};

  ExprCollationFixture() {
    auto s = schema::Schema::with_options();
    EXPECT_TRUE(s->handle_schema_row(
        "table", "t", "t", 2,
        "CREATE TABLE t(k INTEGER PRIMARY KEY COLLATE NOCASE, a, b TEXT COLLATE NOCASE, "
        "c TEXT COLLATE RTRIM)"));
    EXPECT_TRUE(s->populate_indices());
    JoinedTable jt;
    jt.table = schema::Table::btree(s->get_btree_table("t"));
    jt.identifier = "t";
    jt.internal_id = id;
    refs.joined_tables.push_back(std::move(jt));
  }
  ast::Box<ast::Expr> col(std::size_t i) const {
    return ast::Expr::Column{std::nullopt, id, i, false};
  }
};

ast::Box<ast::Expr> expr_collation_collate(ast::Box<ast::Expr> e, const char* name) {
  return ast::Expr::Collate{std::move(e), ast::Name{std::nullopt, name}};
}

ast::Box<ast::Expr> expr_collation_binary(ast::Box<ast::Expr> l, ast::Operator op,
                                          ast::Box<ast::Expr> r) {
  return ast::Expr::Binary{std::move(l), op, std::move(r)};
}

TEST(ExprCollation, ExplicitFirstThenColumns) {
  ExprCollationFixture f;
  struct Row {
    ast::Box<ast::Expr> expr;
    std::optional<K> want;
  };
  const Row rows[] = {
      // The operand of a COLLATE supplies nothing of its own.
      {expr_collation_collate(f.col(3), "NOCASE"), K::NoCase},
      {expr_collation_binary(expr_collation_collate(f.col(1), "RTRIM"), ast::Operator::Equals,
                             expr_collation_collate(f.col(1), "NOCASE")),
       K::Rtrim},
      // The first column with a declared collation, whatever the operators.
      {expr_collation_binary(f.col(1), ast::Operator::Concat, f.col(2)), K::NoCase},
      {expr_collation_binary(f.col(3), ast::Operator::Concat, f.col(2)), K::Rtrim},
      // An unknown name is BINARY here; translating the COLLATE refuses it.
      {expr_collation_collate(f.col(2), "no_such_name"), K::Binary},
      {ast::Expr::RowId{std::nullopt, f.id}, K::NoCase},
      {f.col(1), std::nullopt},
      {ast::Expr::Literal{ast::Literal::numeric("1")}, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = get_expr_collation(*r.expr, &f.refs);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << ast::fmt::to_sql(*r.expr);
    if (got) EXPECT_EQ(got->kind(), *r.want) << ast::fmt::to_sql(*r.expr);
  }
}

}  // namespace
