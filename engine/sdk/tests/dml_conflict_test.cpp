// Row changes where a statement fails or resolves a conflict part way, run
// on the stock library and on ours with the same scripts; the script goes
// on after a failing statement, so what a failure leaves behind (inside
// and outside a transaction) is compared too. Error texts are compared as
// "error" only: the failure itself and every later answer must agree.
#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

std::vector<std::string> run_all(SqlEngine& e, const std::vector<std::string>& script) {
  std::vector<std::string> out;
  for (const auto& sql : script) {
    for (auto& line : outcome_lines(e.run(sql, {}))) {
      out.push_back(line.rfind("error", 0) == 0 ? "error" : line);
    }
  }
  return out;
}

struct Script {
  const char* title;
  std::vector<std::string> sql;
};

class DmlConflicts : public ::testing::TestWithParam<Script> {};

TEST_P(DmlConflicts, OursAnswersAsTheStockLibrary) {
  const Script& s = GetParam();
  auto stock = make_sqlite_engine(fresh_dir("dml_stock") + "/t.db");
  auto ours = make_our_engine(fresh_dir("dml_ours") + "/t.db");
  const auto want = run_all(*stock, s.sql);
  const auto got = run_all(*ours, s.sql);
  EXPECT_EQ(want, got) << s.title;
}

// A table whose constraints name their own resolutions.
const std::string kOwnClauses =
    "CREATE TABLE t(a INTEGER PRIMARY KEY ON CONFLICT ROLLBACK, b NOT NULL ON CONFLICT FAIL, "
    "c UNIQUE ON CONFLICT FAIL)";

