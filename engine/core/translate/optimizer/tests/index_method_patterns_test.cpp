// Matching index-method patterns against query blocks: which shapes match,
// what the parameters capture, and the MATCH rewrite into fts_match. The
// cases are the documented matching rules' own.
#include <gtest/gtest.h>

#include "engine/core/translate/optimizer/index_method_patterns.h"
#include "engine/core/translate/tests/parse_select_expr.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::translate::optimizer {
namespace {

JoinedTable impat_table(const std::string& sql) {
  auto t = schema::BTreeTable::from_sql(sql, 2);
  EXPECT_TRUE(t.ok()) << sql;
  JoinedTable j;
  j.internal_id = ast::TableInternalId{1};
  j.identifier = "docs";
  j.table = schema::Table::btree(std::make_shared<schema::BTreeTable>(std::move(t).value()));
  return j;
}

ast::Select impat_select(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return *cmd.value()->stmt.get_if<ast::Select>();
}

ast::Box<ast::Expr> impat_bound(const JoinedTable& t, const std::string& text) {
  ast::Expr e = test_support::parse_select_expr(text);
  EXPECT_TRUE(simple_bind_expr(t, nullptr, e)) << text;
  return e;
}

struct ImpatQuery {
  std::vector<std::string> where;
  std::vector<std::tuple<std::string, ast::SortOrder, bool>> order_by;  // expr, order, NULLS
  std::optional<std::string> limit;
  std::optional<std::string> offset;
};

VResult<std::optional<IndexMethodPatternMatch>> impat_match(const JoinedTable& t,
                                                            const std::string& pattern,
                                                            const ImpatQuery& q) {
  std::vector<WhereTerm> where;
  for (const auto& w : q.where) where.push_back(WhereTerm{impat_bound(t, w), std::nullopt, false});
  std::vector<OrderTerm> order;
  for (const auto& [e, o, nulls] : q.order_by) {
    order.push_back(OrderTerm{impat_bound(t, e), o,
                              nulls ? std::optional(ast::NullsOrder::Last) : std::nullopt});
  }
  std::optional<ast::Box<ast::Expr>> limit, offset;
  if (q.limit) limit = impat_bound(t, *q.limit);
  if (q.offset) offset = impat_bound(t, *q.offset);
  return try_match_index_method_pattern(impat_select(pattern), t, where, order, limit, offset, 0,
                                        true);
}

std::string impat_captures(const IndexMethodPatternMatch& m) {
  std::string out;
  for (const auto& [n, e] : m.parameters) {
    out += (out.empty() ? "" : ", ") + std::to_string(n) + "=" + ast::fmt::to_sql(*e);
  }
  return out;
}

TEST(IndexMethodPatterns, MatchesAndCaptures) {
  const JoinedTable t = impat_table("CREATE TABLE docs(title TEXT, body TEXT, summary TEXT)");
  using O = ast::SortOrder;
  struct Case {
    const char* title;
    std::string pattern;
    ImpatQuery query;
    std::optional<std::string> captures;  // none: no match
  };
  const std::string where_pattern = "SELECT 1 FROM docs WHERE fts_match(title, body, ?1)";
  const std::string order_pattern =
      "SELECT fts_score(title, ?1) AS s FROM docs ORDER BY s DESC LIMIT ?2";
  const std::string limit_pattern = "SELECT title FROM docs LIMIT ?2";
  const Case cases[] = {
      {"column arguments match as a set",
       where_pattern,
       {{"fts_match(body, title, 'x')"}, {}, {}, {}},
       "1='x'"},
      {"a column the pattern lacks",
       where_pattern,
       {{"fts_match(title, summary, 'x')"}, {}, {}, {}},
       std::nullopt},
      {"direction and limit captured",
       order_pattern,
       {{}, {{"fts_score(title, 'q')", O::Desc, false}}, "10", {}},
       "1='q', 2=10"},
      {"ascending against a descending pattern",
       order_pattern,
       {{}, {{"fts_score(title, 'q')", O::Asc, false}}, "10", {}},
       std::nullopt},
      {"a NULLS clause",
       order_pattern,
       {{}, {{"fts_score(title, 'q')", O::Desc, true}}, "10", {}},
       std::nullopt},
      {"two ORDER BY terms",
       order_pattern,
       {{}, {{"fts_score(title, 'q')", O::Desc, false}, {"title", O::Asc, false}}, "10", {}},
       std::nullopt},
      {"LIMIT captured", limit_pattern, {{}, {}, "10", {}}, "2=10"},
      {"no LIMIT in the query", limit_pattern, {{}, {}, {}, {}}, std::nullopt},
      {"an OFFSET the pattern lacks", limit_pattern, {{}, {}, "10", "5"}, std::nullopt},
      {"a WHERE term besides the limited pattern",
       limit_pattern,
       {{"title = 'a'"}, {}, "10", {}},
       std::nullopt},
      {"WHERE and LIMIT with a second term",
       "SELECT 1 FROM docs WHERE fts_match(title, ?1) LIMIT ?2",
       {{"fts_match(title, 'x')", "body = 'b'"}, {}, "10", {}},
       std::nullopt},
      {"the FROM name is compared byte for byte",
       "SELECT title FROM Docs LIMIT ?1",
       {{}, {}, "10", {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = impat_match(t, c.pattern, c.query);
    ASSERT_TRUE(m.ok()) << c.title;
    ASSERT_EQ(m.value().has_value(), c.captures.has_value()) << c.title;
    if (c.captures) EXPECT_EQ(impat_captures(*m.value()), *c.captures) << c.title;
  }
}

TEST(IndexMethodPatterns, ArgumentsComeInParameterOrderAndSubstitute) {
  const JoinedTable t = impat_table("CREATE TABLE docs(title TEXT, body TEXT)");
  auto m = impat_match(t, "SELECT fts_score(title, ?3) AS s FROM docs WHERE fts_match(title, ?1)",
                       {{"fts_match(title, 'first')"}, {}, {}, {}});
  ASSERT_TRUE(m.ok() && m.value());
  // ?3 was never captured: the result column cannot be instantiated.
  const auto* col = m.value()->result_columns[0].get_if<ast::ResultColumn::Expr>();
  ASSERT_NE(col, nullptr);
  EXPECT_FALSE(try_substitute_parameters(*col->expr, m.value()->parameters));
  CapturedParameters p;
  p.emplace(3, ast::Box<ast::Expr>(test_support::parse_select_expr("'three'")));
  p.emplace(1, ast::Box<ast::Expr>(test_support::parse_select_expr("'one'")));
  std::vector<std::string> args;
  for (const auto& a : sorted_arguments_from_parameters(p)) args.push_back(ast::fmt::to_sql(*a));
  EXPECT_EQ(args, (std::vector<std::string>{"'one'", "'three'"}));
}

TEST(IndexMethodPatterns, MalformedPatternsInStrictAndLenientMode) {
  const JoinedTable t = impat_table("CREATE TABLE docs(title TEXT)");
  const std::vector<WhereTerm> where;
  const std::vector<OrderTerm> order;
  const std::optional<ast::Box<ast::Expr>> none;
  struct Case {
    std::string pattern;
    std::string strict_error;
  };
  const Case cases[] = {
      {"VALUES (1)", "unexpected select pattern body"},
      {"SELECT DISTINCT title FROM docs", "unexpected select pattern body"},
      {"SELECT * FROM (SELECT 1)", "unexpected from clause"},
  };
  for (const auto& c : cases) {
    auto strict = try_match_index_method_pattern(impat_select(c.pattern), t, where, order, none,
                                                 none, 0, true);
    ASSERT_FALSE(strict.ok()) << c.pattern;
    EXPECT_NE(strict.error().to_string().find(c.strict_error), std::string::npos) << c.pattern;
    auto lenient = try_match_index_method_pattern(impat_select(c.pattern), t, where, order, none,
                                                  none, 0, false);
    ASSERT_TRUE(lenient.ok()) << c.pattern;
    EXPECT_FALSE(lenient.value()) << c.pattern;
  }
}

TEST(IndexMethodPatterns, FtsColumnArguments) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"fts_match(a, b, 'q')", 2},
      {"FTS_SCORE(a, 'q')", 1},
      {"fts_highlight(a, b, '<', '>', 'q')", 2},
      {"fts_highlight(a, 'q')", 0},
      {"lower(a)", 0},
      {"a", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(count_fts_column_args(test_support::parse_select_expr(text)), want) << text;
  }
}

}  // namespace
}  // namespace qorda_core::translate::optimizer
