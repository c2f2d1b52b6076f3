// What the connection tests share: a scratch directory that removes itself
// and a session that runs SQL on our engine or on the stock library and
// shows rows the same way for both, so one script's answers can be
// compared.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/tests/storage_test_support.h"

namespace qorda_core::lib_test {

using ScratchDir = storage::test::TempDir;

// Every row of `sql` with cells joined by '|' and rows by ';', or the
// error's text.
inline std::string rows_of(Connection& conn, const std::string& sql) {
  auto s = conn.prepare(sql);
  if (!s.ok()) return s.error().to_string();
  auto r = s.value()->run_collect_rows();
  if (!r.ok()) return r.error().to_string();
  std::string out;
  for (const auto& row : r.value()) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].display();
  }
  return out;
}

// The empty text when `sql` (any number of statements) ran, else the error.
inline std::string run_on(Connection& conn, const std::string& sql) {
  auto r = conn.execute(sql);
  return r.ok() ? "" : r.error().to_string();
}

// Steps a prepared stock statement to its end and gives its rows as
// "a|b;c|d"; `rc` is the last step's code (SQLITE_ROW when `first_only`
// stopped it at its first row). The caller resets or finalizes.
inline std::string step_rows_of_stock(sqlite3_stmt* st, int& rc, bool first_only = false) {
  std::string out;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out.empty()) out += ";";
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += "|";
      const unsigned char* t = sqlite3_column_text(st, i);
      if (t) out += reinterpret_cast<const char*>(t);
    }
    if (first_only) break;
  }
  return out;
}

// The same two answers from the stock library; only the first statement of
// `sql` is run by rows_of_stock.
inline std::string rows_of_stock(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return std::string("error: ") + sqlite3_errmsg(db);
  int rc = 0;
  std::string out = step_rows_of_stock(st, rc);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::string("error: ") + sqlite3_errmsg(db);
  return out;
}

inline std::string run_on_stock(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string out = msg ? msg : "error";
  sqlite3_free(msg);
  return out;
}

// The rows of `sql` on the file at `path`, read by the stock library
// opened read-only.
inline std::string stock_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::string out = rows_of_stock(db, sql);
  sqlite3_close(db);
  return out;
}

// A new connection to `db`, failing the test when there is none.
inline std::shared_ptr<Connection> connect_to(const std::shared_ptr<Database>& db) {
  auto c = db->connect();
  EXPECT_TRUE(c.ok());
  return c.ok() ? c.value() : nullptr;
}

// Our engine on a file (attach enabled unless said), one connection.
struct Session {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  static Session open(const std::string& path) {
    DatabaseFeatures f;
    f.attach = true;
    return open_with(path, f);
  }
  // The same with the features `f` turned on.
  static Session open_with(const std::string& path, const DatabaseFeatures& f) {
    Session s;
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), path, DatabaseOpenFlags{}, f);
    if (!db.ok()) return s;
    s.db = db.value();
    auto c = s.db->connect();
    if (c.ok()) s.conn = c.value();
    return s;
  }
  std::string run(const std::string& sql) const { return run_on(*conn, sql); }
  std::string rows(const std::string& sql) const { return rows_of(*conn, sql); }
  void close() {
    if (conn) (void)conn->close();
    conn.reset();
    db.reset();
  }
};

// One step of a script: a statement that must succeed (or fail) on both
// engines, or a query whose rows must be the same on both.
struct Step {
  enum Kind { Ok, Fails, Query } kind;
  std::string sql;
};

// Runs `script` on our engine and on the stock library, over fresh main
// files in two folders of `dir`; "{dir}" in a statement stands for the
// engine's own folder.
inline void compare_with_stock(const ScratchDir& dir, const std::vector<Step>& script) {
  auto expand = [](std::string sql, const std::string& where) {
    for (auto at = sql.find("{dir}"); at != std::string::npos; at = sql.find("{dir}"))
      sql.replace(at, 5, where);
    return sql;
  };
  const std::string ours_dir = dir.file("ours");
  const std::string stock_dir = dir.file("stock");
  std::filesystem::create_directories(ours_dir);
  std::filesystem::create_directories(stock_dir);
  Session ours = Session::open(ours_dir + "/main.db");
  ASSERT_TRUE(ours.conn);
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open((stock_dir + "/main.db").c_str(), &stock), SQLITE_OK);
  for (const auto& step : script) {
    const std::string a = expand(step.sql, ours_dir);
    const std::string b = expand(step.sql, stock_dir);
    switch (step.kind) {
      case Step::Ok:
        EXPECT_EQ(run_on_stock(stock, b), "") << b;
        EXPECT_EQ(ours.run(a), "") << a;
        break;
      case Step::Fails:
        EXPECT_NE(run_on_stock(stock, b), "") << b;
        EXPECT_NE(ours.run(a), "") << a;
        break;
      case Step::Query:
        EXPECT_EQ(ours.rows(a), rows_of_stock(stock, b)) << a;
        break;
    }
  }
  sqlite3_close(stock);
  ours.close();
}

}  // namespace qorda_core::lib_test
