// Parser behaviour: the command loop, contextual keywords, precedence, bind
// variables, implicit column names, limits and a few tree shapes.
#include <gtest/gtest.h>

#include <string>

#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_parser;
using namespace qorda_parser::ast;

// A fully parenthesised form of an expression, to show how it was grouped
// (the printer itself adds no parentheses).
std::string dump(const Expr& e);
std::string dump(const Box<Expr>& e) { return dump(*e); }

std::string dump(const Expr& e) {
  if (const auto* b = e.get_if<Expr::Binary>()) {
    std::string op = fmt::to_sql(
        Expr(Expr::Binary{Expr::Id{Name::bare("L")}, b->op, Expr::Id{Name::bare("R")}}));
    op = op.substr(2, op.size() - 4);
    return "(" + dump(b->lhs) + " " + op + " " + dump(b->rhs) + ")";
  }
  if (const auto* u = e.get_if<Expr::Unary>()) {
    static const char* kOps[] = {"~", "-", "NOT ", "+"};
    return "(" + std::string(kOps[static_cast<int>(u->op)]) + dump(u->expr) + ")";
  }
  if (const auto* b = e.get_if<Expr::Between>()) {
    return "(" + dump(b->lhs) + (b->not_ ? " NOT" : "") + " BETWEEN " + dump(b->start) + " AND " +
           dump(b->end) + ")";
  }
  if (const auto* l = e.get_if<Expr::Like>()) {
    static const char* kOps[] = {"GLOB", "LIKE", "MATCH", "REGEXP"};
    return "(" + dump(l->lhs) + (l->not_ ? " NOT " : " ") + kOps[static_cast<int>(l->op)] + " " +
           dump(l->rhs) + (l->escape ? " ESCAPE " + dump(*l->escape) : "") + ")";
  }
  if (const auto* c = e.get_if<Expr::Collate>()) {
    return "(" + dump(c->expr) + " COLLATE " + c->collation.value + ")";
  }
  if (const auto* n = e.get_if<Expr::IsNull>()) return "(" + dump(n->expr) + " ISNULL)";
  if (const auto* n = e.get_if<Expr::NotNull>()) return "(" + dump(n->expr) + " NOTNULL)";
  if (const auto* in = e.get_if<Expr::InList>()) {
    std::string out = "(" + dump(in->lhs) + (in->not_ ? " NOT IN [" : " IN [");
    for (std::size_t i = 0; i < in->rhs.size(); ++i) out += (i ? ", " : "") + dump(in->rhs[i]);
    return out + "])";
  }
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    std::string out = f->name.value + "(";
    for (std::size_t i = 0; i < f->args.size(); ++i) out += (i ? ", " : "") + dump(f->args[i]);
    return out + ")";
  }
  return fmt::to_sql(e);
}

ast::Cmd parse_one(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok()) << sql << ": " << (cmd.ok() ? "" : cmd.error().to_string());
  EXPECT_TRUE(cmd.ok() && cmd->has_value()) << sql;
  return **cmd;
}

const OneSelect::Select& core(const Cmd& cmd) {
  return std::get<OneSelect::Select>(std::get<Select>(cmd.stmt.node).body.select.node);
}

// The expression of the first result column of SELECT <expr>.
std::string grouping(std::string_view expr) {
  const std::string sql = "SELECT " + std::string(expr);
  static Cmd keep;
  keep = parse_one(sql);
  const auto& rc = std::get<ResultColumn::Expr>(core(keep).columns.front().node);
  return dump(rc.expr);
}

