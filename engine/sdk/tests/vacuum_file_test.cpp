// VACUUM and VACUUM INTO on files the stock library reads back: after
// deletes that left free pages, the compacted file passes the stock
// integrity check, holds the same rows and header values, and is as small
// as the stock library makes it for the same statements. A VACUUM killed at
// any point leaves the database as it was.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// Multi-row INSERTs of rows first..last into `table`, `row(i)` giving one
// row's values.
template <class Row>
void add_inserts(std::vector<std::string>& out, const std::string& table, int first, int last,
                 Row row) {
  for (int i = first; i <= last;) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (int n = 0; n < 100 && i <= last; ++n, ++i) sql += (n ? ", (" : "(") + row(i) + ")";
    out.push_back(std::move(sql));
  }
}

// The same statements on both engines: rows that leave many free pages
// behind once two of three are deleted, an index, a table with automatic
// indexes, a column named rowid, a view, and a trigger that must not fire
// while rows are copied.
std::vector<std::string> fixture_statements() {
  std::vector<std::string> s = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT)",
      "CREATE INDEX t_a ON t(a)",
      "CREATE TABLE u(x, y UNIQUE, z TEXT PRIMARY KEY)",
      "CREATE TABLE r(\"rowid\", v)",
      "CREATE VIEW even AS SELECT id, a FROM t WHERE id % 2 = 0",
      "CREATE TABLE fired(n)",
      "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN INSERT INTO fired VALUES (new.id); END",
  };
  add_inserts(s, "t", 1, 3000, [](int i) {
    return std::to_string(i) + ", printf('row%06d', " + std::to_string(i) + "), printf('%0300d', " +
           std::to_string(i) + ")";
  });
  add_inserts(s, "u", 1, 500, [](int i) {
    return std::to_string(i) + ", " + std::to_string(i * 7) + ", 'key" + std::to_string(i) + "'";
  });
  add_inserts(s, "r", 1, 50,
              [](int i) { return "'name" + std::to_string(i) + "', " + std::to_string(i); });
  for (const char* tail : {"DELETE FROM t WHERE id % 3 <> 0", "DELETE FROM u WHERE x % 2 = 0",
                           "DELETE FROM r WHERE v % 5 = 0", "DELETE FROM fired",
                           "PRAGMA user_version = 7", "PRAGMA application_id = 42"}) {
    s.emplace_back(tail);
  }
  return s;
}

// What the stock shell reads of a file: the rows of every table with
// their rowids, the view, and the header values VACUUM carries over.
const char* kContents =
    "SELECT id, a, b FROM t ORDER BY id; SELECT rowid, x, y, z FROM u ORDER BY rowid;"
    "SELECT _rowid_, \\\"rowid\\\", v FROM r ORDER BY _rowid_; SELECT count(*), sum(id) FROM even;"
    "SELECT count(*) FROM fired; SELECT a FROM t WHERE a = 'row000300';"
    "PRAGMA user_version; PRAGMA application_id; PRAGMA encoding;";

// Empty when the two readings agree, else the first line where they part.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t line = 1, i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) {
    if (got[i] == '\n') ++line;
    ++i;
  }
  auto line_at = [](const std::string& s, std::size_t at) {
    const std::size_t b = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = b == std::string::npos ? 0 : b + 1;
    return s.substr(from, std::min<std::size_t>(s.find('\n', from) - from, 120));
  };
  return "line " + std::to_string(line) + ": got [" + line_at(got, i) + "] want [" +
         line_at(want, i) + "]";
}

std::int64_t page_count(const std::string& path) {
  const std::string out = stock_shell(path, "PRAGMA page_count;");
  return std::stoll(out);
}

