// The AlterColumn instruction run from a hand-built program on a real
// connection: what the catalogue holds afterwards for the table, its
// indexes and constraints, the foreign keys that point at it and the
// triggers of the database. Expected objects are parsed from the SQL that
// names the column by its new name.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/lib/connection.h"
#include "engine/core/lib/statement.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::rsapi;
namespace vdbe = qorda_core::vdbe;
namespace schema = qorda_core::schema;
namespace ast = qorda_parser::ast;

struct AlterColumnFixture {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  std::shared_ptr<qorda_core::Connection> core;

  explicit AlterColumnFixture(const std::string& name) {
    QordaDatabaseConfig c;
    c.path = fresh_dir(name) + "/t.db";
    db = QordaDatabase::create(std::move(c));
    EXPECT_TRUE(db->open().ok());
    conn = db->connect().value();
    core = conn->engine_connection();
  }
  void exec(const std::string& sql) {
    auto r = core->execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().to_string();
  }
  // Runs one AlterColumn inside a write transaction; the error text, if any.
  std::optional<std::string> alter(const std::string& table, std::size_t column,
                                   const std::string& definition, bool rename) {
    const auto cat = core->schema(0);
    vdbe::ProgramBuilder b(vdbe::QueryMode::Normal);
    b.prologue();
    b.txn_mode = vdbe::TransactionMode::Write;
    b.begin_write_on_database(0, cat->schema_version);
    // As an ALTER TABLE program does: the version bump marks the
    // transaction as a schema change before the catalogue changes.
    b.emit_insn(vdbe::insn::SetCookie{0, vdbe::Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(cat->schema_version + 1), 0});
    b.emit_insn(vdbe::insn::AlterColumn{0, table, column, definition_of(definition), rename});
    EXPECT_TRUE(b.epilogue(cat->schema_version).ok());
    auto p = vdbe::ProgramBuilder::build(std::move(b), core, false, "alter column test");
    EXPECT_TRUE(p.ok());
    vdbe::ProgramState state(p.value().prepared->max_registers, p.value().prepared->cursor_count());
    while (true) {
      auto r = p.value().step(state, core->pager(), vdbe::QueryMode::Normal);
      if (!r.ok()) return r.error().to_string();
      if (r.value() == vdbe::StepResult::Done) return std::nullopt;
      if (r.value() == vdbe::StepResult::IO) EXPECT_TRUE(core->pager()->io().step().ok());
    }
  }
  std::shared_ptr<const schema::BTreeTable> table(const std::string& name) {
    return core->schema(0)->get_btree_table(name);
  }

  static std::shared_ptr<const ast::ColumnDefinition> definition_of(const std::string& def) {
    const std::string sql = "CREATE TABLE x(" + def + ")";
    qorda_parser::parser::Parser p(sql);
    auto cmd = p.next_cmd();
    EXPECT_TRUE(cmd.ok() && cmd.value()) << sql;
    const auto* create = cmd.value()->stmt.get_if<ast::Stmt::CreateTable>();
    const auto& body = std::get<ast::CreateTableBody::ColumnsAndConstraints>(create->body.node);
    return std::make_shared<const ast::ColumnDefinition>(body.columns.at(0));
  }

  // Tables and triggers the stock library creates: this engine does not
  // compile CREATE TRIGGER, and reads the stored triggers when it opens.
  static AlterColumnFixture made_by_stock(const std::string& name, const std::string& script) {
    const std::string dir = fresh_dir(name);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir + "/t.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return AlterColumnFixture(dir + "/t.db", true);
  }
  AlterColumnFixture(const std::string& path, bool) {
    QordaDatabaseConfig c;
    c.path = path;
    db = QordaDatabase::create(std::move(c));
    EXPECT_TRUE(db->open().ok());
    conn = db->connect().value();
    core = conn->engine_connection();
  }
};

// The printed form of an expression given as SQL.
std::string alter_column_expr_sql(const std::string& expr) {
  const std::string sql = "SELECT " + expr;
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok() && cmd.value());
  const auto* sel = cmd.value()->stmt.get_if<ast::Select>();
  const auto* one = std::get_if<ast::OneSelect::Select>(&sel->body.select.node);
  const auto* rc = std::get_if<ast::ResultColumn::Expr>(&one->columns[0].node);
  return ast::fmt::to_sql(*rc->expr);
}

