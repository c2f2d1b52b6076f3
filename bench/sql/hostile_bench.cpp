// Statements that ask for far more memory than their work needs, timed and
// measured beside the stock library: count(DISTINCT x) over a large table,
// x IN a list of 100,000 literals, and a chain of 400 common table
// expressions each reading the one before. Each run is a child process of
// its own that opens its copy of one file written by the stock library
// (4096-byte pages, rollback journal), runs the one statement and reports
// its answer, the statement's time and its peak resident memory above
// what the open left (the kernel's high-water mark, set back to the
// resident size after the open and read after the statement). Each round
// runs every statement once on each side, the side going first
// alternating; the answers must agree. Printed per statement: the median
// time and peak of each side, and the ratios ours/stock with their spread.
//
//   bench_sql_hostile [rounds] [rows]     defaults 3 and 4000000
//   bench_sql_hostile --one distinct|in|cte ours|stock [rows]
//     one statement on one side in this process, for a profiler
//   bench_sql_hostile --one blobs ours|stock [count]
//     `count` (default 1,000) blobs of 1 MB into an in-memory database,
//     the same way
#include <sqlite3.h>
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

std::string in_list_query(int n = 100000) {
  std::string sql = "SELECT count(*) FROM s WHERE v IN (";
  for (int i = 0; i < n; ++i) sql += (i ? "," : "") + std::to_string(i * 3 + 1);
  return sql + ")";
}

std::string cte_chain_query(int n = 400) {
  std::string sql = "WITH c0(x) AS (SELECT 1)";
  for (int i = 1; i < n; ++i) {
    sql += ", c" + std::to_string(i) + "(x) AS (SELECT x + 1 FROM c" + std::to_string(i - 1) + ")";
  }
  return sql + " SELECT x FROM c" + std::to_string(n - 1);
}

const char* const kDistinctQuery = "SELECT count(DISTINCT x) FROM t";

// The same statement at a small size, run first on each side: the code it
// runs is paged in (and the schema read) before the window opens, so the
// peak counts the statement's own memory, not the program text it first
// touches.
std::string warm_up_for(const std::string& sql) {
  if (sql == kDistinctQuery) return "SELECT count(DISTINCT x) FROM t WHERE rowid <= 100";
  if (sql.rfind("WITH", 0) == 0) return cte_chain_query(3);
  return in_list_query(100);
}

struct Measure {
  long long answer = 0;
  double seconds = 0;
  double peak_mb = 0;
};

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
long status_kb(const std::string& field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) die("cannot read /proc/self/status");
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string(line).rfind(field, 0) == 0) kb = std::atol(line + field.size());
  }
  std::fclose(f);
  if (kb < 0) die("no " + field + " in /proc/self/status");
  return kb;
}

// Starts a window of the resident high-water mark: the mark is set back to
// what is resident now (the kernel's reset through clear_refs), which is
// returned; whatever an open left behind is outside the window.
long start_peak_window() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f || std::fputs("5", f) < 0 || std::fclose(f) != 0) die("cannot reset the high-water mark");
  return status_kb("VmRSS:");
}

// The statement alone, timed, and its peak above what was resident before
// it: the database is open already, its file's schema not yet read by the
// stock library (which reads it at the first prepare, so that is counted on
// its side).
template <class Run>
Measure measure_statement(Run run) {
  const long base = start_peak_window();
  const auto t0 = std::chrono::steady_clock::now();
  Measure m;
  m.answer = run();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_mb = static_cast<double>(status_kb("VmHWM:") - base) / 1024.0;
  return m;
}

Measure stock_run(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("stock open");
  auto run = [&](const std::string& text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
    long long answer = -1;
    if (sqlite3_step(st) == SQLITE_ROW) answer = sqlite3_column_int64(st, 0);
    if (sqlite3_step(st) != SQLITE_DONE) die(std::string("stock step: ") + sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return answer;
  };
  run(warm_up_for(sql));
  const Measure m = measure_statement([&] { return run(sql); });
  sqlite3_close(db);
  return m;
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

Measure ours_run(const std::string& path, const std::string& sql) {
  const qorda_database_t* db = nullptr;
  qorda_connection_t* conn = ours_connect(path, &db);
  ours_statement(conn, warm_up_for(sql));
  const Measure m = measure_statement([&] { return ours_statement(conn, sql); });
  qorda_connection_close(conn, nullptr);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
  return m;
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
    const Measure m = ours ? ours_run(copy, sql) : stock_run(copy, sql);
    const std::string line = std::to_string(m.answer) + " " + std::to_string(m.seconds) + " " +
                             std::to_string(m.peak_mb) + "\n";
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
  if (std::sscanf(out.c_str(), "%lld %lf %lf", &m.answer, &m.seconds, &m.peak_mb) != 3) die(out);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one" && std::string(argv[2]) == "blobs") {
    // 1,000 blobs of 1 MB written into an in-memory database and counted
    // (ours has no recursive CTE: its rows come from generate_series).
    const bool ours = std::string(argv[3]) == "ours";
    const std::string count = std::to_string(argc > 4 ? std::max(1L, std::atol(argv[4])) : 1000L);
    const std::string fill =
        "CREATE TABLE b(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        count + ") INSERT INTO b SELECT randomblob(1000000) FROM n";
    Measure m;
    if (ours) {
      const qorda_database_t* db = nullptr;
      const std::string memory = ":memory:";
      qorda_connection_t* conn = ours_connect(memory, &db);
      m = measure_statement([&] {
        long long answer = -1;
        for (const std::string& sql :
             {std::string("CREATE TABLE b(x)"),
              "INSERT INTO b SELECT randomblob(1000000) FROM generate_series(1, " + count + ")",
              std::string("SELECT sum(length(x)) / 1000000 FROM b")}) {
          answer = ours_statement(conn, sql);
        }
        return answer;
      });
    } else {
      sqlite3* db = nullptr;
      if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("stock open");
      m = measure_statement([&] {
        char* err = nullptr;
        if (sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT sum(length(x)) / 1000000 FROM b", -1, &st, nullptr);
        long long answer = -1;
        if (sqlite3_step(st) == SQLITE_ROW) answer = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return answer;
      });
    }
    std::printf("%lld %.3f s %.1f MB\n", m.answer, m.seconds, m.peak_mb);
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
                                             : std::string(kDistinctQuery);
    const Measure m = ours ? ours_run(file, sql) : stock_run(file, sql);
    std::printf("%lld %.3f s %.1f MB\n", m.answer, m.seconds, m.peak_mb);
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
      {"count(DISTINCT x), " + std::to_string(rows) + " rows", kDistinctQuery},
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
