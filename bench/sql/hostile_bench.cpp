// Statements that ask for far more memory than their work needs, timed and
// measured beside the stock library: count(DISTINCT x) over a large table,
// x IN a list of 100,000 literals, and a chain of 400 common table
// expressions each reading the one before. Each run is a child process of
// its own that opens its copy of one file written by the stock library
// (4096-byte pages, rollback journal), runs the one statement and reports
// its answer, its time and its peak resident memory above what the open
// left (the kernel's high-water mark, read before and after). Each round
// runs every statement once on each side, the side going first
// alternating; the answers must agree. Printed per statement: the median
// time and peak of each side, and the ratios ours/stock with their spread.
//
//   bench_sql_hostile [rounds] [rows]     defaults 3 and 4000000
//   bench_sql_hostile --one distinct|in|cte ours|stock [rows]
//     one statement on one side in this process, for a profiler
//   bench_sql_hostile --one blobs ours|stock
//     1,000 blobs of 1 MB into an in-memory database, the same way
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
  std::fprintf(stderr, "bench_sql_hostile: %s\n", what.c_str());
  std::exit(1);
}

fs::path bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("sql_hostile_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

// t(x) holds `rows` integers with rows / 4 distinct values in no order;
// s(v) holds 1 .. 200,000.
void build_file(const std::string& path, long rows) {
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("stock open for the build");
  const std::string sql =
      "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; BEGIN;"
      "CREATE TABLE t(x INTEGER); CREATE TABLE s(v INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO t SELECT (i * 2654435761) % " +
      std::to_string(std::max(rows / 4, 1L)) +
      " FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)"
      " INSERT INTO s SELECT i FROM n; COMMIT;";
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "build");
  sqlite3_close(db);
}

std::string in_list_query() {
  std::string sql = "SELECT count(*) FROM s WHERE v IN (";
  for (int i = 0; i < 100000; ++i) sql += (i ? "," : "") + std::to_string(i * 3 + 1);
  return sql + ")";
}

std::string cte_chain_query() {
  std::string sql = "WITH c0(x) AS (SELECT 1)";
  for (int i = 1; i < 400; ++i) {
    sql += ", c" + std::to_string(i) + "(x) AS (SELECT x + 1 FROM c" + std::to_string(i - 1) + ")";
  }
  return sql + " SELECT x FROM c399";
}

