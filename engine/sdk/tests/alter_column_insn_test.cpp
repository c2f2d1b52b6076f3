// The AlterColumn instruction run from a hand-built program on a real
// connection: what the catalogue holds afterwards for the table, its
// indexes and constraints, the foreign keys that point at it and the
// triggers of the database. Expected objects are parsed from the SQL that
// names the column by its new name.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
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
                                   const std::string& definition, bool rename,
                                   std::size_t database = 0) {
    const auto cat = core->schema(database);
    vdbe::ProgramBuilder b(vdbe::QueryMode::Normal);
    b.prologue();
    b.txn_mode = vdbe::TransactionMode::Write;
    b.begin_write_on_database(database, cat->schema_version);
    if (database != 0) b.begin_write_on_database(0, core->schema(0)->schema_version);
    // The ALTER program writes the temporary database too when its objects
    // may name the table.
    if (database != 1 && core->has_temp_objects())
      b.begin_write_on_database(1, core->schema(1)->schema_version);
    // As an ALTER TABLE program does: the version bump marks the
    // transaction as a schema change before the catalogue changes.
    b.emit_insn(vdbe::insn::SetCookie{database, vdbe::Cookie::SchemaVersion,
                                      static_cast<std::int32_t>(cat->schema_version + 1), 0});
    b.emit_insn(
        vdbe::insn::AlterColumn{database, table, column, definition_of(definition), rename});
    EXPECT_TRUE(b.epilogue(core->schema(0)->schema_version).ok());
    auto p = vdbe::ProgramBuilder::build(std::move(b), core->vm_port(), false, "alter column test");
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
  // The column names, then one line per row ("|"-joined display texts);
  // a failure gives "error <text>".
  std::vector<std::string> rows(const std::string& sql) {
    auto st = conn->prepare_single(sql);
    if (!st.ok()) return {"error " + st.error().message()};
    auto& stmt = *st.value();
    std::vector<std::string> out;
    std::string header;
    for (std::size_t i = 0; i < stmt.column_count(); ++i)
      header += (i ? "|" : "") + stmt.column_name(i).value();
    out.push_back(header);
    while (true) {
      auto r = stmt.step();
      if (!r.ok()) return {"error " + r.error().message()};
      if (r.value() == StepStatus::Io) {
        EXPECT_TRUE(stmt.run_io().ok());
        continue;
      }
      if (r.value() == StepStatus::Done) break;
      std::string line;
      for (std::size_t i = 0; i < stmt.column_count(); ++i)
        line += (i ? "|" : "") + stmt.row_value(i).value().display();
      out.push_back(line);
    }
    return out;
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
    c.experimental_features = "attach";
    db = QordaDatabase::create(std::move(c));
    EXPECT_TRUE(db->open().ok());
    conn = db->connect().value();
    core = conn->engine_connection();
  }
};