std::int64_t schema_version(const std::string& path) {
  return std::stoll(stock_shell(path, "PRAGMA schema_version;"));
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

void make_fixture(SqlEngine& e) { ASSERT_EQ(first_error(e, fixture_statements()), std::nullopt); }

// The stock library's own file after the same statements and `vacuum`.
std::int64_t stock_pages_after(const std::string& dir, const std::string& vacuum,
                               const std::string& into) {
  const std::string path = dir + "/stock.db";
  {
    auto stock = make_sqlite_engine(path);
    make_fixture(*stock);
    EXPECT_EQ(first_error(*stock, {vacuum}), std::nullopt);
  }
  return page_count(into.empty() ? path : into);
}

TEST(VacuumFile, IntoWritesACompactedCopyTheStockLibraryReads) {
  const std::string dir = fresh_dir("vacuum_into");
  const std::string src = dir + "/src.db";
  const std::string copy = dir + "/copy.db";
  {
    auto ours = make_our_engine(src);
    make_fixture(*ours);
    ASSERT_EQ(first_error(*ours, {"VACUUM INTO '" + copy + "'"}), std::nullopt);
    // The connection is back in autocommit mode: a new transaction opens.
    EXPECT_EQ(first_error(*ours, {"BEGIN", "COMMIT"}), std::nullopt);
  }
  EXPECT_EQ(stock_shell(copy, "PRAGMA integrity_check;"), "'ok'\n");
  EXPECT_EQ(first_difference(stock_shell(copy, kContents), stock_shell(src, kContents)), "");
  EXPECT_EQ(schema_version(copy), schema_version(src) + 1);
  // The log of the new file was emptied into it.
  EXPECT_EQ(file_size(copy + "-wal"), 0u);
  const std::int64_t before = page_count(src);
  const std::int64_t after = page_count(copy);
  const std::int64_t stock =
      stock_pages_after(dir, "VACUUM INTO '" + dir + "/stock_copy.db'", dir + "/stock_copy.db");
  EXPECT_LT(after, before);
  EXPECT_LE(after, stock + stock / 20 + 1) << "stock library: " << stock << " pages";
  RecordProperty("pages", std::to_string(before) + " -> " + std::to_string(after) +
                              ", stock library " + std::to_string(stock));
}

TEST(VacuumFile, InPlaceCompactsTheFileTheStockLibraryReads) {
  const std::string dir = fresh_dir("vacuum_in_place");
  const std::string path = dir + "/db.db";
  const std::string reference = dir + "/reference.db";
  std::int64_t before = 0;
  std::string contents;
  std::int64_t cookie = 0;
  {
    auto ours = make_our_engine(path, "vacuum");
    make_fixture(*ours);
    ASSERT_EQ(first_error(*ours, {"VACUUM INTO '" + reference + "'"}), std::nullopt);
    before = std::stoll(rows_of(*ours, "PRAGMA page_count").at(0));
    cookie = std::stoll(rows_of(*ours, "PRAGMA schema_version").at(0));
    ASSERT_EQ(first_error(*ours, {"VACUUM"}), std::nullopt);
    // The connection reads and writes the compacted file at once.
    EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM t WHERE a > 'row002000'"),
              std::vector<std::string>{"334"});
    EXPECT_EQ(first_error(*ours, {"INSERT INTO t VALUES (99999, 'late', 'x')",
                                  "DELETE FROM t WHERE id = 99999", "DELETE FROM fired"}),
              std::nullopt);
    EXPECT_EQ(rows_of(*ours, "PRAGMA schema_version"),
              std::vector<std::string>{std::to_string(cookie + 1)});
  }
  EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check;"), "'ok'\n");
  EXPECT_EQ(first_difference(stock_shell(path, kContents), stock_shell(reference, kContents)), "");
  const std::int64_t after = page_count(path);
  const std::int64_t stock = stock_pages_after(dir, "VACUUM", "");
  EXPECT_LT(after, before);
  EXPECT_LE(after, stock + stock / 20 + 1) << "stock library: " << stock << " pages";
  EXPECT_EQ(file_size(path), static_cast<std::uintmax_t>(after) * 4096);
  RecordProperty("pages", std::to_string(before) + " -> " + std::to_string(after) +
                              ", stock library " + std::to_string(stock));
}

