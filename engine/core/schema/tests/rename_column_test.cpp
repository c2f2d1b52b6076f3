// Column renames in stored SQL, renaming column a of table t to b: the
// view rewrite (which references resolve to the column, what text and
// columns come out, when the view needs no change) and the scoped rewrite
// of trigger statements with its still-references check. Expected texts
// are parsed and printed the same way as the result, so they compare as
// trees.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/schema/rename_column.h"
#include "engine/core/schema/rename_column_view.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {
namespace {

namespace ast = qorda_parser::ast;

std::shared_ptr<Schema> rename_column_catalogue(const std::vector<std::string>& views) {
  auto s = Schema::with_options();
  EXPECT_TRUE(
      s->handle_schema_row("table", "t", "t", 2, std::string_view("CREATE TABLE t(a, x)")).ok());
  EXPECT_TRUE(
      s->handle_schema_row("table", "u", "u", 3, std::string_view("CREATE TABLE u(a, k)")).ok());
  int n = 0;
  for (const auto& v : views) {
    const std::string name = "w" + std::to_string(n++);
    EXPECT_TRUE(s->handle_schema_row("view", name, name, 0, std::string_view(v)).ok()) << v;
  }
  return s;
}

std::optional<ast::Stmt> rename_column_parsed(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd.ok() || !cmd.value()) return std::nullopt;
  return cmd.value()->stmt;
}

TEST(RenameColumnView, ReferencesThatReachTheColumnAreRenamed) {
  struct Case {
    const char* view;
    // The rewritten view, or null when the view needs no change.
    const char* want;
    std::vector<std::string> columns;  // empty: not compared
  };
  const Case cases[] = {
      {"CREATE VIEW v AS SELECT a FROM t", "CREATE VIEW v AS SELECT b FROM t", {"b"}},
      {"CREATE VIEW v AS SELECT a AS a FROM t", "CREATE VIEW v AS SELECT b AS a FROM t", {"a"}},
      {"CREATE VIEW v AS SELECT x AS a FROM t", nullptr, {}},
      {"CREATE VIEW v(y) AS SELECT a FROM t", "CREATE VIEW v(y) AS SELECT b FROM t", {"y"}},
      {"CREATE VIEW v AS SELECT t.A AS p, T.a AS q, main.t.a AS r FROM t",
       "CREATE VIEW v AS SELECT t.b AS p, T.b AS q, main.t.b AS r FROM t",
       {"p", "q", "r"}},
      {"CREATE VIEW v AS SELECT \"a\" FROM t", "CREATE VIEW v AS SELECT b FROM t", {"b"}},
      // u has an a of its own: the bare name is ambiguous and stays.
      {"CREATE VIEW v AS SELECT a FROM u JOIN t", nullptr, {}},
      {"CREATE VIEW v AS SELECT s.a FROM (SELECT a FROM t) AS s",
       "CREATE VIEW v AS SELECT s.b FROM (SELECT b FROM t) AS s",
       {"b"}},
      {"CREATE VIEW v AS SELECT s.a FROM (SELECT a AS a FROM t) AS s",
       "CREATE VIEW v AS SELECT s.a FROM (SELECT b AS a FROM t) AS s",
       {"a"}},
      {"CREATE VIEW v AS SELECT s.a FROM (SELECT x AS a FROM t) AS s", nullptr, {}},
      {"CREATE VIEW v AS WITH c AS (SELECT a FROM t) SELECT a FROM c",
       "CREATE VIEW v AS WITH c AS (SELECT b FROM t) SELECT b FROM c",
       {"b"}},
      {"CREATE VIEW v AS SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.a)",
       "CREATE VIEW v AS SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.b = u.a)",
       {"a"}},
      {"CREATE VIEW v AS SELECT * FROM t JOIN u USING (a)",
       "CREATE VIEW v AS SELECT * FROM t JOIN u USING (b)",
       {}},
      {"CREATE VIEW v AS SELECT a FROM other.t", nullptr, {}},
      {"CREATE VIEW v AS SELECT a FROM t ORDER BY a LIMIT 1",
       "CREATE VIEW v AS SELECT b FROM t ORDER BY b LIMIT 1",
       {"b"}},
  };
  for (const Case& c : cases) {
    auto s = rename_column_catalogue({});
    auto r = rewrite_view_sql_for_column_rename(c.view, *s, "t", "main", "a", "b");
    ASSERT_TRUE(r.ok()) << c.view << ": " << r.error().to_string();
    if (c.want == nullptr) {
      EXPECT_FALSE(r.value().has_value()) << c.view << " became " << r.value()->sql;
      continue;
    }
    ASSERT_TRUE(r.value().has_value()) << c.view;
    const auto want = rename_column_parsed(c.want);
    ASSERT_TRUE(want) << c.want;
    EXPECT_EQ(r.value()->sql, ast::fmt::to_sql(*want)) << c.view;
    EXPECT_EQ(r.value()->select, want->get_if<ast::Stmt::CreateView>()->select) << c.view;
    std::vector<std::string> names;
    for (const auto& col : r.value()->columns) names.push_back(col.name.value_or("?"));
    if (!c.columns.empty()) EXPECT_EQ(names, c.columns) << c.view;
  }
}

