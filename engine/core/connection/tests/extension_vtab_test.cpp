// Modules from a loaded library: CREATE VIRTUAL TABLE through the module
// (stored row, texts of the refusals, DROP destroying), a reopened file
// reconnecting its table once the library is loaded again, a table-valued
// function seen by every connection, and the connection record a module's
// cursor runs SQL through.
#include <cstring>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/ext/extension_abi.h"

namespace qorda_core {
namespace {

std::string evt_load(lib_test::Session& s) {
  s.conn->set_load_extension_allowed(true);
  return s.rows(std::string("SELECT load_extension('") + OMBRY_SAMPLE_VTAB + "')");
}

std::int64_t evt_count(lib_test::Session& s, const char* fn) {
  return std::stoll(s.rows(std::string("SELECT ") + fn + "()"));
}

TEST(ExtensionVtab, CreateInsertReadAndDropThroughTheModule) {
  lib_test::ScratchDir dir("evt_create");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_TRUE(s.conn);
  EXPECT_EQ(s.rows("CREATE VIRTUAL TABLE k USING kv(a, b)"), "Parse error: no such module: kv");
  ASSERT_EQ(evt_load(s), "");
  const std::int64_t creates = evt_count(s, "kv_creates");
  const std::int64_t destroys = evt_count(s, "kv_destroys");
  ASSERT_EQ(s.run("CREATE VIRTUAL TABLE k USING kv(one=1, two=2)"), "");
  // One throw-away instance for the stored text, one for the table.
  EXPECT_EQ(evt_count(s, "kv_creates") - creates, 2);
  EXPECT_EQ(evt_count(s, "kv_destroys") - destroys, 1);
  EXPECT_EQ(s.rows("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema"),
            "table|k|k|0|CREATE VIRTUAL TABLE k USING kv(one=1, two=2)\n /*k(k TEXT, v "
            "INTEGER)*/");
  EXPECT_EQ(s.rows("SELECT k, v FROM k ORDER BY v DESC"), "two|2;one|1");
  EXPECT_EQ(s.rows("SELECT k FROM k WHERE v > 1"), "two");

  struct Case {
    const char* sql;
    const char* want;
  } const cases[] = {
      {"CREATE VIRTUAL TABLE k USING kv", "Parse error: Table k already exists"},
      {"CREATE VIRTUAL TABLE K USING kv", "Parse error: Table K already exists"},
      {"CREATE VIRTUAL TABLE main.k USING kv", "Parse error: Table main.k already exists"},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS k USING kv", ""},
      {"CREATE VIRTUAL TABLE temp.n USING kv",
       "Parse error: virtual tables can only be created in the main database"},
      // The module is looked up before the name, byte for byte.
      {"CREATE VIRTUAL TABLE IF NOT EXISTS k USING nope", "Parse error: no such module: nope"},
      {"CREATE VIRTUAL TABLE n USING KV", "Parse error: no such module: KV"},
      {"CREATE VIRTUAL TABLE n USING three", "Parse error: module three is not a virtual table"},
      // A module that refuses its table: the statement fails, nothing stored.
      {"CREATE VIRTUAL TABLE n USING kv(fail)", "Extension error: Error"},
      {"SELECT count(*) FROM sqlite_schema WHERE name = 'n'", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.want) << c.sql;

  const std::int64_t before_drop = evt_count(s, "kv_destroys");
  ASSERT_EQ(s.run("DROP TABLE k"), "");
  EXPECT_EQ(evt_count(s, "kv_destroys") - before_drop, 1);
  EXPECT_EQ(s.rows("SELECT count(*) FROM sqlite_schema"), "0");
  EXPECT_EQ(s.rows("SELECT * FROM k"), "Parse error: no such table: k");
  s.close();
}

TEST(ExtensionVtab, AReopenedFileReconnectsOnceTheModuleIsBack) {
  lib_test::ScratchDir dir("evt_reopen");
  const std::string path = dir.file("main.db");
  {
    auto s = lib_test::Session::open(path);
    ASSERT_EQ(evt_load(s), "");
    ASSERT_EQ(s.run("CREATE TABLE plain(a); INSERT INTO plain VALUES (7);"
                    "CREATE VIRTUAL TABLE k USING kv(back=3)"),
              "");
    s.close();
  }
  auto s = lib_test::Session::open(path);
  ASSERT_TRUE(s.conn);
  // Without its module only the table itself is missing.
  EXPECT_EQ(s.rows("SELECT a FROM plain"), "7");
  EXPECT_NE(s.rows("SELECT * FROM k"), "");
  EXPECT_EQ(s.rows("CREATE TABLE k(a)").find("already exists") != std::string::npos, true);
  ASSERT_EQ(evt_load(s), "");
  const std::int64_t creates = evt_count(s, "kv_creates");
  // Connected again from its stored arguments.
  EXPECT_EQ(s.rows("SELECT k, v FROM k"), "back|3");
  EXPECT_EQ(s.rows("SELECT a FROM plain"), "7");
  // Schema changes read the table again without a second connect.
  ASSERT_EQ(s.run("CREATE TABLE later(b)"), "");
  EXPECT_EQ(s.rows("SELECT k, v FROM k"), "back|3");
  EXPECT_EQ(evt_count(s, "kv_creates"), creates);
  const std::int64_t destroys = evt_count(s, "kv_destroys");
  ASSERT_EQ(s.run("DROP TABLE k"), "");
  EXPECT_EQ(evt_count(s, "kv_destroys") - destroys, 1);
  s.close();

  // The stock library reads the file: the row is an ordinary schema row.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(db, "SELECT name FROM sqlite_schema ORDER BY name"),
            "later;plain");
  sqlite3_close(db);
}

TEST(ExtensionVtab, RenameToRunsTheModulesRenameAndMovesTheTable) {
  lib_test::ScratchDir dir("evt_rename");
  const std::string path = dir.file("main.db");
  {
    auto s = lib_test::Session::open(path);
    ASSERT_EQ(evt_load(s), "");
    ASSERT_EQ(s.run("CREATE TABLE plain(a); CREATE VIRTUAL TABLE k USING kv(one=1)"), "");
    ASSERT_EQ(s.run("INSERT INTO k(k, v) VALUES ('two', 2)"), "");
    (void)s.rows("SELECT kv_log()");
    const std::int64_t creates = evt_count(s, "kv_creates");
    // The module hears the new name in lower case before anything is stored.
    ASSERT_EQ(s.run("ALTER TABLE k RENAME TO Moved"), "");
    EXPECT_EQ(s.rows("SELECT kv_log()"), "(rename 'moved')");
    EXPECT_EQ(s.rows("SELECT type, name, tbl_name FROM sqlite_schema WHERE rootpage = 0"),
              "table|moved|moved");
    // The stored statement names the table anew and keeps the module's arguments.
    EXPECT_EQ(s.rows("SELECT sql LIKE 'CREATE VIRTUAL TABLE moved USING kv%(one=1)%' FROM "
                     "sqlite_schema WHERE name = 'moved'"),
              "1");
    // The same instance under its new name: the row written before the
    // rename is still there, and writes reach it.
    EXPECT_EQ(s.rows("SELECT k, v FROM moved ORDER BY v"), "one|1;two|2");
    EXPECT_EQ(s.rows("SELECT * FROM k"), "Parse error: no such table: k");
    ASSERT_EQ(s.run("INSERT INTO MOVED(k, v) VALUES ('three', 3)"), "");
    EXPECT_EQ(s.rows("SELECT count(*) FROM moved"), "3");
    EXPECT_EQ(evt_count(s, "kv_creates"), creates);
    (void)s.rows("SELECT kv_log()");

    struct Case {
      const char* sql;
      const char* want;
    } const cases[] = {
        {"ALTER TABLE moved RENAME TO PLAIN",
         "Parse error: there is already another table or index with this name: PLAIN"},
        {"ALTER TABLE moved RENAME TO sqlite_x",
         "Parse error: Object name reserved for internal use: sqlite_x"},
        {"ALTER TABLE moved ADD COLUMN c",
         "Parse error: ALTER TABLE is only supported for BTree tables"},
        // The module's refusal fails the statement before anything changes.
        {"ALTER TABLE moved RENAME TO refused", "Extension error: Rename failed"},
        {"SELECT name FROM sqlite_schema ORDER BY name", "moved;plain"},
        {"SELECT count(*) FROM moved", "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.rows(c.sql), c.want) << c.sql;
    // The module was asked once more, and said no.
    EXPECT_EQ(s.rows("SELECT kv_log()"), "(rename 'refused')");
    s.close();
  }
  // A reopened file connects the table under the name it was given.
  auto s = lib_test::Session::open(path);
  ASSERT_EQ(evt_load(s), "");
  EXPECT_EQ(s.rows("SELECT k, v FROM moved"), "one|1");
  s.close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(db, "PRAGMA integrity_check"), "ok");
  sqlite3_close(db);
}

TEST(ExtensionVtab, ModuleCursorsReadThroughTheConnection) {
  lib_test::ScratchDir dir("evt_mirror");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_EQ(evt_load(s), "");
  ASSERT_EQ(s.run("CREATE TABLE src(x); INSERT INTO src VALUES (3), (1), (2);"
                  "CREATE VIRTUAL TABLE m USING sql_mirror(src)"),
            "");
  EXPECT_EQ(s.rows("SELECT x FROM m"), "1;2;3");
  EXPECT_EQ(s.rows("SELECT m.x, src.x FROM m JOIN src ON m.x = src.x + 1 ORDER BY 1"), "2|1;3|2");
  // The table-valued function lives in the database's catalogue: another
  // connection sees it too.
  EXPECT_EQ(s.rows("SELECT n FROM three"), "1;2;3");
  auto other = s.db->connect();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(lib_test::rows_of(*other.value(), "SELECT sum(n) FROM three"), "6");
  ASSERT_TRUE(other.value()->close().ok());
  s.close();
}

// -- The connection record, called as a module would --------------------------

QordaValue evt_text(const char* s) {
  qorda_ext::types::Value v = types::Value::text(s).to_ffi();
  QordaValue out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

QordaValue evt_int(std::int64_t i) {
  QordaValue out{};
  out.value_type = QORDA_VALUE_INTEGER;
  out.value.int_val = i;
  return out;
}

TEST(ExtensionVtab, TheConnectionRecordsCallbacks) {
  lib_test::ScratchDir dir("evt_record");
  auto s = lib_test::Session::open(dir.file("main.db"));
  ASSERT_EQ(s.run("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, 'y')"), "");
  std::shared_ptr<void> handle = s.conn->open_vtab_sql_handle();
  auto* conn = static_cast<QordaConn*>(handle.get());
  ASSERT_NE(conn, nullptr);

  QordaStmt* none = conn->prepare_stmt(conn, "SELECT a FROM t WHERE a > 5");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->current_row_len, -1);
  EXPECT_EQ(none->step(none), QORDA_EOF);
  none->get_row(none);
  EXPECT_EQ(none->current_row, nullptr);
  EXPECT_EQ(none->current_row_len, 0);
  none->close(none);

  QordaStmt* two = conn->prepare_stmt(conn, "SELECT a, b FROM t ORDER BY a");
  ASSERT_NE(two, nullptr);
  int32_t count = -1;
  char** names = two->get_column_names(two, &count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);  // NOLINT(cppcoreguidelines-no-malloc)
  std::free(names);                                         // NOLINT(cppcoreguidelines-no-malloc)
  EXPECT_EQ(two->step(two), QORDA_ROW);
  two->get_row(two);
  two->get_row(two);  // the first copy is released, a second made
  ASSERT_EQ(two->current_row_len, 2);
  EXPECT_EQ(two->current_row[0].value_type, QORDA_VALUE_INTEGER);
  EXPECT_EQ(two->current_row[0].value.int_val, 1);
  EXPECT_EQ(two->current_row[1].value_type, QORDA_VALUE_TEXT);
  two->free_current_row(two);
  two->free_current_row(two);
  EXPECT_EQ(two->current_row, nullptr);
  EXPECT_EQ(two->current_row_len, -1);
  EXPECT_EQ(two->step(two), QORDA_ROW);
  two->get_row(two);
  EXPECT_EQ(two->step(two), QORDA_EOF);
  two->close(two);  // releases the row still held

  // Parameters: index 0 is refused; 3 leaves 1 and 2 NULL.
  QordaStmt* params = conn->prepare_stmt(conn, "SELECT ?1 IS NULL, ?2 IS NULL, ?3");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->bind_args_fn(params, 0, evt_int(1)), QORDA_ERROR);
  EXPECT_EQ(params->bind_args_fn(params, 3, evt_text("three")), QORDA_OK);
  EXPECT_EQ(params->bind_args_fn(nullptr, 1, evt_int(1)), QORDA_ERROR);
  ASSERT_EQ(params->step(params), QORDA_ROW);
  params->get_row(params);
  ASSERT_EQ(params->current_row_len, 3);
  EXPECT_EQ(params->current_row[0].value.int_val, 1);
  EXPECT_EQ(params->current_row[1].value.int_val, 1);
  const auto* third = static_cast<const QordaTextValue*>(params->current_row[2].value.ptr);
  EXPECT_EQ(std::string(third->text, third->len), "three");
  params->close(params);

  QordaStmt* insert = conn->prepare_stmt(conn, "INSERT INTO t VALUES (9, 9)");
  ASSERT_NE(insert, nullptr);
  count = -1;
  EXPECT_EQ(insert->get_column_names(insert, &count), nullptr);
  EXPECT_EQ(count, 0);
  insert->close(insert);
  QordaStmt* explain = conn->prepare_stmt(conn, "EXPLAIN SELECT a FROM t");
  ASSERT_NE(explain, nullptr);
  names = explain->get_column_names(explain, &count);
  EXPECT_EQ(count, 8);
  for (int32_t i = 0; i < count; ++i) std::free(names[i]);  // NOLINT(cppcoreguidelines-no-malloc)
  std::free(names);                                         // NOLINT(cppcoreguidelines-no-malloc)
  explain->close(explain);
  EXPECT_EQ(conn->prepare_stmt(conn, "SELECT FROM WHERE"), nullptr);
  EXPECT_EQ(conn->prepare_stmt(conn, "SELECT '\xff'"), nullptr);

  // execute: arguments taken, the new rowid written.
  QordaValue args[2] = {evt_int(5), evt_text("five")};
  std::int64_t rowid = 0;
  EXPECT_EQ(conn->execute(conn, "INSERT INTO t VALUES (?, ?)", args, 2, &rowid), QORDA_OK);
  EXPECT_EQ(rowid, 3);
  EXPECT_EQ(args[0].value_type, QORDA_VALUE_NULL);
  EXPECT_EQ(args[1].value_type, QORDA_VALUE_NULL);
  EXPECT_EQ(args[1].value.ptr, nullptr);
  EXPECT_EQ(s.rows("SELECT b FROM t WHERE a = 5"), "five");
  struct Case {
    const char* sql;
    QordaResultCode want;
  } const cases[] = {
      {"SELECT a FROM t", QORDA_ERROR},  // a statement with rows
      {"SELECT a FROM t WHERE a > 100", QORDA_OK},
      {"", QORDA_ERROR},
      {"DELETE FROM nowhere", QORDA_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn->execute(conn, c.sql, nullptr, 0, &rowid), c.want) << c.sql;
  }

  // The record does not keep the connection: once it is gone, nothing
  // goes through.
  std::weak_ptr<Connection> watch = s.conn;
  s.close();
  s.conn.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(conn->prepare_stmt(conn, "SELECT 1"), nullptr);
  EXPECT_EQ(conn->execute(conn, "SELECT 1", nullptr, 0, &rowid), QORDA_ERROR);
}

}  // namespace
}  // namespace qorda_core