// Ours only: the refusals and what each leaves behind.
TEST(VacuumFile, RefusalsChangeNothing) {
  const std::string dir = fresh_dir("vacuum_refusals");
  const std::string path = dir + "/db.db";
  const std::string existing = dir + "/existing.db";
  { auto other = make_sqlite_engine(existing); }
  struct Refusal {
    std::vector<std::string> before;  // statements that set the scene
    std::string vacuum;
    std::string error;
    const char* features;
  };
  const std::vector<Refusal> refusals = {
      {{"BEGIN"}, "VACUUM", "cannot VACUUM from within a transaction", "vacuum"},
      {{"BEGIN"},
       "VACUUM INTO '" + dir + "/in_txn.db'",
       "cannot VACUUM INTO from within a transaction",
       "vacuum"},
      {{}, "VACUUM INTO '" + existing + "'", "output file already exists: " + existing, "vacuum"},
      {{}, "VACUUM INTO '" + dir + "'", "output file already exists: " + dir, "vacuum"},
      {{},
       "VACUUM",
       "VACUUM is an experimental feature. Enable with --experimental-vacuum flag",
       ""},
      {{},
       "VACUUM other",
       "VACUUM is only supported for the main database; schema 'other' is not supported yet",
       "vacuum"},
      {{}, "VACUUM INTO 1 + 1", "VACUUM INTO requires a string literal path", "vacuum"},
      {{}, "VACUUM INTO ''", "VACUUM INTO path cannot be empty", "vacuum"},
      {{}, "VACUUM nosuch INTO '" + dir + "/nosuch.db'", "nosuch", "vacuum"},
  };
  for (const Refusal& r : refusals) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    auto ours = make_our_engine(path, std::string(r.features));
    ASSERT_EQ(first_error(*ours, {"CREATE TABLE t(a)", "INSERT INTO t VALUES (1), (2)"}),
              std::nullopt);
    ASSERT_EQ(first_error(*ours, r.before), std::nullopt);
    const auto got = first_error(*ours, {r.vacuum});
    ASSERT_TRUE(got.has_value()) << r.vacuum;
    EXPECT_NE(got->find(r.error), std::string::npos) << *got;
    EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM t"), std::vector<std::string>{"2"}) << r.vacuum;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/in_txn.db"));
}

TEST(VacuumFile, IntoFromTheTemporaryDatabaseWritesNothing) {
  const std::string dir = fresh_dir("vacuum_temp_into");
  auto ours = make_our_engine(dir + "/db.db");
  ASSERT_EQ(first_error(*ours, {"CREATE TEMP TABLE x(a)", "INSERT INTO x VALUES (1)",
                                "VACUUM temp INTO '" + dir + "/t.db'"}),
            std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir + "/t.db"));
}