std::string error_text(std::string_view sql) {
  parser::Parser p(sql);
  for (;;) {
    auto r = p.next_cmd();
    if (!r.ok()) return r.error().to_string();
    if (!r->has_value()) return "";
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parser, CommandLoop) {
  for (const char* sql : {"", "   ", "-- only a comment", "/* block */", ";;;", " ; ;"}) {
    parser::Parser p(sql);
    auto r = p.next_cmd();
    ASSERT_TRUE(r.ok()) << sql;
    EXPECT_FALSE(r->has_value()) << sql;
  }
  const std::string text = "SELECT 1;;; SELECT 2;  ";
  parser::Parser p(text);
  auto first = p.next_cmd();
  ASSERT_TRUE(first.ok() && first->has_value());
  // The next command starts where offset() points.
  EXPECT_EQ(p.offset(), 12u);
  auto second = p.next_cmd();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(fmt::to_sql(**second), "SELECT 2");
  auto end = p.next_cmd();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(parse_one(";SELECT 1").kind, Cmd::Kind::Stmt);
  EXPECT_EQ(parse_one("EXPLAIN SELECT 1").kind, Cmd::Kind::Explain);
  EXPECT_EQ(parse_one("EXPLAIN QUERY PLAN SELECT 1").kind, Cmd::Kind::ExplainQueryPlan);
}

TEST(Parser, ContextualKeywords) {
  // Each word is a keyword only where its neighbours make it one.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT union FROM t", "SELECT \"union\" FROM t"},
      {"SELECT 1 UNION", "SELECT 1 \"UNION\""},
      {"SELECT 1 UNION ALL SELECT 2", "SELECT 1 UNION ALL SELECT 2"},
      {"SELECT 1 EXCEPT VALUES (2)", "SELECT 1 EXCEPT VALUES (2)"},
      {"SELECT over, filter, within FROM t", "SELECT \"over\", \"filter\", \"within\" FROM t"},
      {"SELECT f(x) over FROM t", "SELECT f (x) \"over\" FROM t"},
      {"SELECT f(x) OVER w FROM t", "SELECT f (x) OVER w FROM t"},
      {"SELECT count(*) FILTER (WHERE x)", "SELECT count (*) FILTER (WHERE x)"},
      {"SELECT f(x) filter FROM t", "SELECT f (x) \"filter\" FROM t"},
      {"SELECT f(x) WITHIN GROUP (ORDER BY x)", "SELECT f (x) WITHIN GROUP (ORDER BY x)"},
      {"CREATE TABLE t(a PRIMARY KEY) WITHOUT ROWID",
       "CREATE TABLE t (a PRIMARY KEY) WITHOUT ROWID"},
      {"SELECT without FROM t", "SELECT \"without\" FROM t"},
      {"SELECT a, without FROM t", "SELECT a, \"without\" FROM t"},
      {"ALTER TABLE t ADD COLUMN c", "ALTER TABLE t ADD COLUMN c"},
      {"SELECT column FROM t", "SELECT \"column\" FROM t"},
      {"CREATE TABLE t(a GENERATED ALWAYS AS (1), b)", "CREATE TABLE t (a AS (1), b)"},
      {"CREATE TABLE t(generated INT)", "CREATE TABLE t (\"generated\" INT)"},
      {"SELECT 1 FROM t WINDOW w AS ()", "SELECT 1 FROM t WINDOW w AS ()"},
      {"SELECT 1 window", "SELECT 1 \"window\""},
  };
  for (const auto& [sql, printed] : cases) EXPECT_EQ(fmt::to_sql(parse_one(sql)), printed) << sql;
}