struct Measure {
  long long answer = 0;
  double seconds = 0;
  double peak_mb = 0;
};

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long long stock_run(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("stock open");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  long long answer = -1;
  if (sqlite3_step(st) == SQLITE_ROW) answer = sqlite3_column_int64(st, 0);
  if (sqlite3_step(st) != SQLITE_DONE) die(std::string("stock step: ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return answer;
}

// A connection to `path` through the C API; `db` receives its database.
qorda_connection_t* ours_connect(const std::string& path, const qorda_database_t** db) {
  qorda_connection_t* conn = nullptr;
  qorda_database_config_t cfg{};
  cfg.path = path.c_str();
  const char* err = nullptr;
  if (qorda_database_new(&cfg, db, &err) != QORDA_OK ||
      qorda_database_open(*db, &err) != QORDA_OK ||
      qorda_database_connect(*db, &conn, &err) != QORDA_OK) {
    die(std::string("ours open: ") + (err ? err : ""));
  }
  return conn;
}

// Runs one statement: the first column of its row, -1 when it has none.
long long ours_statement(qorda_connection_t* conn, const std::string& sql) {
  const char* err = nullptr;
  qorda_statement_t* st = nullptr;
  if (qorda_connection_prepare_single(conn, sql.c_str(), &st, &err) != QORDA_OK) {
    die(std::string("ours prepare: ") + (err ? err : ""));
  }
  long long answer = -1;
  std::int32_t rc = qorda_statement_step(st, &err);
  if (rc == QORDA_ROW) {
    answer = qorda_statement_row_value_int(st, 0);
    rc = qorda_statement_step(st, &err);
  }
  if (rc != QORDA_DONE) die(std::string("ours step: ") + (err ? err : ""));
  qorda_statement_deinit(st);
  return answer;
}

long long ours_run(const std::string& path, const std::string& sql) {
  const qorda_database_t* db = nullptr;
  qorda_connection_t* conn = ours_connect(path, &db);
  const long long answer = ours_statement(conn, sql);
  qorda_connection_close(conn, nullptr);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
  return answer;
}

// One run in a child: its own copy of the file, the statement timed, the
// peak above the high-water mark before it.
Measure run_child(bool ours, const std::string& file, const std::string& sql) {
  const std::string copy = (bench_dir() / (ours ? "ours.db" : "stock.db")).string();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    const long before = peak_kb();
    const auto t0 = std::chrono::steady_clock::now();
    const long long answer = ours ? ours_run(copy, sql) : stock_run(copy, sql);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string line = std::to_string(answer) + " " + std::to_string(s) + " " +
                             std::to_string(peak_kb() - before) + "\n";
    if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed: " + out);
  Measure m;
  long kb = 0;
  if (std::sscanf(out.c_str(), "%lld %lf %ld", &m.answer, &m.seconds, &kb) != 3) die(out);
  m.peak_mb = static_cast<double>(kb) / 1024.0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one" && std::string(argv[2]) == "blobs") {
    // 1,000 blobs of 1 MB written into an in-memory database and counted
    // (ours has no recursive CTE: its rows come from generate_series).
    const bool ours = std::string(argv[3]) == "ours";
    const std::string fill =
        "CREATE TABLE b(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 1000) INSERT INTO b SELECT randomblob(1000000) FROM n";
    const long before = peak_kb();
    const auto t0 = std::chrono::steady_clock::now();
    long long answer = -1;
    if (ours) {
      const qorda_database_t* db = nullptr;
      const std::string memory = ":memory:";
      qorda_connection_t* conn = ours_connect(memory, &db);
      for (const std::string& sql :
           {std::string("CREATE TABLE b(x)"),
            std::string("INSERT INTO b SELECT randomblob(1000000) FROM generate_series(1, 1000)"),
            std::string("SELECT sum(length(x)) / 1000000 FROM b")}) {
        answer = ours_statement(conn, sql);
      }
    } else {
      sqlite3* db = nullptr;
      if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("stock open");
      char* err = nullptr;
      if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT sum(length(x)) / 1000000 FROM b", -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) answer = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld %.3f s %.1f MB\n", answer, s,
                static_cast<double>(peak_kb() - before) / 1024.0);
    return 0;
  }
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const std::string which = argv[2];
    const bool ours = std::string(argv[3]) == "ours";
    const long rows = argc > 4 ? std::max(1000L, std::atol(argv[4])) : 4000000L;
    const std::string file = (bench_dir() / "data.db").string();
    build_file(file, rows);
    const std::string sql = which == "in"    ? in_list_query()
                            : which == "cte" ? cte_chain_query()
                                             : "SELECT count(DISTINCT x) FROM t";
    const long before = peak_kb();
    const auto t0 = std::chrono::steady_clock::now();
    const long long answer = ours ? ours_run(file, sql) : stock_run(file, sql);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld %.3f s %.1f MB\n", answer, s,
                static_cast<double>(peak_kb() - before) / 1024.0);
    fs::remove_all(bench_dir());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const long rows = argc > 2 ? std::max(1000L, std::atol(argv[2])) : 4000000L;
  const std::string file = (bench_dir() / "data.db").string();
  build_file(file, rows);
  struct Work {
    std::string name;
    std::string sql;
  };
  const std::vector<Work> works = {
      {"count(DISTINCT x), " + std::to_string(rows) + " rows", "SELECT count(DISTINCT x) FROM t"},
      {"x IN 100,000 literals", in_list_query()},
      {"400-CTE chain", cte_chain_query()},
  };
  std::printf("%-34s %9s %9s %14s %9s %9s %14s\n", "statement", "stock s", "ours s", "time ratio",
              "stock MB", "ours MB", "memory ratio");
  for (const Work& w : works) {
    std::vector<double> ts, to, tr, ms, mo, mr;
    for (int r = 0; r < rounds; ++r) {
      Measure s, o;
      if (r % 2 == 0) {
        s = run_child(false, file, w.sql);
        o = run_child(true, file, w.sql);
      } else {
        o = run_child(true, file, w.sql);
        s = run_child(false, file, w.sql);
      }
      if (s.answer != o.answer) {
        die(w.name + ": answers differ: stock " + std::to_string(s.answer) + " ours " +
            std::to_string(o.answer));
      }
      ts.push_back(s.seconds);
      to.push_back(o.seconds);
      tr.push_back(o.seconds / s.seconds);
      ms.push_back(s.peak_mb);
      mo.push_back(o.peak_mb);
      mr.push_back(o.peak_mb / std::max(s.peak_mb, 0.1));
    }
    const auto [tlo, thi] = std::minmax_element(tr.begin(), tr.end());
    const auto [mlo, mhi] = std::minmax_element(mr.begin(), mr.end());
    std::printf("%-34s %9.3f %9.3f %5.2f %3.2f..%-4.2f %9.1f %9.1f %5.2f %3.2f..%-4.2f\n",
                w.name.c_str(), median(ts), median(to), median(tr), *tlo, *thi, median(ms),
                median(mo), median(mr), *mlo, *mhi);
  }
  fs::remove_all(bench_dir());
  return 0;
}