// A VACUUM of either kind while a statement of the same connection is
// still stepping is refused and leaves the reading statement and the rows
// as they were; once that statement is reset, VACUUM runs. A database in
// memory has no file to compact.
TEST(VacuumFile, RefusedWhileAStatementStepsAndInMemory) {
  using namespace qorda_sdk::rsapi;
  const std::string dir = fresh_dir("vacuum_in_progress");
  QordaDatabaseConfig c;
  c.path = dir + "/db.db";
  c.experimental_features = "vacuum";
  auto db = QordaDatabase::create(std::move(c));
  ASSERT_TRUE(db->open().ok());
  auto conn = db->connect().value();
  auto run = [&](const std::string& sql) -> std::optional<std::string> {
    auto st = conn->prepare_single(sql);
    if (!st.ok()) return st.error().message();
    auto r = st.value()->execute();
    if (!r.ok()) return r.error().message();
    return std::nullopt;
  };
  ASSERT_EQ(run("CREATE TABLE t(a)"), std::nullopt);
  ASSERT_EQ(run("INSERT INTO t VALUES (1), (2), (3)"), std::nullopt);
  auto reading = conn->prepare_single("SELECT a FROM t ORDER BY a").value();
  ASSERT_EQ(reading->step().value(), StepStatus::Row);
  for (const std::string& vacuum : {std::string("VACUUM"), "VACUUM INTO '" + dir + "/copy.db'"}) {
    const auto got = run(vacuum);
    ASSERT_TRUE(got.has_value()) << vacuum;
    EXPECT_NE(got->find("cannot VACUUM - SQL statements in progress"), std::string::npos) << *got;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/copy.db"));
  // The reading statement goes on to its end.
  int rows = 1;
  while (reading->step().value() == StepStatus::Row) ++rows;
  EXPECT_EQ(rows, 3);
  ASSERT_TRUE(reading->reset().ok());
  EXPECT_EQ(run("VACUUM"), std::nullopt);
  reading.reset();
  (void)conn->close();

  auto memory = make_our_engine(":memory:", "vacuum");
  ASSERT_EQ(first_error(*memory, {"CREATE TABLE t(a)", "INSERT INTO t VALUES (1)"}), std::nullopt);
  const auto got = first_error(*memory, {"VACUUM"});
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("cannot VACUUM an in-memory database"), std::string::npos) << *got;
  EXPECT_EQ(rows_of(*memory, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
}

// Tables over custom types and domains: the target knows the types before
// it creates them, whichever was made first in the source, and the values
// come back through the types' encodings as they went in.
TEST(VacuumFile, TablesOverCustomTypesSurviveBothForms) {
  const std::string dir = fresh_dir("vacuum_custom_types");
  const std::string path = dir + "/db.db";
  const std::string copy = dir + "/copy.db";
  const std::vector<std::string> want = {"5 | 'x' | 1", "7 | 'y' | 2"};
  {
    auto ours = make_our_engine(path, "custom_types,vacuum");
    ASSERT_EQ(
        first_error(
            *ours, {"CREATE TABLE before_types(z)",
                    std::string("CREATE TYPE Money(prec integer, scale) BASE integer ") +
                        "ENCODE value * 100 DECODE value / 100 DEFAULT 0",
                    "CREATE DOMAIN posint AS INTEGER CHECK (value > 0)",
                    "CREATE TABLE m(a Money(10,2), b TEXT, c posint) STRICT",
                    "INSERT INTO m VALUES (5, 'x', 1), (7, 'y', 2)",
                    "INSERT INTO before_types VALUES (1)", "VACUUM INTO '" + copy + "'", "VACUUM"}),
        std::nullopt);
    EXPECT_EQ(rows_of(*ours, "SELECT a, b, c FROM m ORDER BY a"), want);
  }
  for (const std::string& p : {path, copy}) {
    auto ours = make_our_engine(p, "custom_types,vacuum");
    EXPECT_EQ(rows_of(*ours, "SELECT a, b, c FROM m ORDER BY a"), want) << p;
    EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"}) << p;
    // The domain's check still holds.
    const auto refused = first_error(*ours, {"INSERT INTO m VALUES (1, 'z', -1)"});
    ASSERT_TRUE(refused.has_value()) << p;
    EXPECT_NE(refused->find("CHECK constraint failed"), std::string::npos) << *refused;
  }
}

// Materialized views come through both forms whole: each view's rows are
// those of its SELECT run afresh, and the state the view keeps for its
// joins, groups and DISTINCT counts is that of the rows copied, so later
// changes to the base tables keep every view equal to its SELECT.
TEST(VacuumFile, MaterializedViewsStayCurrentAfterBothForms) {
  const std::string dir = fresh_dir("vacuum_matviews");
  const std::string path = dir + "/db.db";
  const std::string copy = dir + "/copy.db";
  struct View {
    const char* name;
    const char* select;
  };
  const std::vector<View> views = {
      {"big", "SELECT id, a FROM t WHERE a > 40"},
      {"per_g", "SELECT g, count(*), sum(a), min(a), max(a) FROM t GROUP BY g"},
      {"joined", "SELECT t.id, u.label FROM t JOIN u ON t.g = u.g"},
      {"kinds", "SELECT DISTINCT g FROM t"},
  };
  std::vector<std::string> setup = {"CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, a INTEGER)",
                                    "CREATE TABLE u(g INTEGER PRIMARY KEY, label TEXT)"};
  for (const View& v : views)
    setup.push_back(std::string("CREATE MATERIALIZED VIEW ") + v.name + " AS " + v.select);
  add_inserts(setup, "t", 1, 600, [](int i) {
    return std::to_string(i) + ", " + std::to_string(i % 7) + ", " + std::to_string(i * 13 % 97);
  });
  add_inserts(setup, "u", 0, 6,
              [](int i) { return std::to_string(i) + ", 'label" + std::to_string(i) + "'"; });
  setup.push_back("DELETE FROM t WHERE id % 3 = 0");
  setup.push_back("UPDATE t SET a = a + 50 WHERE id % 5 = 0");
  setup.push_back("VACUUM INTO '" + copy + "'");
  setup.push_back("VACUUM");
  const std::vector<std::string> later = {
      "INSERT INTO t VALUES (1000, 3, 99), (1001, 9, 1)", "DELETE FROM t WHERE id < 40",
      "UPDATE t SET g = 8 WHERE id % 11 = 0", "UPDATE u SET label = 'changed' WHERE g = 2"};
  auto same_as_select = [&](SqlEngine& e, const std::string& where) {
    for (const View& v : views) {
      SCOPED_TRACE(where + " " + v.name);
      auto got = rows_of(e, std::string("SELECT * FROM ") + v.name + " ORDER BY 1, 2");
      auto want = rows_of(e, std::string("SELECT * FROM (") + v.select + ") ORDER BY 1, 2");
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(got, want);
    }
  };
  {
    auto ours = make_our_engine(path, "views,vacuum");
    ASSERT_EQ(first_error(*ours, setup), std::nullopt);
    same_as_select(*ours, "in place, same connection");
    ASSERT_EQ(first_error(*ours, {"INSERT INTO t VALUES (2000, 4, 77), (2001, 1, 45)",
                                  "DELETE FROM t WHERE id BETWEEN 100 AND 120"}),
              std::nullopt);
    same_as_select(*ours, "in place, after changes");
  }
  for (const std::string& p : {path, copy}) {
    auto ours = make_our_engine(p, "views,vacuum");
    EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"}) << p;
    same_as_select(*ours, p + " reopened");
    ASSERT_EQ(first_error(*ours, later), std::nullopt);
    same_as_select(*ours, p + " after changes");
  }
}

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to);
}

