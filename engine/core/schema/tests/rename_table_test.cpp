// The table-rename rewriters of stored SQL and the per-row rewrites ALTER
// TABLE applies to sqlite_schema rows: what each renames, what it leaves,
// and the texts it refuses.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/schema/rename_table.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace {

using namespace qorda_core;
namespace ast = qorda_parser::ast;

ast::Stmt rename_table_parse(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  return cmd.value()->stmt;
}

struct TextCase {
  const char* before;
  const char* after;
};

TEST(RenameTable, SelectsNameTheNewTableWhereverTheOldOneStood) {
  const TextCase cases[] = {
      {"SELECT t.a, t.* FROM t JOIN v ON t.a = v.a WHERE t.b IN (SELECT t.b FROM t)",
       "SELECT u.a, u.* FROM u JOIN v ON u.a = v.a WHERE u.b IN (SELECT u.b FROM u)"},
      // A database qualifier is kept; a three-part reference is left alone.
      {"SELECT main.t.a FROM main.t", "SELECT main.t.a FROM main.u"},
      // A qualifier of the old name is renamed even when it is an alias.
      {"SELECT t.a FROM x AS t", "SELECT u.a FROM x AS t"},
      {"SELECT \"T\".a FROM [T]", "SELECT u.a FROM u"},
      {"WITH t AS (SELECT 1) SELECT * FROM t", "WITH t AS (SELECT 1) SELECT * FROM u"},
      {"SELECT x FROM w WHERE x IN t", "SELECT x FROM w WHERE x IN u"},
      // Letters beyond ASCII are compared exactly.
      {"SELECT * FROM \xC3\x89", "SELECT * FROM \"\xC3\x89\""},
  };
  for (const auto& c : cases) {
    ast::Stmt stmt = rename_table_parse(c.before);
    auto* select = stmt.get_if<ast::Select>();
    ASSERT_NE(select, nullptr) << c.before;
    const char* to = "u";
    schema::rewrite_select_table_refs(
        *select,
        std::string_view(c.before).find('\xC3') != std::string_view::npos ? "\xC3\xA9" : "t", to);
    EXPECT_EQ(ast::fmt::to_sql(stmt), c.after) << c.before;
  }
}

TEST(RenameTable, TriggerCommandsAndForeignKeys) {
  ast::Stmt stmt = rename_table_parse(
      "CREATE TRIGGER tr AFTER INSERT ON o BEGIN INSERT INTO t(a) SELECT a FROM t WHERE true "
      "ON CONFLICT(a) DO UPDATE SET a = t.a WHERE t.a > 0; END");
  auto& tr = *stmt.get_if<ast::Stmt::CreateTrigger>();
  for (auto& cmd : tr.commands) schema::rewrite_trigger_cmd_table_refs(cmd, "t", "u");
  EXPECT_EQ(ast::fmt::to_sql(stmt),
            "CREATE TRIGGER tr AFTER INSERT ON o BEGIN\nINSERT INTO u (a) SELECT a FROM u WHERE "
            "TRUE ON CONFLICT (a) DO UPDATE SET a = u.a WHERE u.a > 0;\nEND");

  ast::ForeignKeyClause to_t{ast::Name::from_string("T"), {}, {}};
  EXPECT_TRUE(schema::rewrite_fk_parent_table_if_needed(to_t, "t", "u"));
  EXPECT_EQ(to_t.tbl_name.value, "u");
  ast::ForeignKeyClause to_t2{ast::Name::from_string("t2"), {}, {}};
  EXPECT_FALSE(schema::rewrite_fk_parent_table_if_needed(to_t2, "t", "u"));

  ast::ForeignKeyClause self{ast::Name::from_string("p"),
                             {ast::IndexedColumn{ast::Name::from_string("a"), {}, {}},
                              ast::IndexedColumn{ast::Name::from_string("A"), {}, {}}},
                             {}};
  ast::ForeignKeyClause other = self;
  schema::rewrite_fk_parent_cols_if_self_ref(self, "p", "a", "b");
  EXPECT_EQ(self.columns[0].col_name.value, "b");
  EXPECT_EQ(self.columns[1].col_name.value, "b");
  schema::rewrite_fk_parent_cols_if_self_ref(other, "q", "a", "b");
  EXPECT_EQ(other.columns[1].col_name.value, "A");
}