const Script kScripts[] = {
    {"a failing UPDATE inside a transaction undoes all its rows and keeps the transaction",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b INT UNIQUE)",
      "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)", "BEGIN", "UPDATE t SET b = 10 WHERE a = 3",
      "UPDATE t SET b = b + 1", "SELECT a, b FROM t ORDER BY a", "COMMIT",
      "SELECT a, b FROM t ORDER BY a"}},
    {"a failing multi-row INSERT inside a transaction leaves none of its rows",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL)", "BEGIN", "INSERT INTO t VALUES (1, 'x')",
      "INSERT INTO t VALUES (2, 'y'), (3, NULL)", "INSERT INTO t VALUES (4, 'z'), (1, 'dup')",
      "SELECT a, b FROM t ORDER BY a", "COMMIT", "SELECT count(*) FROM t"}},
    {"a rowid-changing UPDATE that fails half way undoes the moved rows",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
      "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (5, 'z')", "BEGIN", "UPDATE t SET a = a + 3",
      "SELECT a, b FROM t ORDER BY a", "ROLLBACK", "SELECT a, b FROM t ORDER BY a"}},
    {"a datatype mismatch on the key undoes the statement in autocommit mode",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT INTO t VALUES (1, 'x'), (2, 'y')",
      "UPDATE t SET a = CASE a WHEN 1 THEN 10 ELSE 'bad' END", "SELECT a, b FROM t ORDER BY a"}},
    {"UPDATE OR REPLACE deletes the rows in the way, and a vanished row is skipped",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v)",
      "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4)",
      "UPDATE OR REPLACE t SET k = 'c' WHERE id = 1", "SELECT id, k, v FROM t ORDER BY id",
      "UPDATE OR REPLACE t SET k = 'same'", "SELECT id, k, v FROM t ORDER BY id",
      "SELECT count(*) FROM t WHERE k = 'same'"}},
    {"UPDATE OR REPLACE of the key moves onto a taken rowid",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, v)", "INSERT INTO t VALUES (1, 'one'), (2, 'two')",
      "UPDATE OR REPLACE t SET id = 2 WHERE id = 1", "SELECT id, v FROM t ORDER BY id"}},
    {"UPDATE OR IGNORE skips the rows that would conflict",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, k UNIQUE, n NOT NULL)",
      "INSERT INTO t VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3)", "UPDATE OR IGNORE t SET k = k + 1",
      "SELECT id, k FROM t ORDER BY id", "UPDATE OR IGNORE t SET n = NULL WHERE id = 2",
      "SELECT id, n FROM t ORDER BY id"}},
    {"INSERT OR REPLACE whose row conflicts with two rows replaces both and goes on",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b UNIQUE)",
      "INSERT INTO t VALUES (1, 'x', 'p'), (2, 'q', 'y')",
      "INSERT OR REPLACE INTO t VALUES (3, 'x', 'y'), (4, 'z', 'w'), (3, 'x', 'w')",
      "SELECT id, a, b FROM t ORDER BY id", "SELECT id FROM t WHERE a = 'z'",
      "SELECT id FROM t WHERE b = 'w'"}},
    {"OR IGNORE together with DO UPDATE: the clause handles its target, IGNORE the rest",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, k UNIQUE, v)", "INSERT INTO t VALUES (1, 'a', 0)",
      "INSERT OR IGNORE INTO t VALUES (1, 'b', 5) ON CONFLICT(id) DO UPDATE SET v = excluded.v",
      "INSERT OR IGNORE INTO t VALUES (2, 'a', 9) ON CONFLICT(id) DO UPDATE SET v = 99",
      "SELECT id, k, v FROM t ORDER BY id"}},
    {"an upsert whose update breaks another constraint fails the statement",
     {"CREATE TABLE t(id INTEGER PRIMARY KEY, k UNIQUE)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
      "INSERT INTO t VALUES (1, 'z') ON CONFLICT(id) DO UPDATE SET k = 'b'",
      "SELECT id, k FROM t ORDER BY id"}},
    {"DELETE and re-INSERT inside one transaction, then ROLLBACK",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "INSERT INTO t VALUES (1, 'x'), (2, 'y')",
      "BEGIN", "DELETE FROM t WHERE b = 'x'", "INSERT INTO t VALUES (3, 'x')",
      "SELECT a FROM t WHERE b = 'x'", "ROLLBACK", "SELECT a, b FROM t ORDER BY a"}},
    {"INSERT OR FAIL keeps the rows before the failing one, in autocommit mode too",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "INSERT INTO t VALUES (2, 'old')",
      "INSERT OR FAIL INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')", "SELECT changes()",
      "SELECT a, b FROM t ORDER BY a", "BEGIN",
      "INSERT OR FAIL INTO t VALUES (4, 'd'), (5, 'e'), (1, 'f'), (6, 'g')", "SELECT changes()",
      "SELECT a, b FROM t ORDER BY a", "ROLLBACK", "SELECT a, b FROM t ORDER BY a"}},
    {"UPDATE OR FAIL keeps the rows it changed before the conflict",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b INT UNIQUE)",
      "INSERT INTO t VALUES (1, 1), (2, 3), (3, 4)", "UPDATE OR FAIL t SET b = b + 1",
      "SELECT a, b FROM t ORDER BY a", "BEGIN", "UPDATE OR FAIL t SET b = b * 10 WHERE a < 3",
      "UPDATE OR FAIL t SET b = 4 WHERE a >= 2", "COMMIT", "SELECT a, b FROM t ORDER BY a"}},
    {"OR ROLLBACK ends the whole transaction, and a later COMMIT has none to end",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)", "INSERT INTO t VALUES (1, 'x')", "BEGIN",
      "INSERT INTO t VALUES (2, 'y')", "INSERT OR ROLLBACK INTO t VALUES (3, 'z'), (4, 'x')",
      "COMMIT", "SELECT a, b FROM t ORDER BY a", "BEGIN", "UPDATE t SET b = 'w'",
      "UPDATE OR ROLLBACK t SET a = 7", "SELECT a, b FROM t ORDER BY a",
      "INSERT OR ROLLBACK INTO t VALUES (1, 'q')", "SELECT a, b FROM t ORDER BY a"}},
    {"a constraint's own ON CONFLICT FAIL and ROLLBACK, and an OR clause over them",
     {kOwnClauses, "BEGIN", "INSERT INTO t VALUES (1, 'x', 1)",
      "INSERT INTO t VALUES (2, 'y', 2), (3, NULL, 3)",
      "INSERT INTO t VALUES (4, 'z', 4), (5, 'v', 2), (6, 'u', 6)",
      "SELECT a, b, c FROM t ORDER BY a", "INSERT OR ABORT INTO t VALUES (7, 'k', 7), (1, 'k', 8)",
      "SELECT a, b, c FROM t ORDER BY a", "INSERT INTO t VALUES (8, 'k', 8), (1, 'k', 9)", "COMMIT",
      "SELECT count(*) FROM t", "INSERT INTO t VALUES (1, 'x', 1), (2, NULL, 2)",
      "SELECT a, b, c FROM t ORDER BY a"}},
    {"a CHECK that fails half way: ABORT undoes the statement's rows, FAIL keeps them",
     {"CREATE TABLE t(a INTEGER PRIMARY KEY, b CHECK (b > 0))", "INSERT INTO t VALUES (1, 1)",
      "INSERT INTO t VALUES (2, 2), (3, -3), (4, 4)", "SELECT a, b FROM t ORDER BY a", "BEGIN",
      "INSERT OR FAIL INTO t VALUES (5, 5), (6, -6), (7, 7)", "UPDATE t SET b = b - 2",
      "SELECT a, b FROM t ORDER BY a", "UPDATE OR FAIL t SET b = 3 - a", "COMMIT",
      "SELECT a, b FROM t ORDER BY a"}},
    {"a parent DELETE that leaves a child behind undoes all its rows and keeps the transaction",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(pid INTEGER REFERENCES p(id))", "INSERT INTO p VALUES (1), (2), (3)",
      "INSERT INTO c VALUES (2)", "BEGIN", "DELETE FROM p", "SELECT id FROM p ORDER BY id",
      "DELETE FROM p WHERE id <> 2", "COMMIT", "SELECT id FROM p ORDER BY id"}},
    {"a COMMIT with a deferred orphan fails and the transaction stays open to mend",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", "BEGIN",
      "INSERT INTO c VALUES (3)", "COMMIT", "SELECT count(*) FROM c", "INSERT INTO p VALUES (3)",
      "COMMIT", "SELECT pid FROM c", "INSERT INTO c VALUES (4)", "SELECT pid FROM c"}},
    {"the deferred count of a failed statement or a ROLLBACK goes with its rows",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(k INT UNIQUE, pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", "BEGIN",
      "INSERT INTO c VALUES (1, 9), (1, 9)", "COMMIT", "BEGIN", "INSERT INTO c VALUES (2, 8)",
      "ROLLBACK", "INSERT INTO p VALUES (1)", "SELECT k, pid FROM c"}},
    {"ROLLBACK TO a savepoint gives back the deferred count it had",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", "BEGIN",
      "INSERT INTO c VALUES (1)", "SAVEPOINT s", "INSERT INTO c VALUES (2)", "ROLLBACK TO s",
      "INSERT INTO p VALUES (1)", "COMMIT", "SELECT pid FROM c", "SAVEPOINT t",
      "INSERT INTO c VALUES (3)", "RELEASE t", "SELECT pid FROM c ORDER BY pid"}},
    {"a foreign-key failure undoes the statement whatever its OR clause",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))",
      "INSERT INTO p VALUES (1)", "INSERT OR FAIL INTO c VALUES (1, 1), (2, 5)",
      "INSERT OR IGNORE INTO c VALUES (3, 1), (4, 5)", "INSERT OR REPLACE INTO c VALUES (5, 7)",
      "SELECT id, pid FROM c ORDER BY id", "INSERT INTO c VALUES (1, 1), (2, 1)",
      "UPDATE OR FAIL c SET pid = 9 WHERE id >= 1", "SELECT id, pid FROM c ORDER BY id"}},
    {"an upsert's DO UPDATE checks the child's new key and counts a parent's old one",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY, tag TEXT UNIQUE)",
      "CREATE TABLE c(k INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))",
      "CREATE TABLE d(tag TEXT REFERENCES p(tag))", "INSERT INTO p VALUES (1, 'a'), (2, 'b')",
      "INSERT INTO c VALUES (1, 1)", "INSERT INTO d VALUES ('a')",
      "INSERT INTO c VALUES (1, 2) ON CONFLICT(k) DO UPDATE SET pid = excluded.pid",
      "INSERT INTO c VALUES (1, 3) ON CONFLICT(k) DO UPDATE SET pid = excluded.pid",
      "SELECT k, pid FROM c",
      "INSERT INTO p VALUES (1, 'z') ON CONFLICT(id) DO UPDATE SET tag = 'z'",
      "INSERT INTO p VALUES (2, 'y') ON CONFLICT(id) DO UPDATE SET tag = 'y'",
      "SELECT id, tag FROM p ORDER BY id"}},
    {"a cascade that reaches a RESTRICT fails as a whole",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)",
      "CREATE TABLE g(cid INTEGER REFERENCES c(id) ON DELETE RESTRICT)",
      "INSERT INTO p VALUES (1), (2)", "INSERT INTO c VALUES (10, 1), (20, 2)",
      "INSERT INTO g VALUES (20)", "DELETE FROM p", "SELECT id FROM p ORDER BY id",
      "SELECT id, pid FROM c ORDER BY id", "DELETE FROM p WHERE id = 1",
      "SELECT id, pid FROM c ORDER BY id"}},
    {"SET NULL and ON UPDATE CASCADE through a chain of tables",
     {"PRAGMA foreign_keys = ON", "CREATE TABLE a(k TEXT PRIMARY KEY)",
      "CREATE TABLE b(k TEXT PRIMARY KEY REFERENCES a(k) ON UPDATE CASCADE)",
      "CREATE TABLE c(k TEXT REFERENCES b(k) ON UPDATE CASCADE ON DELETE SET NULL)",
      "INSERT INTO a VALUES ('x'), ('y')", "INSERT INTO b VALUES ('x'), ('y')",
      "INSERT INTO c VALUES ('x'), ('y'), ('x')", "UPDATE a SET k = k || '1'",
      "SELECT k FROM b ORDER BY k", "SELECT k FROM c ORDER BY k", "DELETE FROM b WHERE k = 'x1'",
      "SELECT k FROM c ORDER BY k", "DELETE FROM a WHERE k = 'y1'"}},
    {"a WITHOUT ROWID key's own FAIL and ROLLBACK, and a failing statement keeping none of its "
     "rows",
     {"CREATE TABLE f(k INT PRIMARY KEY ON CONFLICT FAIL, v) WITHOUT ROWID",
      "CREATE TABLE r(k INT PRIMARY KEY ON CONFLICT ROLLBACK, v) WITHOUT ROWID",
      "CREATE TABLE a(k TEXT PRIMARY KEY, v) WITHOUT ROWID", "INSERT INTO f VALUES (2, 'old')",
      "INSERT INTO f VALUES (1, 'x'), (2, 'y'), (3, 'z')", "SELECT changes()",
      "SELECT k, v FROM f ORDER BY k", "BEGIN", "INSERT INTO a VALUES ('p', 1)",
      "INSERT INTO a VALUES ('q', 2), ('p', 3)", "SELECT k, v FROM a ORDER BY k",
      "INSERT INTO r VALUES (1, 'a')", "INSERT INTO r VALUES (2, 'b'), (1, 'c')", "COMMIT",
      "SELECT k, v FROM a ORDER BY k", "SELECT k, v FROM r ORDER BY k"}},
};