// How many kills each form gets: a short count here, OMBRY_VACUUM_KILLS
// for a long run by hand.
int kill_rounds(int fallback) {
  const char* env = std::getenv("OMBRY_VACUUM_KILLS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// A child runs VACUUM (in place, or INTO a new file) on a copy of the
// database and is killed after a random delay, anywhere from before the
// first page is written to after the checkpoint. Whatever it left, ours and
// the stock library find the rows of the original and a clean file; in
// place, a kill after the publish leaves the compacted file instead.
TEST(VacuumFile, AKilledVacuumLeavesTheOriginalIntact) {
  const std::string dir = fresh_dir("vacuum_killed");
  const std::string pristine = dir + "/pristine.db";
  {
    auto ours = make_our_engine(pristine, "vacuum");
    make_fixture(*ours);
  }
  const std::string expected = stock_shell(pristine, kContents);
  ASSERT_EQ(stock_shell(pristine, "PRAGMA integrity_check;"), "'ok'\n");
  const char* kSummary = "SELECT count(*), sum(id), sum(length(b)) FROM t";
  const std::string path = dir + "/db.db";
  const std::string copy = dir + "/copy.db";
  const std::string seen = dir + "/seen.db";
  auto run_child = [&](const std::string& vacuum) -> pid_t {
    for (const std::string& p : {copy, copy + "-wal", path + "-wal", path + "-shm"}) {
      std::filesystem::remove(p);
    }
    copy_file(pristine, path);
    copy_file(pristine + "-wal", path + "-wal");
    const pid_t pid = fork();
    if (pid == 0) {
      auto ours = make_our_engine(path, "vacuum");
      const bool ok = !first_error(*ours, {vacuum}).has_value();
      _exit(ok ? 0 : 1);
    }
    return pid;
  };
  std::mt19937 rng(20261217);
  const std::int64_t pristine_pages = page_count(pristine);
  for (const bool into : {false, true}) {
    const std::string vacuum = into ? "VACUUM INTO '" + copy + "'" : "VACUUM";
    SCOPED_TRACE(vacuum);
    // How long a whole VACUUM takes here, to spread the kills over it.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t timed = run_child(vacuum);
    int status = 0;
    ASSERT_EQ(waitpid(timed, &status, 0), timed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(first_difference(stock_shell(into ? copy : path, kContents), expected), "");
    std::uniform_int_distribution<long> delay(0, whole + whole / 4);
    int compacted = 0;
    const int rounds = kill_rounds(into ? 8 : 24);
    for (int round = 0; round < rounds; ++round) {
      const long us = delay(rng);
      const pid_t pid = run_child(vacuum);
      ::usleep(static_cast<useconds_t>(us));
      ::kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Ours reads what the kill left, through a copy of it: opening a file
      // may replay and checkpoint its log.
      copy_file(path, seen);
      copy_file(path + "-wal", seen + "-wal");
      {
        auto ours = make_our_engine(seen, "vacuum");
        EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"})
            << "killed after " << us << " us";
        // The fixture keeps t's ids 3, 6, ..., 3000, each b 300 digits.
        EXPECT_EQ(rows_of(*ours, kSummary), std::vector<std::string>{"1000 | 1501500 | 300000"})
            << "killed after " << us << " us";
      }
      EXPECT_EQ(stock_shell(path, "PRAGMA integrity_check;"), "'ok'\n") << "killed after " << us;
      EXPECT_EQ(first_difference(stock_shell(path, kContents), expected), "")
          << "killed after " << us << " us";
      const std::int64_t pages = page_count(path);
      if (into) {
        // The source is only read.
        EXPECT_EQ(pages, pristine_pages);
      } else if (pages < pristine_pages) {
        ++compacted;
      }
    }
    // How many kills came after the publish (the rest left the old image).
    if (!into) RecordProperty("compacted_rounds", compacted);
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
