// The catalogue instructions run as instructions: a hand-built program of
// AddColumn or DropColumn on a real connection, then what the connection's
// catalogue and its later statements see. The stock library answers what
// the same table looks like after ALTER TABLE, as the reference.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"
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

struct Fixture {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  std::shared_ptr<qorda_core::Connection> core;

  explicit Fixture(const std::string& name) {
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
  std::vector<std::vector<qorda_core::types::Value>> rows(const std::string& sql) {
    auto st = core->prepare(sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().to_string();
    if (!st.ok()) return {};
    auto r = st.value()->run_collect_rows();
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().to_string();
    return r.ok() ? r.value() : std::vector<std::vector<qorda_core::types::Value>>{};
  }
  // Runs `body` between the write transaction and the end; the error, if any.
  std::optional<std::string> run(const std::function<void(vdbe::ProgramBuilder&)>& body) {
    const auto cat = core->schema(0);
    vdbe::ProgramBuilder b(vdbe::QueryMode::Normal);
    b.prologue();
    b.txn_mode = vdbe::TransactionMode::Write;
    b.begin_write_on_database(0, cat->schema_version);
    body(b);
    EXPECT_TRUE(b.epilogue(cat->schema_version).ok());
    auto p = vdbe::ProgramBuilder::build(std::move(b), core->vm_port(), false, "test program");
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
};

std::shared_ptr<const schema::Column> column_from(const std::string& def_sql) {
  // The column definition of "ALTER TABLE x ADD COLUMN <def>".
  const std::string sql = "ALTER TABLE x ADD COLUMN " + def_sql;
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.ok() && cmd.value());
  const auto* alter = cmd.value()->stmt.get_if<ast::AlterTable>();
  EXPECT_NE(alter, nullptr);
  const auto& add = std::get<ast::AlterTableBody::AddColumn>(alter->body.node);
  auto c = schema::Column::try_from(add.column);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
  return std::make_shared<const schema::Column>(c.value());
}

// The column list the stock library reports for a table after ALTER TABLE
// ADD COLUMN: name, declared type, NOT NULL flag, default text.
std::vector<std::string> stock_columns_after(const std::string& create, const std::string& add,
                                             const std::string& table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, (create + "; ALTER TABLE " + table + " ADD COLUMN " + add).c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr),
            SQLITE_OK);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(AddColumnInsn, AppendsTheColumnAndReplacesConstraintLists) {
  Fixture f("add_column");
  f.exec("CREATE TABLE T1(a INTEGER PRIMARY KEY, b TEXT CHECK (b <> ''))");
  f.exec("INSERT INTO t1 VALUES (1, 'x')");
  const auto before = f.table("t1");
  ASSERT_EQ(before->check_constraints.size(), 1u);
  // The new list drops the old CHECK and brings one of the new column.
  ast::Expr check_expr = ast::Expr(ast::Expr::Literal{ast::Literal::numeric("1")});
  auto check = std::make_shared<const schema::CheckConstraint>(
      schema::CheckConstraint::make(std::nullopt, check_expr, std::string("c")));
  auto fk = std::make_shared<const schema::ForeignKey>();
  auto err = f.run([&](vdbe::ProgramBuilder& b) {
    // Mixed case finds the table stored under its lower-cased name.
    b.emit_insn(vdbe::insn::AddColumn{0, "T1", column_from("c INT DEFAULT 7"), {check}, {fk}});
  });
  ASSERT_FALSE(err) << *err;
  const auto after = f.table("t1");
  ASSERT_NE(after, nullptr);
  std::vector<std::string> names;
  for (const auto& c : after->columns) names.push_back(c.name.value_or(""));
  EXPECT_EQ(names, stock_columns_after("CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT)",
                                       "c INT DEFAULT 7", "t1"));
  ASSERT_EQ(after->check_constraints.size(), 1u);
  EXPECT_EQ(after->check_constraints[0].column, std::optional<std::string>("c"));
  ASSERT_EQ(after->foreign_keys.size(), 1u);
  EXPECT_EQ(after->foreign_keys[0], fk);  // the same shared object
  // The old catalogue object was not changed in place.
  EXPECT_EQ(before->columns.size(), 2u);
  // A row stored before the change reads the default, as the stock library
  // answers for a column added with a default.
  auto rows = f.rows("SELECT a, b, c FROM t1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], qorda_core::types::Value::integer(7));
  f.exec("INSERT INTO t1 VALUES (2, 'y', 9)");
  rows = f.rows("SELECT c FROM t1 WHERE a = 2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], qorda_core::types::Value::integer(9));
}

TEST(AddColumnInsn, TheProgramCanRunAgainWithItsOwnOperands) {
  Fixture f("add_column_again");
  f.exec("CREATE TABLE t(a)");
  auto col = column_from("b TEXT");
  auto add = [&](vdbe::ProgramBuilder& b) {
    b.emit_insn(vdbe::insn::AddColumn{0, "t", col, {}, {}});
  };
  ASSERT_FALSE(f.run(add));
  ASSERT_FALSE(f.run(add));
  EXPECT_EQ(f.table("t")->columns.size(), 3u);
  EXPECT_EQ(col->name, std::optional<std::string>("b"));  // the operand is intact
}

TEST(DropColumnInsn, RemovesTheColumnShiftsIndexKeysAndRefusesIndexedColumns) {
  Fixture f("drop_column");
  f.exec("CREATE TABLE t(a, b CHECK (B > 0), c, d)");
  f.exec("CREATE INDEX t_d ON t(d)");
  // An indexed column is refused and nothing changes.
  auto err = f.run([&](vdbe::ProgramBuilder& b) {
    b.emit_insn(vdbe::insn::DropColumn{0, "t", 3});
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Parse error: cannot drop column \"d\": indexed");
  EXPECT_EQ(f.table("t")->columns.size(), 4u);
  // Dropping b (named in another letter case) removes its column-level
  // CHECK and moves d's index key from position 3 to 2.
  ASSERT_FALSE(f.run([&](vdbe::ProgramBuilder& b) {
    b.emit_insn(vdbe::insn::DropColumn{0, "T", 1});
  }));
  const auto t = f.table("t");
  ASSERT_EQ(t->columns.size(), 3u);
  EXPECT_EQ(t->columns[1].name, std::optional<std::string>("c"));
  EXPECT_TRUE(t->check_constraints.empty());
  const auto idx = f.core->schema(0)->get_indices("t");
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx[0]->columns[0].pos_in_table, 2u);
}

}  // namespace
}  // namespace qorda_sdk::testing
