// A script of many statements run the way a shell or a host runs one: one
// prepare of the first statement per call, stepping it, then going on at
// its tail, through the stock library's C API (sqlite3_prepare_v2 with a
// tail) and ours (qorda_connection_prepare_first with a tail index), in one
// process. The script is BEGIN, N single-row INSERTs and COMMIT over a
// fresh table; both sides run on their own file (4096-byte pages, WAL,
// synchronous NORMAL). Each round runs every size once on each side, the
// side going first alternating; the row count and a sum must agree. Printed
// per size: the median time of each side, the median ratio ours/stock with
// its spread (lowest and highest round), and our time per statement, which
// stays flat as N doubles when each call reads only its own statement.
//
//   bench_sql_script [rounds] [largest]     defaults 3 and 80000
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "engine/sdk/capi/qorda.h"

namespace {

using ombry::bench::median;

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sql_script: %s\n", what.c_str());
  std::exit(1);
}

std::string db_path(const char* side) {
  const fs::path dir = fs::temp_directory_path() / ("sql_script_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string p = (dir / (std::string(side) + ".db")).string();
  for (const char* s : {"", "-wal", "-shm", "-journal"}) fs::remove(p + s);
  return p;
}

std::string make_script(int n) {
  std::string s = "DROP TABLE IF EXISTS t;\nCREATE TABLE t(a INTEGER, b TEXT);\nBEGIN;\n";
  for (int i = 1; i <= n; ++i) {
    s += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i * 7) + "');\n";
  }
  return s + "COMMIT;\n";
}

const char* const kCheck = "SELECT count(*), sum(a), sum(length(b)) FROM t";

struct Stock {
  sqlite3* db = nullptr;
  Stock() {
    if (sqlite3_open(db_path("stock").c_str(), &db) != SQLITE_OK) die("stock open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
  }
  ~Stock() { sqlite3_close(db); }
  std::int64_t run_script(const std::string& script) {
    std::int64_t statements = 0;
    const char* at = script.c_str();
    while (*at) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db, at, -1, &st, &tail) != SQLITE_OK) die(sqlite3_errmsg(db));
      if (!st) break;
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      ++statements;
      at = tail;
    }
    return statements;
  }
  std::string answer() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kCheck, -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) out += std::to_string(sqlite3_column_int64(st, i)) + "|";
    }
    sqlite3_finalize(st);
    return out;
  }
};

struct Ours {
  const qorda_database_t* db = nullptr;
  qorda_connection_t* conn = nullptr;
  Ours() {
    const std::string path = db_path("ours");
    qorda_database_config_t cfg{};
    cfg.path = path.c_str();
    const char* err = nullptr;
    if (qorda_database_new(&cfg, &db, &err) != QORDA_OK ||
        qorda_database_open(db, &err) != QORDA_OK ||
        qorda_database_connect(db, &conn, &err) != QORDA_OK) {
      die(std::string("ours open: ") + (err ? err : ""));
    }
    run_script("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;");
  }
  ~Ours() {
    qorda_connection_close(conn, nullptr);
    qorda_connection_deinit(conn);
    qorda_database_deinit(db);
  }
  std::int64_t run_script(const std::string& script) {
    std::int64_t statements = 0;
    const char* at = script.c_str();
    for (;;) {
      qorda_statement_t* st = nullptr;
      std::size_t tail = 0;
      const char* err = nullptr;
      if (qorda_connection_prepare_first(conn, at, &st, &tail, &err) != QORDA_OK) {
        die(std::string("ours prepare: ") + (err ? err : ""));
      }
      if (!st) break;
      std::int32_t rc = 0;
      while ((rc = qorda_statement_step(st, &err)) == QORDA_ROW) {
      }
      if (rc != QORDA_DONE) die(std::string("ours step: ") + (err ? err : ""));
      qorda_statement_deinit(st);
      ++statements;
      at += tail;
    }
    return statements;
  }
  std::string answer() {
    qorda_statement_t* st = nullptr;
    qorda_connection_prepare_single(conn, kCheck, &st, nullptr);
    std::string out;
    if (qorda_statement_step(st, nullptr) == QORDA_ROW) {
      for (std::size_t i = 0; i < 3; ++i) {
        out += std::to_string(qorda_statement_row_value_int(st, i)) + "|";
      }
    }
    qorda_statement_deinit(st);
    return out;
  }
};

template <class E>
double timed(E& e, const std::string& script, std::int64_t want, std::string& answer) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::int64_t n = e.run_script(script);
  const auto t1 = std::chrono::steady_clock::now();
  if (n != want) die("statement count " + std::to_string(n) + " != " + std::to_string(want));
  answer = e.answer();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int largest = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 80000;
  Stock stock;
  Ours ours;
  std::printf("%-10s %12s %12s %8s %16s %14s\n", "statements", "stock", "ours", "ratio",
              "ratio spread", "ours/stmt");
  for (int n = largest / 8; n <= largest; n *= 2) {
    const std::string script = make_script(n);
    const std::int64_t want = n + 4;
    std::vector<double> ts, to, ratio;
    for (int r = 0; r < rounds; ++r) {
      std::string a, b;
      double s = 0, o = 0;
      if (r % 2 == 0) {
        s = timed(stock, script, want, a);
        o = timed(ours, script, want, b);
      } else {
        o = timed(ours, script, want, b);
        s = timed(stock, script, want, a);
      }
      if (a != b) die("answers differ: stock " + a + " ours " + b);
      ts.push_back(s);
      to.push_back(o);
      ratio.push_back(o / s);
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-10d %10.3f s %10.3f s %8.2f %7.2f .. %5.2f %11.2f us\n", n, median(ts),
                median(to), median(ratio), *lo, *hi, median(to) / static_cast<double>(want) * 1e6);
  }
  return 0;
}