// What the stock library answers on the file at `path`, in the form of
// AlterColumnFixture::rows.
std::vector<std::string> alter_column_stock_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return out;
  }
  std::string header;
  for (int i = 0; i < sqlite3_column_count(st); ++i)
    header += (i ? "|" : "") + std::string(sqlite3_column_name(st, i));
  out.push_back(header);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      line += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void alter_column_stock_exec(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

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

// Each view answers after the instruction as the stock library's view does
// after its own RENAME COLUMN: same column names, same rows. (A reference
// through a FROM subquery's alias, a CTE's output or another view is left
// to the rewrite's own tests: the stock library refuses those renames.)
TEST(AlterColumnInsn, RenameRewritesViewsAsTheStockLibraryDoes) {
  const std::string script =
      "CREATE TABLE t(a, b); CREATE TABLE u(a, k);"
      "INSERT INTO t VALUES (1, 'x'), (2, 'y'); INSERT INTO u VALUES (1, 10), (3, 30);"
      "CREATE VIEW v_plain AS SELECT a FROM t;"
      "CREATE VIEW v_alias AS SELECT a AS a FROM t;"
      "CREATE VIEW v_other AS SELECT b AS a FROM t;"
      "CREATE VIEW v_list(x) AS SELECT a FROM t;"
      "CREATE VIEW v_star AS SELECT * FROM t;"
      "CREATE VIEW v_qual AS SELECT t.A AS one, T.a AS two, main.t.a AS three FROM t;"
      "CREATE VIEW v_quoted AS SELECT \"a\" FROM t;"
      "CREATE VIEW v_exists AS SELECT a, k FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.a);"
      "CREATE VIEW v_order AS SELECT a, b FROM t WHERE a > 0 ORDER BY a DESC;";
  AlterColumnFixture f = AlterColumnFixture::made_by_stock("alter_column_views", script);
  const std::string stock = fresh_dir("alter_column_views_stock") + "/t.db";
  alter_column_stock_exec(stock, script + "ALTER TABLE t RENAME COLUMN a TO z;");
  const auto before = f.core->schema(0);
  ASSERT_EQ(f.alter("t", 0, "z", true), std::nullopt);

  for (const char* v : {"v_plain", "v_alias", "v_other", "v_list", "v_star", "v_qual", "v_quoted",
                        "v_exists", "v_order"}) {
    const std::string sql = std::string("SELECT * FROM ") + v;
    EXPECT_EQ(f.rows(sql), alter_column_stock_rows(stock, sql)) << v;
  }
  const auto after = f.core->schema(0);
  // A view that only inherits the column through * keeps its text byte for
  // byte; one that never reaches the column is not touched at all.
  EXPECT_EQ(after->get_view("v_star")->sql, before->get_view("v_star")->sql);
  EXPECT_EQ(after->get_view("v_other"), before->get_view("v_other"));
  // A rewritten view reads back as the query it now holds.
  for (const char* v : {"v_plain", "v_qual", "v_order"}) {
    const auto view = after->get_view(v);
    qorda_parser::parser::Parser p(view->sql);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd.ok() && cmd.value()) << view->sql;
    EXPECT_EQ(cmd.value()->stmt.get_if<ast::Stmt::CreateView>()->select, view->select) << v;
  }
}

// Trigger bodies follow the scopes of their statements: a bare name is
// renamed where the table is visible (or the statement is on it), a
// qualified one where the qualifier denotes it.
TEST(AlterColumnInsn, RenameFollowsTheScopesOfTriggerBodies) {
  AlterColumnFixture f = AlterColumnFixture::made_by_stock(
      "alter_column_trigger_scopes",
      "CREATE TABLE t(a UNIQUE, b); CREATE TABLE u(k UNIQUE, a);"
      "CREATE TRIGGER t_when AFTER UPDATE ON t WHEN NEW.a > OLD.a BEGIN "
      "SELECT b AS a FROM t ORDER BY a; SELECT a FROM t ORDER BY a; "
      "INSERT INTO t(a) VALUES (1) ON CONFLICT(a) DO UPDATE SET a = excluded.a + 1; "
      "INSERT INTO u(k) VALUES (1) ON CONFLICT(k) DO UPDATE SET k = excluded.a; "
      "UPDATE u SET k = a; UPDATE u SET k = t.a; END;"
      "CREATE TRIGGER u_ins AFTER INSERT ON u BEGIN "
      "SELECT x.a FROM t AS x; SELECT a FROM u; SELECT NEW.a; "
      "SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.k); "
      "INSERT INTO t(a) VALUES (NEW.a); END;"
      "CREATE TRIGGER u_plain AFTER DELETE ON u BEGIN SELECT   1  ; END;");
  const std::string plain_before = f.core->schema(0)->get_trigger("u_plain")->sql;
  ASSERT_EQ(f.alter("t", 0, "z", true), std::nullopt);
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"t_when",
       "CREATE TRIGGER t_when AFTER UPDATE ON t WHEN NEW.z > OLD.z BEGIN "
       "SELECT b AS a FROM t ORDER BY a; SELECT z FROM t ORDER BY z; "
       "INSERT INTO t(z) VALUES (1) ON CONFLICT(z) DO UPDATE SET z = excluded.z + 1; "
       "INSERT INTO u(k) VALUES (1) ON CONFLICT(k) DO UPDATE SET k = excluded.a; "
       "UPDATE u SET k = a; UPDATE u SET k = t.z; END"},
      // NEW is a row of u here; u's own a keeps its name.
      {"u_ins",
       "CREATE TRIGGER u_ins AFTER INSERT ON u BEGIN "
       "SELECT x.z FROM t AS x; SELECT a FROM u; SELECT NEW.a; "
       "SELECT a FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.z = u.k); "
       "INSERT INTO t(z) VALUES (NEW.a); END"},
      {"u_plain", "CREATE TRIGGER u_plain AFTER DELETE ON u BEGIN SELECT 1; END"},
  };
  for (const Case& c : cases) {
    const auto tr = f.core->schema(0)->get_trigger(c.name);
    ASSERT_TRUE(tr) << c.name;
    const auto want = alter_column_trigger_of(c.expected);
    EXPECT_EQ(tr->commands, want.commands) << c.name << ": " << tr->sql;
    EXPECT_EQ(tr->when_clause, want.when_clause) << c.name << ": " << tr->sql;
    EXPECT_EQ(alter_column_trigger_of(tr->sql).commands, want.commands) << tr->sql;
  }
  // A trigger the rename does not reach keeps the text it is stored with.
  EXPECT_EQ(f.core->schema(0)->get_trigger("u_plain")->sql, plain_before);
}

