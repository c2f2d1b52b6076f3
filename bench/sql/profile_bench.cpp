// One statement run many times on one side over an existing file, for a
// profiler (perf, callgrind) to look at that statement alone: no fill, no
// other side in the same profile. The answer's digest is printed so the two
// sides can be checked equal by eye.
//
//   bench_sql_profile <file> <sql> [repeat] [--stock] [--point <rows>]
//
// With --point each repeat binds ?1 to the next of a stride through 1 ..
// <rows> and stops on the first row, as the doubling check's point select
// does (a reset of a run left on its row).
//
// With OMBRY_PROFILE_PRINT set in the environment our side also prints
// each row (an EXPLAIN listing, say) one line per row.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/sdk/capi/qorda.h"

namespace {

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "%s\n", m.c_str());
  std::exit(1);
}

std::uint64_t fold(std::uint64_t h, std::string_view v) {
  for (const char c : v) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return (h ^ 0xff) * 1099511628211ULL;
}

std::string real_text(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// The rowid of lookup `r` out of `rows`, as the doubling check strides.
std::int64_t point_key(int r, std::int64_t rows) { return (r * 7919LL) % rows + 1; }

std::uint64_t run_stock(const char* path, const char* sql, int repeat, std::int64_t point_rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) die("stock open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
               nullptr);
  std::uint64_t h = 1469598103934665603ULL;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  for (int r = 0; r < repeat; ++r) {
    if (point_rows > 0) sqlite3_bind_int64(st, 1, point_key(r, point_rows));
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
          h = fold(h, real_text(sqlite3_column_double(st, i)));
          continue;
        }
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        h = fold(h, t ? t : "NULL");
      }
      if (point_rows > 0) break;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return h;
}

std::uint64_t run_ours(const char* path, const char* sql, int repeat, std::int64_t point_rows) {
  qorda_database_config_t cfg{};
  cfg.path = path;
  const qorda_database_t* db = nullptr;
  qorda_connection_t* conn = nullptr;
  const char* err = nullptr;
  if (qorda_database_new(&cfg, &db, &err) != QORDA_OK ||
      qorda_database_open(db, &err) != QORDA_OK ||
      qorda_database_connect(db, &conn, &err) != QORDA_OK) {
    die(std::string("ours open: ") + (err ? err : ""));
  }
  qorda_statement_t* st = nullptr;
  if (qorda_connection_prepare_single(conn, sql, &st, &err) != QORDA_OK) {
    die(std::string("ours prepare: ") + (err ? err : ""));
  }
  std::uint64_t h = 1469598103934665603ULL;
  std::string cell;
  std::string line;
  const bool print = std::getenv("OMBRY_PROFILE_PRINT") != nullptr;
  for (int r = 0; r < repeat; ++r) {
    if (point_rows > 0 &&
        qorda_statement_bind_positional_int(st, 1, point_key(r, point_rows)) != QORDA_OK) {
      die("ours bind");
    }
    for (;;) {
      const int rc = qorda_statement_step(st, &err);
      if (rc == QORDA_DONE) break;
      if (rc != QORDA_ROW) die(std::string("ours step: ") + (err ? err : ""));
      line.clear();
      for (std::int64_t c = 0; c < qorda_statement_column_count(st); ++c) {
        const auto i = static_cast<std::size_t>(c);
        switch (qorda_statement_row_value_kind(st, i)) {
          case QORDA_TYPE_INTEGER:
            cell = std::to_string(qorda_statement_row_value_int(st, i));
            break;
          case QORDA_TYPE_REAL:
            cell = real_text(qorda_statement_row_value_double(st, i));
            break;
          case QORDA_TYPE_NULL:
            cell = "NULL";
            break;
          default: {
            const auto* p =
                reinterpret_cast<const char*>(qorda_statement_row_value_bytes_ptr(st, i));
            const auto n = qorda_statement_row_value_bytes_count(st, i);
            cell.assign(p ? p : "", static_cast<std::size_t>(n));
          }
        }
        h = fold(h, cell);
        if (print) line += (c == 0 ? "" : " | ") + cell;
      }
      if (print) std::printf("%s\n", line.c_str());
      if (point_rows > 0) break;
    }
    qorda_statement_reset(st, nullptr);
  }
  qorda_statement_deinit(st);
  qorda_connection_close(conn, nullptr);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: bench_sql_profile <file> <sql> [repeat] [--stock]");
  const int repeat = argc > 3 && argv[3][0] != '-' ? std::max(1, std::atoi(argv[3])) : 1;
  bool stock = false;
  std::int64_t point_rows = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stock") == 0) stock = true;
    if (std::strcmp(argv[i], "--point") == 0 && i + 1 < argc) point_rows = std::atoll(argv[++i]);
  }
  const std::uint64_t h = stock ? run_stock(argv[1], argv[2], repeat, point_rows)
                                : run_ours(argv[1], argv[2], repeat, point_rows);
  std::printf("%016llx\n", static_cast<unsigned long long>(h));
  return 0;
}