// The commands and event of a CREATE TRIGGER text.
ast::Stmt::CreateTrigger alter_column_trigger_of(const std::string& sql) {
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok() && cmd.value()) << sql;
  return *cmd.value()->stmt.get_if<ast::Stmt::CreateTrigger>();
}

TEST(AlterColumnInsn, RenameReachesIndexesConstraintsAndForeignKeys) {
  AlterColumnFixture f("alter_column_rename");
  f.exec(
      "CREATE TABLE p(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c CHECK (c > 0), "
      "d REFERENCES p(b), CHECK (b <> c))");
  f.exec("CREATE INDEX p_expr ON p(lower(b), c) WHERE b <> ''");
  f.exec("CREATE INDEX p_plain ON p(B DESC)");
  f.exec("CREATE TABLE ch(x REFERENCES p(b), y REFERENCES p(a))");
  // The table name is found whatever its letter case.
  ASSERT_EQ(f.alter("P", 1, "nb TEXT UNIQUE", true), std::nullopt);

  const auto p = f.table("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->columns[1].name, "nb");
  ASSERT_EQ(p->unique_sets.size(), 1u);
  EXPECT_EQ(p->unique_sets[0].columns[0].first, "nb");
  ASSERT_EQ(p->check_constraints.size(), 2u);
  for (const auto& c : p->check_constraints) {
    if (c.column) {
      EXPECT_EQ(*c.column, "c");  // the column-level CHECK of c stays with c
      EXPECT_EQ(ast::fmt::to_sql(*c.expr), alter_column_expr_sql("c > 0"));
    } else {
      EXPECT_EQ(ast::fmt::to_sql(*c.expr), alter_column_expr_sql("nb <> c"));
    }
  }
  // A self reference changes on both sides; the other table's parent list too.
  ASSERT_EQ(p->foreign_keys.size(), 1u);
  EXPECT_EQ(p->foreign_keys[0]->parent_columns, std::vector<std::string>{"nb"});
  EXPECT_EQ(p->foreign_keys[0]->child_columns, std::vector<std::string>{"d"});
  const auto ch = f.table("ch");
  ASSERT_EQ(ch->foreign_keys.size(), 2u);
  for (const auto& fk : ch->foreign_keys) {
    const std::string parent = fk->child_columns[0] == "x" ? "nb" : "a";
    EXPECT_EQ(fk->parent_columns, std::vector<std::string>{parent});
  }

  const auto cat = f.core->schema(0);
  const schema::Index* expr_idx = cat->get_index("p", "p_expr");
  ASSERT_NE(expr_idx, nullptr);
  EXPECT_EQ(expr_idx->columns[0].name, alter_column_expr_sql("lower(nb)"));
  EXPECT_EQ(expr_idx->columns[1].name, "c");
  ASSERT_TRUE(expr_idx->where_clause);
  EXPECT_EQ(ast::fmt::to_sql(**expr_idx->where_clause), alter_column_expr_sql("nb <> ''"));
  // A plain key spelled in another letter case is renamed as well.
  const schema::Index* plain = cat->get_index("p", "p_plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->columns[0].name, "nb");
  for (const auto& idx : cat->get_all_indices("p")) {
    if (idx->name.starts_with("sqlite_autoindex_")) EXPECT_EQ(idx->columns[0].name, "nb");
  }
  // Statements compiled afterwards see the new name only.
  EXPECT_TRUE(f.core->prepare("SELECT nb FROM p WHERE nb = 'x'").ok());
  EXPECT_FALSE(f.core->prepare("SELECT b FROM p").ok());
}

TEST(AlterColumnInsn, RedefinitionKeepsOrDropsAutoincrement) {
  struct Case {
    std::string definition;
    bool autoincrement_after;
  };
  const Case cases[] = {
      {"id INTEGER PRIMARY KEY", true},
      {"id INT", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    AlterColumnFixture f = AlterColumnFixture::made_by_stock(
        "alter_column_redefine_" + std::to_string(n++),
        "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
        "CREATE TRIGGER a_tr AFTER INSERT ON a BEGIN UPDATE a SET v = new.id; END;");
    const std::string trigger_sql = f.core->schema(0)->get_trigger("a_tr")->sql;
    ASSERT_TRUE(f.table("a")->has_autoincrement);
    ASSERT_EQ(f.alter("a", 0, c.definition, false), std::nullopt) << c.definition;
    const auto a = f.table("a");
    EXPECT_EQ(a->has_autoincrement, c.autoincrement_after) << c.definition;
    EXPECT_EQ(a->columns[0].name, "id");
    // A redefinition touches nothing beyond the table.
    EXPECT_EQ(f.core->schema(0)->get_trigger("a_tr")->sql, trigger_sql);
  }
}

TEST(AlterColumnInsn, RenameRewritesTriggersThatReachTheColumn) {
  AlterColumnFixture f = AlterColumnFixture::made_by_stock(
      "alter_column_triggers",
      "CREATE TABLE t(a, b); CREATE TABLE log(x);"
      "CREATE TRIGGER t_upd AFTER UPDATE OF a, b ON t WHEN new.a > 0 BEGIN "
      "INSERT INTO log VALUES (new.a + old.b); UPDATE t SET a = a + 1 WHERE a < 0; END;"
      "CREATE TRIGGER log_ins AFTER INSERT ON log BEGIN "
      "SELECT a FROM t WHERE t.a = new.x; DELETE FROM log WHERE x = 1; END;");
  ASSERT_EQ(f.alter("t", 0, "z", true), std::nullopt);

  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"t_upd",
       "CREATE TRIGGER t_upd AFTER UPDATE OF z, b ON t WHEN new.z > 0 BEGIN "
       "INSERT INTO log VALUES (new.z + old.b); UPDATE t SET z = z + 1 WHERE z < 0; END"},
      // NEW here is a row of log: its x keeps its name.
      {"log_ins",
       "CREATE TRIGGER log_ins AFTER INSERT ON log BEGIN "
       "SELECT z FROM t WHERE t.z = new.x; DELETE FROM log WHERE x = 1; END"},
  };
  for (const Case& c : cases) {
    const auto tr = f.core->schema(0)->get_trigger(c.name);
    ASSERT_TRUE(tr) << c.name;
    const auto want = alter_column_trigger_of(c.expected);
    EXPECT_EQ(tr->commands, want.commands) << c.name << ": " << tr->sql;
    EXPECT_EQ(tr->when_clause, want.when_clause) << c.name;
    EXPECT_EQ(tr->event, want.event) << c.name;
    // The stored text is the printed trigger, which reads back the same.
    const auto reread = alter_column_trigger_of(tr->sql);
    EXPECT_EQ(reread.commands, want.commands) << tr->sql;
  }
}

TEST(AlterColumnInsn, RollbackBringsBackTheCommittedCatalogue) {
  AlterColumnFixture f("alter_column_rollback");
  f.exec("CREATE TABLE t(a, b)");
  f.exec("CREATE INDEX t_a ON t(a)");
  f.exec("BEGIN");
  ASSERT_EQ(f.alter("t", 0, "z", true), std::nullopt);
  EXPECT_EQ(f.table("t")->columns[0].name, "z");
  f.exec("ROLLBACK");
  EXPECT_EQ(f.table("t")->columns[0].name, "a");
  EXPECT_EQ(f.core->schema(0)->get_index("t", "t_a")->columns[0].name, "a");
  EXPECT_TRUE(f.core->prepare("SELECT a FROM t").ok());
}

TEST(AlterColumnInsn, BrokenOperandsFailAndChangeNothing) {
  AlterColumnFixture f("alter_column_broken");
  f.exec("CREATE TABLE t(a, b)");
  struct Case {
    std::string table;
    std::size_t column;
    std::string message;
  };
  const Case cases[] = {
      {"absent", 0, "table being ALTERed should be in schema"},
      {"t", 2, "column being ALTERed should be in schema"},
  };
  for (const Case& c : cases) {
    auto err = f.alter(c.table, c.column, "z", true);
    ASSERT_TRUE(err) << c.table;
    EXPECT_NE(err->find(c.message), std::string::npos) << *err;
  }
  EXPECT_EQ(f.table("t")->columns[0].name, "a");
  EXPECT_EQ(f.table("t")->columns[1].name, "b");
}

}  // namespace
}  // namespace qorda_sdk::testing
