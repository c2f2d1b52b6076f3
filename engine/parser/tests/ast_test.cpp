// Names, tree values (copy, equality, teardown) and the small queries on them.
#include <gtest/gtest.h>

#include <string>

#include "engine/parser/ast/ast.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_parser;
using namespace qorda_parser::ast;

TEST(Name, FromStringAndBack) {
  struct Case {
    std::string text;
    std::optional<char> quote;
    std::string value;
    std::string ident;
  };
  const Case cases[] = {
      {"\"a\"\"b\"", '"', "a\"b", "\"a\"\"b\""},
      {"'x'", '\'', "x", "'x'"},
      {"'it''s'", '\'', "it's", "'it''s'"},
      {"`x`", '`', "x", "`x`"},
      {"Key", std::nullopt, "Key", "\"Key\""},
      {"[my col]", std::nullopt, "my col", "\"my col\""},
      {"[a]]]", std::nullopt, "a]]", "\"a]]\""},
      {"[a\"b]", std::nullopt, "a\"b", "\"a\"\"b\""},
      {"", std::nullopt, "", "\"\""},
      {"select", std::nullopt, "select", "\"select\""},
      {"ORDER", std::nullopt, "ORDER", "\"ORDER\""},
      {"type", std::nullopt, "type", "type"},
      {"_x1", std::nullopt, "_x1", "_x1"},
      {"abc", std::nullopt, "abc", "abc"},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      // Texts that would not read back bare: a leading digit lexes as a
      // number, TRUE and FALSE as boolean literals.
      {"1abc", std::nullopt, "1abc", "\"1abc\""},
      {"true", std::nullopt, "true", "\"true\""},
      {"False", std::nullopt, "False", "\"False\""},
      // Unclosed quotes and brackets are taken whole as a bare name.
      {"\"abc", std::nullopt, "\"abc", "\"\"\"abc\""},
      {"'", std::nullopt, "'", "\"'\""},
      {"[abc", std::nullopt, "[abc", "\"[abc\""},
  };
  for (const Case& c : cases) {
    const Name n = Name::from_string(c.text);
    EXPECT_EQ(n.quote, c.quote) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
    EXPECT_EQ(n.as_ident(), c.ident) << c.text;
  }
  EXPECT_EQ(Name::from_string("'it''s'").as_literal(), "'it''s'");
  EXPECT_EQ(Name::from_string("\"it's\"").as_literal(), "'it''s'");
  EXPECT_EQ(Name::from_bytes("a\xFF").value, "a\xEF\xBF\xBD");
}

TEST(Name, EqualityIgnoresQuotesOnly) {
  EXPECT_EQ(Name::from_string("\"t\""), Name::from_string("t"));
  EXPECT_EQ(Name::from_string("[t]"), Name::from_string("'t'"));
  EXPECT_NE(Name::from_string("t"), Name::from_string("T"));
  const QualifiedName q{Name::bare("main"), Name::bare("t"), Name::bare("x")};
  EXPECT_EQ(q.identifier(), "x");
  EXPECT_EQ(QualifiedName::single(Name::bare("t")).identifier(), "t");
  EXPECT_EQ(TableInternalId{0}.to_string(), "t0");
  EXPECT_EQ(debug_string(TableInternalId{7}), "TableInternalId(7)");
}

TEST(Tree, JoinTypeDisplay) {
  EXPECT_EQ((JoinType{JoinType::LEFT | JoinType::OUTER}).to_string(), "LEFT | OUTER");
  EXPECT_EQ((JoinType{JoinType::OUTER | JoinType::LEFT | JoinType::NATURAL}).to_string(),
            "NATURAL | LEFT | OUTER");
  EXPECT_EQ((JoinType{0x48}).to_string(), "LEFT | 0x40");
  EXPECT_EQ((JoinType{0xC0}).to_string(), "0xc0");
  EXPECT_EQ((JoinType{0}).to_string(), "");
}

TEST(Tree, PragmaNames) {
  const auto all = all_pragma_names();
  ASSERT_EQ(all.size(), 50u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(parse_pragma_name(pragma_name_text(all[i])), all[i]);
  }
  EXPECT_EQ(parse_pragma_name("page_size"), PragmaName::PageSize);
  EXPECT_EQ(static_cast<int>(PragmaName::PageSize), 24);
  EXPECT_EQ(pragma_name_text(PragmaName::UnstableCaptureDataChangesConn),
            "unstable_capture_data_changes_conn");
  EXPECT_FALSE(parse_pragma_name("Page_size").has_value());
  EXPECT_FALSE(parse_pragma_name(" page_size").has_value());
}

Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok()) << sql;
  return std::get<Select>((**cmd).stmt.node);
}

TEST(Tree, ColumnCount) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"SELECT a, b+1", 2},
      {"SELECT a, *", std::nullopt},
      {"SELECT t.*", std::nullopt},
      {"VALUES (1,2,3),(4,5,6)", 3},
      {"SELECT 1, 2 UNION SELECT *", 2},
  };
  for (const auto& [sql, count] : cases) EXPECT_EQ(parse_select(sql).column_count(), count) << sql;
}