struct RowCase {
  const char* type;
  const char* name;
  const char* tbl_name;
  const char* sql;
  const char* new_name;
  const char* new_tbl_name;
  const char* new_sql;  // the refusal's text when the rewrite fails
};

TEST(RenameTable, SchemaRowsAfterARename) {
  const RowCase cases[] = {
      {"table", "T", "T", "CREATE TABLE T(a CHECK (T.a > 0), b REFERENCES t(a))", "New", "New",
       "CREATE TABLE New (a CHECK (New.a > 0), b REFERENCES New (a))"},
      {"table", "o", "o", "CREATE TABLE o(x REFERENCES T)", "o", "o",
       "CREATE TABLE o (x REFERENCES New)"},
      {"table", "w", "w", "CREATE TABLE w(x)", "w", "w", "CREATE TABLE w(x)"},
      {"index", "sqlite_autoindex_T_1", "T", nullptr, "sqlite_autoindex_New_1", "New", nullptr},
      {"index", "i", "t", "CREATE INDEX i ON t(a) WHERE t.a > 0", "i", "New",
       "CREATE INDEX i ON New (a) WHERE New.a > 0"},
      {"trigger", "tr", "o", "CREATE TRIGGER tr AFTER INSERT ON o BEGIN DELETE FROM t; END", "tr",
       "o", "CREATE TRIGGER tr AFTER INSERT ON o BEGIN\nDELETE FROM New;\nEND"},
      {"view", "v", "v", "CREATE VIEW v AS SELECT t.a FROM t", "v", "v",
       "CREATE VIEW v AS SELECT New.a FROM New"},
      {"table", "t", "t", "CREATE TABLE t AS SELECT 1", "", "",
       "CREATE TABLE AS SELECT schemas cannot be altered"},
      {"table", "t", "t", "not sql", "", "",
       "Unexpected command during ALTER TABLE RENAME processing"},
  };
  for (const auto& c : cases) {
    schema::SchemaRowText row{c.type, c.name, c.tbl_name,
                              c.sql ? std::optional<std::string>(c.sql) : std::nullopt};
    auto out = schema::rename_table_in_schema_row(row, "t", "New");
    if (!out) {
      EXPECT_EQ(out.error().message(), c.new_sql) << c.sql;
      continue;
    }
    EXPECT_EQ(out.value().name, c.new_name) << c.name;
    EXPECT_EQ(out.value().tbl_name, c.new_tbl_name) << c.name;
    EXPECT_EQ(out.value().sql.value_or("<null>"), c.new_sql ? c.new_sql : "<null>") << c.name;
  }
}

TEST(RenameTable, SchemaTextsAfterAColumnRename) {
  qorda_parser::parser::Parser p("b INTEGER");
  auto def = p.parse_column_definition(true);
  ASSERT_TRUE(def);
  const TextCase cases[] = {
      {"CREATE TABLE t(a, c CHECK (a > c) DEFAULT a, PRIMARY KEY (a), UNIQUE (c, a), CHECK (t.a "
       "<> 0), FOREIGN KEY (a) REFERENCES t(a))",
       "CREATE TABLE t (b, c CHECK (b > c) DEFAULT a, PRIMARY KEY (b), UNIQUE (c, b), CHECK (t.b "
       "!= 0), FOREIGN KEY (b) REFERENCES t (b))"},
      {"CREATE TABLE o(x REFERENCES T(A))", "CREATE TABLE o (x REFERENCES T (b))"},
      {"CREATE TABLE o(x REFERENCES q(a))", "CREATE TABLE o(x REFERENCES q(a))"},
      {"CREATE INDEX i ON t(a + 1, c) WHERE a > 0", "CREATE INDEX i ON t (b + 1, c) WHERE b > 0"},
      {"CREATE INDEX i ON q(a)", "CREATE INDEX i ON q(a)"},
      {"CREATE VIEW v AS SELECT a FROM t", "CREATE VIEW v AS SELECT a FROM t"},
      {"CREATE TABLE t(a, PRIMARY KEY (a + 1))", "Unexpected expression in PRIMARY KEY constraint"},
  };
  for (const auto& c : cases) {
    auto out =
        schema::alter_column_in_schema_sql(std::string(c.before), "t", "a", def.value(), true);
    if (!out) {
      EXPECT_EQ(out.error().message(), c.after) << c.before;
      continue;
    }
    EXPECT_EQ(out.value().value_or("<null>"), c.after) << c.before;
  }
}

}  // namespace