// A reference the rewrite cannot reach fails the instruction, naming the
// trigger and the old column, and the catalogue stays as it was.
TEST(AlterColumnInsn, TriggerStillNamingTheOldColumnFailsTheRename) {
  struct Case {
    const char* body;
  };
  const Case cases[] = {
      {"SELECT EXISTS (SELECT a FROM t);"},
      {"SELECT main.t.a FROM t;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    AlterColumnFixture f = AlterColumnFixture::made_by_stock(
        "alter_column_trigger_left_" + std::to_string(n++),
        std::string("CREATE TABLE t(a, b); CREATE TABLE u(k);"
                    "CREATE INDEX t_a ON t(a);"
                    "CREATE TRIGGER bad AFTER INSERT ON t BEGIN ") +
            c.body + " END;");
    const auto before = f.core->schema(0);
    auto err = f.alter("t", 0, "z", true);
    ASSERT_TRUE(err) << c.body;
    EXPECT_NE(err->find("error in trigger bad after rename: no such column: a"), std::string::npos)
        << *err;
    EXPECT_EQ(f.table("t")->columns[0].name, "a") << c.body;
    EXPECT_EQ(f.core->schema(0)->get_index("t", "t_a")->columns[0].name, "a");
    EXPECT_EQ(f.core->schema(0)->get_trigger("bad")->sql, before->get_trigger("bad")->sql);
  }
}

// A generated column's expression and stored text follow the rename.
TEST(AlterColumnInsn, RenameReachesGeneratedColumns) {
  AlterColumnFixture f = AlterColumnFixture::made_by_stock(
      "alter_column_generated",
      "CREATE TABLE g(a INTEGER, b AS (a * 2), c AS (b + A) STORED);"
      "INSERT INTO g(a) VALUES (3);");
  ASSERT_EQ(f.alter("g", 0, "z", true), std::nullopt);
  const auto g = f.table("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->columns[1].generated_type.as_virtual()->original_sql,
            alter_column_expr_sql("z * 2"));
  EXPECT_EQ(g->columns[2].generated_type.as_virtual()->original_sql,
            alter_column_expr_sql("b + z"));
  EXPECT_EQ(f.rows("SELECT z, b, c FROM g"), (std::vector<std::string>{"z|b|c", "3|6|9"}));
}

