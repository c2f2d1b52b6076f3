// INSERT, UPDATE and DELETE on a module's virtual table: the arguments each
// changed row hands the module's update entry (old rowid, new rowid, then
// the columns; old rowid and NULL for a delete), the refusals of tables
// that take no writes, and the module transaction around every statement,
// rolled back when a row fails.
#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/translate/vtab_dml_translate.h"

namespace qorda_core {
namespace {

void vtw_load(lib_test::Session& s) {
  s.conn->set_load_extension_allowed(true);
  ASSERT_EQ(s.rows(std::string("SELECT load_extension('") + OMBRY_SAMPLE_VTAB + "')"), "");
}

std::int64_t vtw_count(lib_test::Session& s, const char* fn) {
  return std::stoll(s.rows(std::string("SELECT ") + fn + "()"));
}

// The module's rows, shown with quote() so that NULL reads as NULL.
std::string vtw_rows(lib_test::Session& s) { return s.rows("SELECT quote(k), quote(v) FROM k"); }

TEST(VtabWrite, EachChangedRowReachesTheModuleOnce) {
  lib_test::ScratchDir dir("vtw_layout");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  vtw_load(s);
  ASSERT_EQ(s.run("CREATE VIRTUAL TABLE k USING kv; CREATE TABLE src(a, b);"
                  "INSERT INTO src VALUES ('s', 40)"),
            "");
  ASSERT_EQ(s.rows("SELECT kv_log()"), "");

  // Each statement, the update calls it makes (in order) and the rows it
  // leaves, in the module's order.
  struct Case {
    const char* sql;
    const char* calls;
    const char* changes;
    const char* rows;
  } const cases[] = {
      {"INSERT INTO k VALUES ('a', 1)", "(NULL,NULL,'a',1)", "1", "'a'|1"},
      // Every row of a VALUES list, each with its own columns.
      {"INSERT INTO k(v, k) VALUES (2, 'b'), (3, 'c')", "(NULL,NULL,'b',2)(NULL,NULL,'c',3)", "2",
       "'a'|1;'b'|2;'c'|3"},
      {"INSERT INTO k(rowid, k, v) VALUES (10, 'd', 4)", "(NULL,10,'d',4)", "1",
       "'a'|1;'b'|2;'c'|3;'d'|4"},
      {"INSERT INTO k DEFAULT VALUES", "(NULL,NULL,NULL,NULL)", "1",
       "'a'|1;'b'|2;'c'|3;'d'|4;NULL|NULL"},
      // A subquery in a row is computed before the row is written; the
      // value goes as it is (the module keeps its text form).
      {"INSERT INTO k(k) VALUES ((SELECT max(v) FROM k))", "(NULL,NULL,4,NULL)", "1",
       "'a'|1;'b'|2;'c'|3;'d'|4;NULL|NULL;'4'|NULL"},
      {"WITH w(x) AS (SELECT 7) INSERT INTO k VALUES ((SELECT 'w' || x FROM w), 7)",
       "(NULL,NULL,'w7',7)", "1", "'a'|1;'b'|2;'c'|3;'d'|4;NULL|NULL;'4'|NULL;'w7'|7"},
      {"DELETE FROM k WHERE v = 7", "(13,NULL)", "1", "'a'|1;'b'|2;'c'|3;'d'|4;NULL|NULL;'4'|NULL"},
      {"DELETE FROM k WHERE v IS NULL", "(11,NULL)(12,NULL)", "2", "'a'|1;'b'|2;'c'|3;'d'|4"},
      // The unchanged column keeps its value; the rowid stays.
      {"UPDATE k SET v = v + 10 WHERE k = 'b'", "(2,2,'b',12)", "1", "'a'|1;'b'|12;'c'|3;'d'|4"},
      {"UPDATE k SET rowid = 20 WHERE k = 'd'", "(10,20,'d',4)", "1", "'a'|1;'b'|12;'c'|3;'d'|4"},
      {"UPDATE k SET k = src.a, v = src.b + v FROM src WHERE k.k = 'c'", "(3,3,'s',43)", "1",
       "'a'|1;'b'|12;'s'|43;'d'|4"},
      {"UPDATE k SET v = 0 WHERE v > 100", "", "0", "'a'|1;'b'|12;'s'|43;'d'|4"},
      // The rows a subquery over the same table picks, each deleted once.
      {"DELETE FROM k WHERE v IN (SELECT v FROM k WHERE v > 10)", "(2,NULL)(3,NULL)", "2",
       "'a'|1;'d'|4"},
      {"DELETE FROM k WHERE v = 4 LIMIT 1", "(20,NULL)", "1", "'a'|1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.run(c.sql), "") << c.sql;
    EXPECT_EQ(s.rows("SELECT changes()"), c.changes) << c.sql;
    EXPECT_EQ(s.rows("SELECT kv_log()"), c.calls) << c.sql;
    EXPECT_EQ(vtw_rows(s), c.rows) << c.sql;
  }
  s.close();
}

TEST(VtabWrite, ATableLoadedFromTheFileTakesWritesOnceItsModuleIsBack) {
  lib_test::ScratchDir dir("vtw_reopen");
  const std::string path = dir.file("main.db");
  {
    auto s = lib_test::Session::open(path);
    ASSERT_TRUE(s.conn);
    vtw_load(s);
    ASSERT_EQ(s.run("CREATE VIRTUAL TABLE k USING kv(one=1)"), "");
    s.close();
  }
  auto s = lib_test::Session::open(path);
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.rows("INSERT INTO k VALUES ('a', 2)"),
            "Parse error: no such module for virtual table k");
  EXPECT_EQ(s.rows("DELETE FROM k"), "Parse error: no such module for virtual table k");
  vtw_load(s);
  const std::int64_t begins = vtw_count(s, "kv_begins");
  const std::int64_t commits = vtw_count(s, "kv_commits");
  ASSERT_EQ(s.run("INSERT INTO k VALUES ('a', 2)"), "");
  ASSERT_EQ(s.run("UPDATE k SET v = v * 10 WHERE k = 'one'"), "");
  ASSERT_EQ(s.run("DELETE FROM k WHERE k = 'a'"), "");
  EXPECT_EQ(s.rows("SELECT kv_log()"), "(NULL,NULL,'a',2)(1,1,'one',10)(2,NULL)");
  EXPECT_EQ(vtw_rows(s), "'one'|10");
  EXPECT_EQ(vtw_count(s, "kv_begins") - begins, 3);
  EXPECT_EQ(vtw_count(s, "kv_commits") - commits, 3);
  s.close();
}

TEST(VtabWrite, TablesThatTakeNoWritesRefuseThemBeforeTheModuleRuns) {
  lib_test::ScratchDir dir("vtw_refuse");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  vtw_load(s);
  ASSERT_EQ(s.run("CREATE TABLE src(x); INSERT INTO src VALUES (1);"
                  "CREATE VIRTUAL TABLE m USING sql_mirror(src);"
                  "CREATE VIRTUAL TABLE k USING kv(one=1)"),
            "");
  struct Case {
    const char* sql;
    const char* want;
  } const cases[] = {
      // A read-only module, a module's table-valued function, built-in
      // and pragma tables.
      {"INSERT INTO m VALUES (2)", "Runtime error: Table is read-only: m"},
      {"UPDATE m SET x = 2", "Error: Resource is read-only"},
      {"DELETE FROM m", "Error: Resource is read-only"},
      {"INSERT INTO three VALUES (4)", "Runtime error: Table is read-only: three"},
      {"DELETE FROM generate_series", "Error: Resource is read-only"},
      {"UPDATE pragma_table_info SET name = 'x'", "Error: Resource is read-only"},
      {"INSERT INTO pragma_table_info(name) VALUES ('x')",
       "Runtime error: Table is read-only: pragma_table_info"},
      // What a writable module's table cannot take.
      {"INSERT INTO k VALUES ('a', 1) ON CONFLICT DO NOTHING",
       "Parse error: Unsupported INSERT body for virtual tables"},
      {"INSERT INTO k SELECT 'a', 1",
       "Parse error: Virtual tables only support VALUES clause in INSERT"},
      {"INSERT INTO k VALUES ('a', 1) RETURNING v",
       "Parse error: RETURNING is not supported on virtual table k"},
      {"UPDATE k SET v = 2 RETURNING v",
       "Parse error: RETURNING is not supported on virtual table k"},
      {"DELETE FROM k RETURNING *", "Parse error: RETURNING is not supported on virtual table k"},
      {"INSERT INTO k VALUES ('a')",
       "Parse error: table k has 2 columns but 1 values were supplied"},
      {"INSERT INTO k(k) VALUES ('a', 1)", "2 values for 1 columns"},
      {"INSERT INTO k(z) VALUES (1)", "Parse error: table k has no column named z"},
      {"UPDATE k SET z = 1", "Parse error: no such column: k.z"},
      {"UPDATE k SET (k, v) = (1, 2, 3)", "Parse error: 2 columns assigned 3 values"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.want) << c.sql;
  EXPECT_EQ(s.rows("SELECT kv_log()"), "");
  EXPECT_EQ(s.rows("SELECT quote(k), quote(v) FROM k"), "'one'|1");
  EXPECT_EQ(s.rows("SELECT x FROM m"), "1");
  s.close();
}

TEST(VtabWrite, AFailingRowRollsTheModuleBackAndReportsItsCode) {
  lib_test::ScratchDir dir("vtw_txn");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  vtw_load(s);
  ASSERT_EQ(s.run("CREATE VIRTUAL TABLE k USING kv(one=1, two=2)"), "");
  const std::int64_t begins = vtw_count(s, "kv_begins");
  const std::int64_t commits = vtw_count(s, "kv_commits");
  const std::int64_t rollbacks = vtw_count(s, "kv_rollbacks");

  // One begin and one commit for a statement of several rows.
  ASSERT_EQ(s.run("INSERT INTO k VALUES ('a', 3), ('b', 4)"), "");
  EXPECT_EQ(vtw_count(s, "kv_begins") - begins, 1);
  EXPECT_EQ(vtw_count(s, "kv_commits") - commits, 1);
  EXPECT_EQ(vtw_count(s, "kv_rollbacks") - rollbacks, 0);
  const std::string before = vtw_rows(s);
  ASSERT_EQ(before, "'one'|1;'two'|2;'a'|3;'b'|4");
  (void)s.rows("SELECT kv_log()");

  // The module refuses the second row (a 'fail' key, a rowid already
  // taken): the first row's change goes with the rollback.
  const char* const failing[] = {
      "INSERT INTO k VALUES ('c', 5), ('fail', 6)",
      "INSERT INTO k(rowid, k) VALUES (9, 'c'), (1, 'd')",
      "UPDATE k SET k = CASE WHEN v = 2 THEN 'fail' ELSE 'x' END",
      "UPDATE k SET rowid = 4 WHERE v = 3",
  };
  for (const char* sql : failing) {
    EXPECT_EQ(s.run(sql),
              "Extension error: Virtual table update failed: Extension error: Constraint Violation")
        << sql;
    EXPECT_EQ(vtw_rows(s), before) << sql;
  }
  EXPECT_EQ(vtw_count(s, "kv_rollbacks") - rollbacks, 4);
  EXPECT_EQ(vtw_count(s, "kv_commits") - commits, 1);
  // Each call reached the module up to the refused one.
  EXPECT_EQ(s.rows("SELECT kv_log()"),
            "(NULL,NULL,'c',5)(NULL,NULL,'fail',6)(NULL,9,'c',NULL)(NULL,1,'d',NULL)"
            "(1,1,'x',1)(2,2,'fail',2)(3,4,'a',3)");

  // Inside a transaction the module's transaction spans it: one begin, and
  // the commit or rollback of the whole.
  const std::int64_t begins_before = vtw_count(s, "kv_begins");
  const std::int64_t commits_before = vtw_count(s, "kv_commits");
  const std::int64_t rollbacks_before = vtw_count(s, "kv_rollbacks");
  ASSERT_EQ(s.run("BEGIN; INSERT INTO k VALUES ('t', 9); DELETE FROM k WHERE v < 3; COMMIT"), "");
  EXPECT_EQ(vtw_rows(s), "'a'|3;'b'|4;'t'|9");
  ASSERT_EQ(s.run("BEGIN; INSERT INTO k VALUES ('u', 10); DELETE FROM k; ROLLBACK"), "");
  EXPECT_EQ(vtw_rows(s), "'a'|3;'b'|4;'t'|9");
  EXPECT_EQ(vtw_count(s, "kv_begins") - begins_before, 2);
  EXPECT_EQ(vtw_count(s, "kv_commits") - commits_before, 1);
  EXPECT_EQ(vtw_count(s, "kv_rollbacks") - rollbacks_before, 1);
  s.close();
}

// Statements of a trigger body are compiled with the trigger on the builder.
TEST(VtabWrite, ATriggerBodyMayNotChangeAVirtualTable) {
  lib_test::ScratchDir dir("vtw_trigger");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  vtw_load(s);
  ASSERT_EQ(s.run("CREATE VIRTUAL TABLE k USING kv; CREATE TABLE t(a)"), "");
  auto cat = s.conn->schema(0);
  ASSERT_TRUE(cat);
  namespace ast = qorda_parser::ast;
  const auto vt = ast::QualifiedName::single(ast::Name::bare("K"));
  const auto bt = ast::QualifiedName::single(ast::Name::bare("t"));
  vdbe::ProgramBuilder body(vdbe::QueryMode::Normal, {}, std::make_shared<schema::Trigger>());
  vdbe::ProgramBuilder top(vdbe::QueryMode::Normal);

  auto refused = dml::virtual_target(*cat, vt, body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Parse error: unsafe use of virtual table \"K\"");
  auto found = dml::virtual_target(*cat, vt, top);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found.value());
  // A B-tree table is no virtual target, in a trigger body or not.
  auto plain = dml::virtual_target(*cat, bt, body);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value());
  s.close();
}

}  // namespace
}  // namespace qorda_core