// A chain of rows each naming the one before, deleted from its head by
// ON DELETE CASCADE: every link is a nested action.
Script cascade_chain() {
  Script s{"a long ON DELETE CASCADE chain empties the table",
           {"PRAGMA foreign_keys = ON",
            "CREATE TABLE t(id INTEGER PRIMARY KEY, up INTEGER REFERENCES t(id) ON DELETE "
            "CASCADE)",
            "INSERT INTO t VALUES (1, NULL)"}};
  for (int i = 2; i <= 150; ++i) {
    s.sql.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i - 1) +
                    ")");
  }
  s.sql.push_back("SELECT count(*) FROM t");
  s.sql.push_back("DELETE FROM t WHERE id = 100");
  s.sql.push_back("SELECT count(*), max(id) FROM t");
  s.sql.push_back("DELETE FROM t WHERE id = 1");
  s.sql.push_back("SELECT count(*) FROM t");
  return s;
}

TEST(DmlForeignKeys, ALongCascadeChainAnswersAsTheStockLibrary) {
  const Script s = cascade_chain();
  auto stock = make_sqlite_engine(fresh_dir("fk_stock") + "/t.db");
  auto ours = make_our_engine(fresh_dir("fk_ours") + "/t.db");
  EXPECT_EQ(run_all(*stock, s.sql), run_all(*ours, s.sql));
}

INSTANTIATE_TEST_SUITE_P(Scripts, DmlConflicts, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                           return "Script" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace qorda_sdk::testing