// Renaming a main table's column reaches the views of the temporary
// database too, whether they name the table plainly or as main.t.
TEST(AlterColumnInsn, RenameReachesTemporaryViews) {
  AlterColumnFixture f("alter_column_temp_views");
  f.exec("CREATE TABLE t(a, b)");
  f.exec("INSERT INTO t VALUES (1, 2)");
  f.exec("CREATE TEMP VIEW tv AS SELECT a FROM t");
  f.exec("CREATE TEMP VIEW tq AS SELECT a, b FROM main.t");
  // A temporary table's rename looks at the temporary database alone; its
  // views must still compile afterwards. (It comes first: the statements
  // below read the temporary catalogue back from its schema table, whose
  // texts only the ALTER program rewrites.)
  f.exec("CREATE TEMP TABLE tt(c, d)");
  f.exec("INSERT INTO tt VALUES (7, 8)");
  f.exec("CREATE TEMP VIEW ttv AS SELECT c, d FROM tt");
  ASSERT_EQ(f.alter("tt", 0, "y", true, 1), std::nullopt);
  EXPECT_EQ(f.rows("SELECT * FROM ttv"), (std::vector<std::string>{"y|d", "7|8"}));
  EXPECT_EQ(f.rows("SELECT * FROM tv"), (std::vector<std::string>{"a", "1"}));

  ASSERT_EQ(f.alter("t", 0, "z", true), std::nullopt);
  EXPECT_EQ(f.rows("SELECT * FROM tv"), (std::vector<std::string>{"z", "1"}));
  EXPECT_EQ(f.rows("SELECT * FROM tq"), (std::vector<std::string>{"z|b", "1|2"}));
}

// For an attached database the views must still compile after the rename;
// its views are rewritten like the main database's, and main is untouched.
TEST(AlterColumnInsn, AttachedViewsAreRewrittenAndChecked) {
  AlterColumnFixture f = AlterColumnFixture::made_by_stock(
      "alter_column_attached_main", "CREATE TABLE m(a, b); CREATE VIEW mv AS SELECT a FROM m;");
  const std::string aux = fresh_dir("alter_column_attached_aux") + "/aux.db";
  alter_column_stock_exec(aux,
                          "CREATE TABLE t(a, b); INSERT INTO t VALUES (5, 6);"
                          "CREATE VIEW av AS SELECT a FROM t;");
  f.exec("ATTACH '" + aux + "' AS aux");
  ASSERT_EQ(f.alter("t", 0, "z", true, 2), std::nullopt);
  EXPECT_EQ(f.rows("SELECT * FROM aux.av"), (std::vector<std::string>{"z", "5"}));
  EXPECT_EQ(f.rows("SELECT * FROM mv"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.core->schema(2)->get_btree_table("t")->columns[0].name, "z");
}

// A view the rewrite leaves naming the old column (a qualifier that two
// FROM items answer to) no longer compiles: the rename of an attached
// table fails, quoting the view, and its catalogue stays as it was.
TEST(AlterColumnInsn, AttachedViewThatNoLongerCompilesFailsTheRename) {
  AlterColumnFixture f =
      AlterColumnFixture::made_by_stock("alter_column_attached_bad", "CREATE TABLE m(a);");
  const std::string aux = fresh_dir("alter_column_attached_bad_aux") + "/aux.db";
  const std::string view = "CREATE VIEW av AS SELECT t.a FROM t, t AS t2";
  alter_column_stock_exec(aux, "CREATE TABLE t(a, b); " + view + ";");
  f.exec("ATTACH '" + aux + "' AS aux");
  ASSERT_EQ(f.rows("SELECT * FROM aux.av"), std::vector<std::string>{"a"});
  auto err = f.alter("t", 0, "z", true, 2);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("cannot rename column \"a\": referenced in VIEW av: " + view + ". "),
            std::string::npos)
      << *err;
  EXPECT_EQ(f.core->schema(2)->get_btree_table("t")->columns[0].name, "a");
  EXPECT_EQ(f.rows("SELECT * FROM aux.av"), std::vector<std::string>{"a"});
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