TEST(RenameColumnView, StarKeepsTheTextAndViewsReachEachOther) {
  auto s = rename_column_catalogue(
      {"CREATE VIEW w0 AS SELECT a FROM t", "CREATE VIEW w1(y) AS SELECT a FROM t"});
  // Only the derived names change: the stored text comes back byte for byte.
  const std::string star = "CREATE VIEW v AS SELECT *  FROM t";
  auto r = rewrite_view_sql_for_column_rename(star, *s, "t", "main", "a", "b");
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(r.value()->sql, star);
  ASSERT_EQ(r.value()->columns.size(), 2u);
  EXPECT_EQ(r.value()->columns[0].name, "b");
  // w0's column a became b, so a view reading it follows; w1 shows y.
  auto over = rewrite_view_sql_for_column_rename("CREATE VIEW v AS SELECT a FROM w0", *s, "t",
                                                 "main", "a", "b");
  ASSERT_TRUE(over.ok() && over.value());
  EXPECT_EQ(over.value()->sql,
            ast::fmt::to_sql(*rename_column_parsed("CREATE VIEW v AS SELECT b FROM w0")));
  auto listed = rewrite_view_sql_for_column_rename("CREATE VIEW v AS SELECT y FROM w1", *s, "t",
                                                   "main", "a", "b");
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE(listed.value().has_value());
}

TEST(RenameColumnView, BadTextAndCyclesAreErrors) {
  // w0 and w1 read each other; a stored text that is no view is no change.
  auto s = rename_column_catalogue(
      {"CREATE VIEW w0 AS SELECT a FROM w1", "CREATE VIEW w1 AS SELECT a FROM w0"});
  struct Case {
    const char* sql;
    const char* error;  // null: no change, no error
  };
  const Case cases[] = {
      {"CREATE VIEW w0 AS SELECT a FROM w1", "view w0 is circularly defined"},
      {"CREATE VIEW v AS SELEC a", "failed to parse view SQL: "},
      {"CREATE TABLE q(a)", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto r = rewrite_view_sql_for_column_rename(c.sql, *s, "t", "main", "a", "b");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.sql;
      EXPECT_FALSE(r.value().has_value()) << c.sql;
    } else {
      ASSERT_FALSE(r.ok()) << c.sql;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}

// One trigger command of a trigger on `trigger_table`, rewritten as the
// alter-column instruction does for a SELECT command, and then checked.
struct RenameColumnScoped {
  std::string printed;
  bool still_references = false;
};
RenameColumnScoped rename_column_scoped_select(const std::string& select,
                                               const std::string& trigger_table) {
  auto stmt = rename_column_parsed(select);
  EXPECT_TRUE(stmt) << select;
  auto* sel = stmt->get_if<ast::Select>();
  EXPECT_NE(sel, nullptr) << select;
  const ScopedColumnRename r{"t", trigger_table, "a", "b"};
  TargetQualifiers quals;
  rewrite_select_column_refs_scoped(*sel, r, quals);
  EXPECT_TRUE(quals.empty());
  RenameColumnScoped out;
  out.printed = ast::fmt::to_sql(*sel);
  out.still_references = select_still_references_renamed_column(*sel, r, quals);
  return out;
}

TEST(RenameColumnScoped, NamesAreRenamedWhereTheTableIsVisible) {
  struct Case {
    const char* trigger_table;
    const char* select;
    const char* want;
    bool still_references;
  };
  const Case cases[] = {
      {"u", "SELECT a FROM t", "SELECT b FROM t", false},
      {"u", "SELECT a FROM u", "SELECT a FROM u", false},
      {"u", "SELECT x.a FROM t AS x", "SELECT x.b FROM t AS x", false},
      {"u", "SELECT NEW.a", "SELECT NEW.a", false},
      {"t", "SELECT NEW.a, OLD.a", "SELECT NEW.b, OLD.b", false},
      {"u", "SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.k)",
       "SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.b = u.k)", false},
      {"t", "SELECT x AS a FROM t ORDER BY a", "SELECT x AS a FROM t ORDER BY a", false},
      {"t", "SELECT a FROM t ORDER BY a", "SELECT b FROM t ORDER BY b", false},
      {"u", "SELECT u.a FROM u JOIN t ON t.a = u.a", "SELECT u.a FROM u JOIN t ON t.b = u.a",
       false},
      {"u", "SELECT a FROM main.t", "SELECT b FROM main.t", false},
      {"t", "VALUES (a)", "VALUES (b)", false},
      // Left by the rewrite, found by the check: the rename must fail.
      {"t", "SELECT EXISTS (SELECT a FROM t)", "SELECT EXISTS (SELECT a FROM t)", true},
      {"u", "SELECT main.t.a FROM t", "SELECT main.t.a FROM t", true},
  };
  for (const Case& c : cases) {
    const auto got = rename_column_scoped_select(c.select, c.trigger_table);
    const auto want = rename_column_parsed(c.want);
    ASSERT_TRUE(want) << c.want;
    EXPECT_EQ(got.printed, ast::fmt::to_sql(*want->get_if<ast::Select>())) << c.select;
    EXPECT_EQ(got.still_references, c.still_references) << c.select;
  }
}

TEST(RenameColumnScoped, UnscopedRenameSkipsSubqueriesAndThreePartNames) {
  auto stmt = rename_column_parsed("SELECT a + t.A + \"a\" + main.t.a + (SELECT a FROM u)");
  ASSERT_TRUE(stmt);
  auto* sel = stmt->get_if<ast::Select>();
  auto& core = std::get<ast::OneSelect::Select>(sel->body.select.node);
  auto& rc = std::get<ast::ResultColumn::Expr>(core.columns[0].node);
  rename_identifiers(*rc.expr, "a", "b");
  const auto want = rename_column_parsed("SELECT b + t.b + b + main.t.a + (SELECT a FROM u)");
  const auto& want_core =
      std::get<ast::OneSelect::Select>(want->get_if<ast::Select>()->body.select.node);
  EXPECT_EQ(ast::fmt::to_sql(*rc.expr),
            ast::fmt::to_sql(*std::get<ast::ResultColumn::Expr>(want_core.columns[0].node).expr));
}

}  // namespace
}  // namespace qorda_core::schema