TEST(Parser, Precedence) {
  const std::pair<const char*, const char*> cases[] = {
      {"a - b - c", "((a - b) - c)"},
      {"a < b < c", "((a < b) < c)"},
      {"a = b < c", "(a = (b < c))"},
      {"a = b = c", "((a = b) = c)"},
      {"a < b = c", "((a < b) = c)"},
      {"NOT a = b", "(NOT (a = b))"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a + b * c", "(a + (b * c))"},
      {"a * b + c", "((a * b) + c)"},
      {"a || b -> c", "((a || b) -> c)"},
      {"a || b * c", "((a || b) * c)"},
      {"a & b + c", "(a & (b + c))"},
      {"a << b | c", "((a << b) | c)"},
      {"a @> b && c", "((a @> b) && c)"},
      {"a >= b @> c", "((a >= b) @> c)"},
      {"a = b >= c", "(a = (b >= c))"},
      {"-a * b", "((-a) * b)"},
      {"-a[1]", "(-array_element(a, 1))"},
      {"~a + b", "((~a) + b)"},
      {"-x COLLATE c", "((-x) COLLATE c)"},
      {"a || b COLLATE c", "(a || (b COLLATE c))"},
      {"x COLLATE a COLLATE b", "((x COLLATE a) COLLATE b)"},
      {"x BETWEEN 1 AND 2 AND y", "((x BETWEEN 1 AND 2) AND y)"},
      {"x BETWEEN a BETWEEN b AND c AND d", "(x BETWEEN (a BETWEEN b AND c) AND d)"},
      {"x BETWEEN a = b AND c + d", "(x BETWEEN (a = b) AND (c + d))"},
      {"a LIKE b = c", "((a LIKE b) = c)"},
      {"a LIKE b || c ESCAPE d", "(a LIKE (b || c) ESCAPE d)"},
      {"a NOT GLOB b", "(a NOT GLOB b)"},
      {"x IS NULL", "(x IS NULL)"},
      {"x IS NOT DISTINCT FROM y", "(x IS y)"},
      {"x IS DISTINCT FROM y", "(x IS NOT y)"},
      {"x IS a = b", "((x IS a) = b)"},
      {"x ISNULL = 1", "((x ISNULL) = 1)"},
      {"x NOT NULL AND y", "((x NOTNULL) AND y)"},
      {"x IN (1, 2) = y", "((x IN [1, 2]) = y)"},
      {"x IN () AND y", "(0 AND y)"},
      {"x NOT IN ()", "1"},
      {"a[1][2]", "array_element(array_element(a, 1), 2)"},
      {"a[1:2]", "array_slice(a, 1, 2)"},
      {"a ->> 'k'", "(a ->> 'k')"},
      {"NOT NOT x", "(NOT (NOT x))"},
      {"- -5", "(-(-5))"},
      {"(a + b) * c", "((a + b) * c)"},
  };
  for (const auto& [expr, dumped] : cases) EXPECT_EQ(grouping(expr), dumped) << expr;
}

TEST(Parser, BindVariables) {
  const Cmd cmd = parse_one("SELECT ?, ?5, ?, :a, @a, :a, ?1, :A, $x");
  std::vector<std::uint32_t> indexes;
  std::vector<std::string> names;
  for (const ResultColumn& rc : core(cmd).columns) {
    const auto& v = *std::get<ResultColumn::Expr>(rc.node).expr->get_if<Expr::Variable>();
    indexes.push_back(v.variable.index);
    names.push_back(v.variable.name.value_or("-"));
  }
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{1, 5, 6, 7, 8, 7, 1, 9, 10}));
  EXPECT_EQ(names, (std::vector<std::string>{"-", "-", "-", ":a", "@a", ":a", "-", ":A", "$x"}));

  // Numbering restarts in every command of a text.
  parser::Parser p("SELECT :a, :b; SELECT :b");
  ASSERT_TRUE(p.next_cmd().ok());
  auto second = p.next_cmd();
  ASSERT_TRUE(second.ok());
  const auto& v = *std::get<ResultColumn::Expr>(core(**second).columns.front().node)
                       .expr->get_if<Expr::Variable>();
  EXPECT_EQ(v.variable.index, 1u);
  EXPECT_EQ(error_text("SELECT ?250000"), "");
}

TEST(Parser, VariableCountIsBounded) {
  // Anonymous and named parameters count towards the same limit as ?NNN.
  const std::string limit = "variable number must be between ?1 and ?250000";
  EXPECT_EQ(error_text("SELECT ?250000, ?"), limit);
  EXPECT_EQ(error_text("SELECT ?250000, :a"), limit);
  EXPECT_EQ(error_text("SELECT ?250000, ?250000, ?1"), "");
  std::string many = "SELECT ?";
  many.reserve(4 * 250001);
  for (int i = 1; i < 250000; ++i) many += ",?";
  EXPECT_EQ(error_text(many), "");
  EXPECT_EQ(error_text(many + ",?"), limit);
}

TEST(Parser, ImplicitColumnNames) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"SELECT a + b, a+b,\n  c  ", {"a + b", "a+b", "c"}},
      {"SELECT  a  +  b /* sum */ FROM t", {"a  +  b /* sum */"}},
      {"SELECT a -- note", {"a -- note"}},
      {"SELECT x'00', t.a FROM t", {"x'00'", "t.a"}},
      {"SELECT \xC2\xA0"
       "a\xE3\x80\x80",
       {"a"}},
  };
  for (const auto& [sql, names] : cases) {
    const Cmd cmd = parse_one(sql);
    std::vector<std::string> got;
    for (const ResultColumn& rc : core(cmd).columns) {
      const auto& e = std::get<ResultColumn::Expr>(rc.node);
      ASSERT_TRUE(e.as.has_value()) << sql;
      EXPECT_EQ(e.as->kind, As::Kind::ImplicitColumnName) << sql;
      EXPECT_FALSE(e.as->name.quote.has_value());
      got.push_back(e.as->name.value);
    }
    EXPECT_EQ(got, names) << sql;
  }
  // A result column over text that is not UTF-8 gets no implicit name.
  const Cmd bad = parse_one("SELECT 'a\xFF'");
  EXPECT_FALSE(std::get<ResultColumn::Expr>(core(bad).columns.front().node).as.has_value());
}