TEST(Tree, StructuralEquality) {
  auto stmt = [](std::string_view sql) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    EXPECT_TRUE(cmd.ok()) << sql;
    return **cmd;
  };
  EXPECT_EQ(stmt("CREATE TABLE \"t\"(a)"), stmt("CREATE TABLE t(a)"));
  EXPECT_NE(stmt("CREATE TABLE IF NOT EXISTS t(a)"), stmt("CREATE TABLE t(a)"));
  EXPECT_NE(stmt("EXPLAIN SELECT 1"), stmt("SELECT 1"));
  EXPECT_NE(stmt("SELECT 1.0"), stmt("SELECT 1.00"));
  EXPECT_NE(stmt("SELECT a AS x"), stmt("SELECT a x"));
  EXPECT_NE(stmt("SELECT a IS NOT b"), stmt("SELECT NOT a IS b"));
  EXPECT_NE(stmt("CREATE TRIGGER r UPDATE ON t BEGIN SELECT 1; END"),
            stmt("CREATE TRIGGER r UPDATE OF a ON t BEGIN SELECT 1; END"));
  EXPECT_NE(stmt("CREATE TABLE t(a REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE)"),
            stmt("CREATE TABLE t(a REFERENCES p ON UPDATE CASCADE ON DELETE CASCADE)"));
  EXPECT_NE(stmt("CREATE TABLE t(a INT[])"), stmt("CREATE TABLE t(a INT)"));
  EXPECT_NE(stmt("CREATE TABLE t(a)"), stmt("CREATE TABLE t(a \"\")"));
  EXPECT_NE(stmt("SELECT f() OVER w"), stmt("SELECT f() OVER (w)"));
  EXPECT_NE(stmt("SELECT f() OVER (ROWS CURRENT ROW)"),
            stmt("SELECT f() OVER (ROWS BETWEEN CURRENT ROW AND CURRENT ROW)"));
  EXPECT_NE(stmt("INSERT INTO t VALUES (1) ON CONFLICT (a) DO NOTHING ON CONFLICT (b) DO NOTHING"),
            stmt("INSERT INTO t VALUES (1) ON CONFLICT (b) DO NOTHING ON CONFLICT (a) DO NOTHING"));
  EXPECT_EQ(stmt("REPLACE INTO t VALUES (1)"), stmt("INSERT OR REPLACE INTO t VALUES (1)"));
  // Nodes the compiler adds take part in equality too.
  Expr col = Expr::Column{std::nullopt, TableInternalId{1}, 2, false};
  Expr rowid_alias = Expr::Column{std::nullopt, TableInternalId{1}, 2, true};
  Expr rowid = Expr::RowId{std::nullopt, TableInternalId{1}};
  EXPECT_NE(col, rowid_alias);
  EXPECT_NE(col, rowid);
  Expr field = Expr::FieldAccess{Expr::Id{Name::bare("s")}, Name::bare("f"), std::nullopt};
  Expr resolved = field;
  resolved.get_if<Expr::FieldAccess>()->resolved =
      FieldAccessResolution(FieldAccessResolution::StructField{1});
  EXPECT_NE(field, resolved);
}

// A left-deep chain of a million additions: built, copied, compared and
// dropped without deep recursion in teardown.
TEST(Tree, DeepChainsTearDownIteratively) {
  Box<Expr> e = Expr::Literal{Literal::numeric("0")};
  for (int i = 0; i < 1000000; ++i) {
    e = Expr::Binary{std::move(e), Operator::Add, Expr::Literal{Literal::numeric("1")}};
  }
  e = Expr::Literal{Literal::numeric("0")};  // drops the chain

  // An ON CONFLICT chain is copied and compared link by link as well.
  std::optional<Box<Upsert>> chain;
  for (int i = 0; i < 200000; ++i) {
    Upsert u(UpsertIndex{}, UpsertDo(UpsertDo::Nothing{}), std::move(chain));
    chain = Box<Upsert>(std::move(u));
  }
  const Upsert copy = **chain;
  EXPECT_TRUE(copy == **chain);
  Upsert other = copy;
  other.next->get()->next->get()->index.reset();
  EXPECT_FALSE(other == copy);
}

TEST(Tree, DebugForm) {
  Expr e = Expr::Between{Expr::Id{Name::bare("x")}, true, Expr::Literal{Literal::numeric("1")},
                         Expr::Literal{Literal::of(Literal::Kind::Null)}};
  EXPECT_EQ(debug_string(e),
            "Between { lhs: Id(Name { quote: None, value: \"x\" }), not: true, "
            "start: Literal(Numeric(\"1\")), end: Literal(Null) }");
  const Stmt s = Stmt::Begin{TransactionType::Concurrent, std::nullopt};
  EXPECT_EQ(debug_string(s), "Begin { typ: Some(Concurrent), name: None }");
  const Upsert u(std::nullopt, UpsertDo(UpsertDo::Nothing{}),
                 Box<Upsert>(Upsert(std::nullopt, UpsertDo(UpsertDo::Nothing{}))));
  EXPECT_EQ(debug_string(u),
            "Upsert { index: None, do_clause: Nothing, next: Some(Upsert { index: None, "
            "do_clause: Nothing, next: None }) }");
}

}  // namespace