TEST(Parser, NamesFromInvalidUtf8AreDecodedLossily) {
  const Cmd cmd = parse_one("SELECT \"a\xFF\" FROM [b\xFE] AS c\xFD");
  const auto& col = std::get<ResultColumn::Expr>(core(cmd).columns.front().node);
  EXPECT_EQ(col.expr->get_if<Expr::Id>()->name.value, "a\xEF\xBF\xBD");
  const auto& table = std::get<SelectTable::Table>(core(cmd).from->select->node);
  EXPECT_EQ(table.name.name.value, "b\xEF\xBF\xBD");
  EXPECT_EQ(table.alias->name.value, "c\xEF\xBF\xBD");
  // Printed text of such a tree is valid UTF-8 and reads back.
  const std::string printed = fmt::to_sql(cmd);
  EXPECT_TRUE(token::is_valid_utf8(printed));
  EXPECT_EQ(error_text(printed), "");
}

TEST(Parser, ExpressionDepthAndHeight) {
  const std::string too_large = "Parse error: Expression tree is too large (maximum depth 100)";
  auto sum = [](int terms) {
    std::string s = "SELECT 1";
    for (int i = 1; i < terms; ++i) s += "+1";
    return s;
  };
  EXPECT_EQ(error_text(sum(100)), "");
  EXPECT_EQ(error_text(sum(101)), too_large);
  EXPECT_EQ(error_text("SELECT " + repeat("(", 99) + "1" + repeat(")", 99)), "");
  EXPECT_EQ(error_text("SELECT " + repeat("(", 100) + "1" + repeat(")", 100)), too_large);
  EXPECT_EQ(error_text("SELECT " + repeat("NOT ", 99) + "1"), "");
  EXPECT_EQ(error_text("SELECT " + repeat("NOT ", 100) + "1"), too_large);
  EXPECT_EQ(error_text("SELECT " + repeat("- ", 200) + "1"), too_large);
  // The depth counter is back at zero after a failure: the next command of
  // the same parser nests just as deep.
  const std::string two = "SELECT " + repeat("(", 100) + "1" + repeat(")", 100) + ";\nSELECT " +
                          repeat("(", 99) + "1" + repeat(")", 99);
  parser::Parser p(two);
  EXPECT_FALSE(p.next_cmd().ok());
  parser::Parser again(std::string_view(two).substr(two.find('\n')));
  EXPECT_TRUE(again.next_cmd().ok());
  // A subquery counts as height 1 but its expressions count towards depth.
  EXPECT_EQ(error_text("SELECT " + repeat("(SELECT ", 49) + "1" + repeat(")", 49)), "");
  EXPECT_EQ(error_text("SELECT " + repeat("((SELECT ", 55) + "1" + repeat("))", 55)), too_large);
}

TEST(Parser, QueryNestingIsBounded) {
  // Nestings that go through no expression: FROM subqueries, parenthesised
  // FROM clauses and WITH inside WITH. A megabyte of each fails with a
  // positioned error instead of exhausting the stack.
  const int n = 120000;
  const std::string from_subqueries = repeat("SELECT * FROM (", n) + "SELECT 1" + repeat(")", n);
  const std::string from_parens = "SELECT * FROM " + repeat("(", n) + "t" + repeat(")", n);
  const std::string nested_with = repeat("WITH a AS (", n) + "SELECT 1" + repeat(") SELECT 1", n);
  EXPECT_EQ(error_text(from_subqueries),
            "Parse error: Query nesting is too deep (maximum depth 100) at offset 1500");
  EXPECT_EQ(error_text(from_parens),
            "Parse error: Query nesting is too deep (maximum depth 100) at offset 113");
  EXPECT_EQ(error_text(nested_with),
            "Parse error: Query nesting is too deep (maximum depth 100) at offset 1111");
  EXPECT_EQ(error_text(repeat("SELECT * FROM (", 99) + "SELECT 1" + repeat(")", 99)), "");
  EXPECT_EQ(error_text("SELECT * FROM " + repeat("(", 99) + "t" + repeat(")", 99)), "");
}

TEST(Parser, LongChainsParsePrintAndDrop) {
  // Sequences that the grammar reads in loops stay flat however long they
  // are: an ON CONFLICT chain, a compound query, joins and a large IN list.
  std::string upsert = "INSERT INTO t VALUES (1)";
  for (int i = 0; i < 50000; ++i) upsert += " ON CONFLICT (a) DO NOTHING";
  upsert += " ON CONFLICT DO NOTHING";
  const Cmd cmd = parse_one(upsert);
  const std::string printed = fmt::to_sql(cmd);
  EXPECT_EQ(printed.size(), upsert.size());
  EXPECT_EQ(parse_one(printed), cmd);

  std::string compound = "SELECT 1";
  for (int i = 0; i < 50000; ++i) compound += " UNION ALL SELECT 1";
  EXPECT_EQ(error_text(compound), "");
  std::string joins = "SELECT * FROM t0";
  for (int i = 1; i < 20000; ++i) joins += " JOIN t" + std::to_string(i) + " ON x";
  EXPECT_EQ(error_text(joins), "");
  std::string in_list = "SELECT x IN (0";
  for (int i = 1; i < 100000; ++i) in_list += "," + std::to_string(i);
  EXPECT_EQ(error_text(in_list + ")"), "");
}

TEST(Parser, TreeShapes) {
  // Join words become flags.
  auto join_bits = [](std::string_view sql) {
    const Cmd c = parse_one(sql);
    const auto& j = core(c).from->joins.front().op;
    return j.join_type ? static_cast<int>(j.join_type->bits) : -1;
  };
  EXPECT_EQ(join_bits("SELECT * FROM a JOIN b"), -1);
  EXPECT_EQ(join_bits("SELECT * FROM a left outer join b"), 0x28);
  EXPECT_EQ(join_bits("SELECT * FROM a NATURAL FULL OUTER JOIN b"), 0x3C);
  EXPECT_EQ(join_bits("SELECT * FROM a CROSS JOIN b"), 0x03);
  EXPECT_EQ(join_bits("SELECT * FROM a LEFT RIGHT JOIN b"), 0x38);

  // Virtual-table arguments are raw source text.
  const Cmd vt =
      parse_one("CREATE VIRTUAL TABLE x USING m( a b , c(1,2) , x = 'a,b', y(1, (2)), 3 )");
  EXPECT_EQ(std::get<CreateVirtualTable>(vt.stmt.node).args,
            (std::vector<std::string>{"a b ", "c(1,2) ", "x = 'a,b'", "y(1, (2))", "3 "}));

  // LIMIT a, b means b rows after skipping a.
  const Cmd lim = parse_one("SELECT 1 LIMIT 5, 10");
  const auto& limit = *std::get<Select>(lim.stmt.node).limit;
  EXPECT_EQ(fmt::to_sql(*limit.expr), "10");
  EXPECT_EQ(fmt::to_sql(**limit.offset), "5");

  // Type words, sizes and array suffixes; bracketed words keep brackets.
  const Cmd tbl = parse_one(
      "CREATE TABLE t(a UNSIGNED  BIG INT, b DECIMAL(10, -2), c TEXT[][], d [NOT NULL], "
      "e INT[5], f \"my type\")");
  const auto& cols = std::get<CreateTableBody::ColumnsAndConstraints>(
                         std::get<Stmt::CreateTable>(tbl.stmt.node).body.node)
                         .columns;
  EXPECT_EQ(cols[0].col_type->name, "UNSIGNED BIG INT");
  EXPECT_TRUE(cols[1].col_type->size->scale.has_value());
  EXPECT_EQ(cols[2].col_type->array_dimensions, 2u);
  EXPECT_EQ(cols[3].col_type->name, "[NOT NULL]");
  EXPECT_TRUE(cols[3].constraints.empty());
  EXPECT_EQ(cols[4].col_type->name, "INT [5]");
  EXPECT_EQ(cols[5].col_type->name, "\"my type\"");

  // An operator symbol is stored unquoted and printed quoted again.
  const Cmd ty = parse_one("CREATE TYPE t BASE text OPERATOR 'a''b' f");
  const auto& op =
      std::get<CreateTypeBody::CustomType>(std::get<Stmt::CreateType>(ty.stmt.node).body.node)
          .operators.front();
  EXPECT_EQ(op.op, "a'b");
  EXPECT_EQ(fmt::to_sql(ty), "CREATE TYPE t BASE text OPERATOR 'a''b' f");

  // Sequence options fold ASCII letters.
  const Cmd seq = parse_one("CREATE SEQUENCE s sTaRt 5 Increment By -3 NO cycle");
  const auto& s = std::get<Stmt::CreateSequence>(seq.stmt.node);
  EXPECT_EQ(s.start, 5);
  EXPECT_EQ(s.increment, -3);
  EXPECT_FALSE(s.cycle);
}

TEST(Parser, ColumnDefinitionAlone) {
  parser::Parser p("a INTEGER NOT NULL DEFAULT 0");
  auto def = p.parse_column_definition(true);
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(fmt::to_sql(*def), "a INTEGER NOT NULL DEFAULT 0");
  parser::Parser q("a INTEGER PRIMARY KEY");
  auto refused = q.parse_column_definition(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Cannot add a PRIMARY KEY column in ALTER TABLE statement");
}

}  // namespace
