// The SQL workloads of a new user's first hour, on the stock library's C API
// and on ours (qorda.h) in one process: the same statements over the same
// data, each engine on its own file (4096-byte pages, WAL, synchronous
// NORMAL unless a workload says otherwise, exclusive locking on both sides:
// ours takes no lock per transaction). Every round runs each workload once
// on each side, the side going first alternating; both answers (the rows as
// text, or a digest of them) must agree or the run stops. Printed per
// workload: the median time of each side and the median ratio ours/stock
// with its spread (lowest and highest round). Then the doubling check:
// per-row time of insert, point select and scan from 50k to 800k rows.
//
//   bench_sql_pair [rounds] [rows]       defaults 5 and 100000
//   bench_sql_pair --doubling            only the doubling check
//   bench_sql_pair --doubling-to <rows>  the same, up to <rows> (default 800000)
//   bench_sql_pair --only <name>         one workload (or several: a|b|c)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "engine/sdk/capi/qorda.h"

// Under callgrind (--collect-atstart=no) only the timed parts are counted.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define OMBRY_COUNT_TOGGLE() CALLGRIND_TOGGLE_COLLECT
// Writes the counts gathered since the last dump under `label` and starts
// the next count from zero: doubling_counts.py reads one dump per phase.
#define OMBRY_COUNT_DUMP(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define OMBRY_COUNT_TOGGLE()
#define OMBRY_COUNT_DUMP(label) ((void)(label))
#endif

namespace {

using ombry::bench::median;

namespace fs = std::filesystem;

fs::path bench_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("sql_pair_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

void remove_db(const std::string& p) {
  for (const char* s : {"", "-wal", "-shm", "-journal"}) fs::remove(p + s);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sql_pair: %s\n", what.c_str());
  std::exit(1);
}

// Folds one value into a running digest of an answer.
void fold(std::string& out, std::uint64_t& h, std::string_view v, bool digest) {
  if (!digest) {
    out.append(v);
    out.push_back('|');
    return;
  }
  for (unsigned char ch : v) h = (h ^ ch) * 1099511628211ULL;
  h = (h ^ '|') * 1099511628211ULL;
}

std::string real_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", d);
  return buf;
}

// One engine behind a small statement interface; both sides implement it
// over their C API.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void open(const std::string& path) = 0;
  virtual void close() = 0;
  virtual void* prepare(const char* sql) = 0;
  virtual void bind_int(void* st, int i, std::int64_t v) = 0;
  virtual void bind_double(void* st, int i, double v) = 0;
  virtual void bind_text(void* st, int i, std::string_view v) = 0;
  // true: a row is ready.
  virtual bool step(void* st) = 0;
  virtual void reset(void* st) = 0;
  virtual void finalize(void* st) = 0;
  virtual int columns(void* st) = 0;
  // Appends column i of the current row to an answer.
  virtual void column(void* st, int i, std::string& out, std::uint64_t& h, bool digest) = 0;
  virtual const char* name() const = 0;

  // Runs each statement of `sql` to its end.
  void exec(const std::string& sql) {
    std::size_t pos = 0;
    while (pos < sql.size()) {
      std::size_t end = sql.find(';', pos);
      if (end == std::string::npos) end = sql.size();
      const std::string one = sql.substr(pos, end - pos);
      pos = end + 1;
      if (one.find_first_not_of(" \n\t") == std::string::npos) continue;
      void* st = prepare(one.c_str());
      while (step(st)) {
      }
      finalize(st);
    }
  }
  // Every row of `sql` as text, or a digest of them.
  std::string query(const char* sql, bool digest = false) {
    void* st = prepare(sql);
    std::string out = rows(st, digest);
    finalize(st);
    return out;
  }
  std::string rows(void* st, bool digest) {
    std::string out;
    std::uint64_t h = 14695981039346656037ULL;
    std::size_t n = 0;
    const int cols = columns(st);
    while (step(st)) {
      for (int i = 0; i < cols; ++i) column(st, i, out, h, digest);
      ++n;
    }
    if (digest) out = std::to_string(n) + " rows #" + std::to_string(h);
    return out;
  }
};

class Stock final : public Engine {
 public:
  ~Stock() override { close(); }
  void open(const std::string& path) override {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("stock open " + path);
    exec(
        "PRAGMA locking_mode=EXCLUSIVE;PRAGMA page_size=4096;PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL");
  }
  void close() override {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void* prepare(const char* sql) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      die(std::string("stock prepare: ") + sqlite3_errmsg(db_) + ": " + sql);
    }
    return st;
  }
  void bind_int(void* st, int i, std::int64_t v) override {
    sqlite3_bind_int64(static_cast<sqlite3_stmt*>(st), i, v);
  }
  void bind_double(void* st, int i, double v) override {
    sqlite3_bind_double(static_cast<sqlite3_stmt*>(st), i, v);
  }
  void bind_text(void* st, int i, std::string_view v) override {
    sqlite3_bind_text(static_cast<sqlite3_stmt*>(st), i, v.data(), static_cast<int>(v.size()),
                      SQLITE_STATIC);
  }
  bool step(void* st) override {
    const int rc = sqlite3_step(static_cast<sqlite3_stmt*>(st));
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die(std::string("stock step: ") + sqlite3_errmsg(db_));
    return false;
  }
  void reset(void* st) override { sqlite3_reset(static_cast<sqlite3_stmt*>(st)); }
  void finalize(void* st) override { sqlite3_finalize(static_cast<sqlite3_stmt*>(st)); }
  int columns(void* st) override { return sqlite3_column_count(static_cast<sqlite3_stmt*>(st)); }
  void column(void* st, int i, std::string& out, std::uint64_t& h, bool digest) override {
    auto* s = static_cast<sqlite3_stmt*>(st);
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        fold(out, h, std::to_string(sqlite3_column_int64(s, i)), digest);
        break;
      case SQLITE_FLOAT:
        fold(out, h, real_text(sqlite3_column_double(s, i)), digest);
        break;
      case SQLITE_NULL:
        fold(out, h, "NULL", digest);
        break;
      default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        fold(out, h, std::string_view(p ? p : "", sqlite3_column_bytes(s, i)), digest);
      }
    }
  }
  const char* name() const override { return "stock"; }

 private:
  sqlite3* db_ = nullptr;
};

class Ours final : public Engine {
 public:
  ~Ours() override { close(); }
  void open(const std::string& path) override {
    qorda_database_config_t cfg{};
    cfg.path = path.c_str();
    const char* err = nullptr;
    if (qorda_database_new(&cfg, &db_, &err) != QORDA_OK ||
        qorda_database_open(db_, &err) != QORDA_OK ||
        qorda_database_connect(db_, &conn_, &err) != QORDA_OK) {
      die(std::string("ours open ") + path + ": " + (err ? err : ""));
    }
    exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL");
  }
  void close() override {
    if (conn_) {
      qorda_connection_close(conn_, nullptr);
      qorda_connection_deinit(conn_);
    }
    if (db_) qorda_database_deinit(db_);
    conn_ = nullptr;
    db_ = nullptr;
  }
  void* prepare(const char* sql) override {
    qorda_statement_t* st = nullptr;
    const char* err = nullptr;
    if (qorda_connection_prepare_single(conn_, sql, &st, &err) != QORDA_OK) {
      die(std::string("ours prepare: ") + (err ? err : "") + ": " + sql);
    }
    return st;
  }
  void bind_int(void* st, int i, std::int64_t v) override {
    qorda_statement_bind_positional_int(static_cast<qorda_statement_t*>(st), i, v);
  }
  void bind_double(void* st, int i, double v) override {
    qorda_statement_bind_positional_double(static_cast<qorda_statement_t*>(st), i, v);
  }
  void bind_text(void* st, int i, std::string_view v) override {
    qorda_statement_bind_positional_text(static_cast<qorda_statement_t*>(st), i, v.data(),
                                         v.size());
  }
  bool step(void* st) override {
    const char* err = nullptr;
    const int rc = qorda_statement_step(static_cast<qorda_statement_t*>(st), &err);
    if (rc == QORDA_ROW) return true;
    if (rc != QORDA_DONE) die(std::string("ours step: ") + (err ? err : ""));
    return false;
  }
  void reset(void* st) override {
    qorda_statement_reset(static_cast<qorda_statement_t*>(st), nullptr);
  }
  void finalize(void* st) override { qorda_statement_deinit(static_cast<qorda_statement_t*>(st)); }
  int columns(void* st) override {
    return static_cast<int>(qorda_statement_column_count(static_cast<qorda_statement_t*>(st)));
  }
  void column(void* st, int i, std::string& out, std::uint64_t& h, bool digest) override {
    auto* s = static_cast<qorda_statement_t*>(st);
    const auto k = static_cast<std::size_t>(i);
    switch (qorda_statement_row_value_kind(s, k)) {
      case QORDA_TYPE_INTEGER:
        fold(out, h, std::to_string(qorda_statement_row_value_int(s, k)), digest);
        break;
      case QORDA_TYPE_REAL:
        fold(out, h, real_text(qorda_statement_row_value_double(s, k)), digest);
        break;
      case QORDA_TYPE_NULL:
        fold(out, h, "NULL", digest);
        break;
      default: {
        const auto* p = reinterpret_cast<const char*>(qorda_statement_row_value_bytes_ptr(s, k));
        const auto n = qorda_statement_row_value_bytes_count(s, k);
        fold(out, h, std::string_view(p ? p : "", static_cast<std::size_t>(n)), digest);
      }
    }
  }
  const char* name() const override { return "ours"; }

 private:
  const qorda_database_t* db_ = nullptr;
  qorda_connection_t* conn_ = nullptr;
};

// The row data: i in 1..n gives (i, a, b of 20-60 chars, c).
std::int64_t a_of(std::int64_t i) { return (i * 7919) % 100003; }
double c_of(std::int64_t i) { return static_cast<double>((i * 104729) % 1000003) / 7.0; }
std::string b_of(std::int64_t i) {
  static const char* words[] = {"alpha", "bravo", "abc",   "delta",  "echo", "fox",
                                "golf",  "hotel", "india", "juliet", "kilo", "lima"};
  std::string s;
  std::uint64_t x = static_cast<std::uint64_t>(i) * 2654435761ULL + 12345;
  const std::size_t len = 20 + x % 41;
  while (s.size() < len) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    s += words[(x >> 33) % 12];
    s += static_cast<char>('a' + (x >> 20) % 26);
  }
  s.resize(len);
  return s;
}

void insert_rows(Engine& e, const char* table, std::int64_t from, std::int64_t to) {
  const std::string sql = std::string("INSERT INTO ") + table + " VALUES (?1, ?2, ?3, ?4)";
  void* st = e.prepare(sql.c_str());
  std::string b;
  for (std::int64_t i = from; i <= to; ++i) {
    b = b_of(i);
    e.bind_int(st, 1, i);
    e.bind_int(st, 2, a_of(i));
    e.bind_text(st, 3, b);
    e.bind_double(st, 4, c_of(i));
    e.step(st);
    e.reset(st);
  }
  e.finalize(st);
}

constexpr const char* kTable = "(id INTEGER PRIMARY KEY, a INT, b TEXT, c REAL)";

// The digits 0 to 9, from which `numbers` counts: both engines fill the
// join tables from the same cross joins.
constexpr const char* kDigits =
    "CREATE TABLE IF NOT EXISTS digits(x INTEGER);"
    "INSERT INTO digits SELECT column1 FROM (VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), "
    "(9)) WHERE (SELECT count(*) FROM digits) = 0;";

// The numbers 1 to n (n at most 1,000,000) in increasing order: a FROM
// source with the column n and a WHERE left open for one more term.
std::string numbers(std::int64_t n) {
  return "(SELECT a.x * 100000 + b.x * 10000 + c.x * 1000 + d.x * 100 + e.x * 10 + f.x + 1 AS n "
         "FROM digits a, digits b, digits c, digits d, digits e, digits f WHERE a.x * 100000 < " +
         std::to_string(n) + " ORDER BY 1) WHERE n <= " + std::to_string(n) + " AND";
}

// The shared file of a side: t with n rows and an index on b, u with a
// fifth of t's b values, five small joinable tables.
void fill(Engine& e, std::int64_t n) {
  e.exec(std::string("CREATE TABLE t") + kTable +
         ";CREATE TABLE u(id INTEGER PRIMARY KEY, b TEXT)");
  e.exec("BEGIN");
  insert_rows(e, "t", 1, n);
  e.exec("INSERT INTO u SELECT id, b FROM t WHERE id % 5 = 0");
  for (int j = 1; j <= 5; ++j) {
    const std::string s = std::to_string(j);
    e.exec("CREATE TABLE j" + s + "(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE INDEX j" + s +
           "_k ON j" + s + "(k)");
  }
  e.exec("COMMIT;CREATE INDEX t_b ON t(b)");
}

// A file of 200 tables and 200 indexes.
void fill_wide(Engine& e) {
  e.exec("BEGIN");
  for (int i = 0; i < 200; ++i) {
    const std::string s = std::to_string(i);
    e.exec("CREATE TABLE w" + s + "(id INTEGER PRIMARY KEY, x INT, y TEXT, z REAL);CREATE INDEX w" +
           s + "_x ON w" + s + "(x, y);INSERT INTO w" + s + " VALUES (1, " + s + ", 'y', 0.5)");
  }
  e.exec("COMMIT");
}

using Clock = std::chrono::steady_clock;

struct Side {
  Engine* e;
  std::string path;
  std::string wide_path;
};

// One workload: an optional untimed set-up, the timed part (its answer),
// an optional untimed tidy-up.
struct Workload {
  const char* name;
  std::function<void(Side&)> before;
  std::function<std::string(Side&)> run;
  std::function<void(Side&)> after;
};

std::int64_t g_rows = 100000;

std::vector<Workload> workloads() {
  std::vector<Workload> w;
  w.push_back({"insert 100k rows, one transaction, one statement re-bound",
               [](Side& s) {
                 s.e->exec("DROP TABLE IF EXISTS ins;CREATE TABLE ins" + std::string(kTable));
               },
               [](Side& s) {
                 s.e->exec("BEGIN");
                 insert_rows(*s.e, "ins", 1, g_rows);
                 s.e->exec("COMMIT");
                 return std::string("inserted");
               },
               [](Side& s) {
                 const std::string a =
                     s.e->query("SELECT count(*), sum(a), sum(length(b)) FROM ins");
                 s.e->exec("DROP TABLE ins");
                 if (a.empty()) die("insert lost rows");
               }});
  w.push_back({"CREATE INDEX on b", nullptr,
               [](Side& s) {
                 s.e->exec("CREATE INDEX t_b2 ON t(b)");
                 return s.e->query("SELECT count(*) FROM t INDEXED BY t_b2 WHERE b >= 'h'");
               },
               [](Side& s) { s.e->exec("DROP INDEX t_b2"); }});
  w.push_back(
      {"count, sum, avg WHERE a % 7 = 3 (full scan)", nullptr,
       [](Side& s) { return s.e->query("SELECT count(*), sum(a), avg(c) FROM t WHERE a % 7 = 3"); },
       nullptr});
  w.push_back({"GROUP BY a % 100 ORDER BY count DESC", nullptr,
               [](Side& s) {
                 return s.e->query(
                     "SELECT a % 100 AS k, count(*) AS n FROM t GROUP BY k ORDER BY n DESC, k");
               },
               nullptr});
  w.push_back({"ORDER BY c LIMIT 10", nullptr,
               [](Side& s) { return s.e->query("SELECT id, c FROM t ORDER BY c LIMIT 10"); },
               nullptr});
  w.push_back({"ORDER BY b over all rows", nullptr,
               [](Side& s) { return s.e->query("SELECT b, id FROM t ORDER BY b, id", true); },
               nullptr});
  w.push_back({"join 20k rows to t through an index, count", nullptr,
               [](Side& s) { return s.e->query("SELECT count(*) FROM u JOIN t ON t.b = u.b"); },
               nullptr});
  // Equality joins no index serves: ours reads the inner table into a hash
  // table, the stock library builds an automatic index. The tables are made
  // once, untimed, and kept for the later rounds.
  w.push_back({"equi-join of two 200k-row tables, no index",
               [](Side& s) {
                 s.e->exec(std::string("CREATE TABLE IF NOT EXISTS hp(k INTEGER, v INTEGER);"
                                       "CREATE TABLE IF NOT EXISTS hq(k INTEGER, w INTEGER);") +
                           kDigits + "BEGIN;INSERT INTO hp SELECT n * 7919 % 200000, n FROM " +
                           numbers(200000) +
                           " (SELECT count(*) FROM hp) = 0;"
                           "INSERT INTO hq SELECT n * 7919 % 200000 / 2, n FROM " +
                           numbers(200000) + " (SELECT count(*) FROM hq) = 0;COMMIT");
               },
               [](Side& s) {
                 return s.e->query(
                     "SELECT count(*), sum(v), sum(w) FROM hp JOIN hq ON hq.k = hp.k");
               },
               nullptr});
  // 80k build rows with 1000-byte keys: about 80 MB against the 64 MiB
  // budget, so the build writes partitions out and the probe rows that
  // meet them are answered in the grace passes.
  w.push_back({"equi-join whose build spills (80k rows of 1000-byte keys)",
               [](Side& s) {
                 s.e->exec(std::string("CREATE TABLE IF NOT EXISTS sp(k TEXT, v INTEGER);"
                                       "CREATE TABLE IF NOT EXISTS sq(k TEXT, w INTEGER);") +
                           kDigits +
                           "BEGIN;INSERT INTO sp SELECT printf('%01000d', n * 7919 % 80000), n "
                           "FROM " +
                           numbers(80000) +
                           " (SELECT count(*) FROM sp) = 0;"
                           "INSERT INTO sq SELECT printf('%01000d', n * 7919 % 80000 / 2), n "
                           "FROM " +
                           numbers(80000) + " (SELECT count(*) FROM sq) = 0;COMMIT");
               },
               [](Side& s) {
                 return s.e->query(
                     "SELECT count(*), sum(v), sum(w) FROM sp JOIN sq ON sq.k = sp.k");
               },
               nullptr});
  w.push_back({"LIKE '%abc%' over b", nullptr,
               [](Side& s) { return s.e->query("SELECT count(*) FROM t WHERE b LIKE '%abc%'"); },
               nullptr});
  w.push_back({"UPDATE t SET a = a + 1 WHERE id % 10 = 0", nullptr,
               [](Side& s) {
                 s.e->exec("UPDATE t SET a = a + 1 WHERE id % 10 = 0");
                 return std::string("updated");
               },
               [](Side& s) { s.e->exec("UPDATE t SET a = a - 1 WHERE id % 10 = 0"); }});
  w.push_back({"DELETE WHERE id % 13 = 0",
               [](Side& s) {
                 s.e->exec("DROP TABLE IF EXISTS d;CREATE TABLE d" + std::string(kTable) +
                           ";INSERT INTO d SELECT * FROM t");
               },
               [](Side& s) {
                 s.e->exec("DELETE FROM d WHERE id % 13 = 0");
                 return s.e->query("SELECT count(*) FROM d");
               },
               [](Side& s) { s.e->exec("DROP TABLE d"); }});
  w.push_back({"1000 one-row transactions at FULL",
               [](Side& s) {
                 s.e->exec("PRAGMA synchronous=FULL;DROP TABLE IF EXISTS f;CREATE TABLE f" +
                           std::string(kTable));
               },
               [](Side& s) {
                 void* st = s.e->prepare("INSERT INTO f VALUES (?1, ?2, 'one row', 0.5)");
                 for (int i = 1; i <= 1000; ++i) {
                   s.e->bind_int(st, 1, i);
                   s.e->bind_int(st, 2, i * 3);
                   s.e->step(st);
                   s.e->reset(st);
                 }
                 s.e->finalize(st);
                 return s.e->query("SELECT count(*), sum(a) FROM f");
               },
               [](Side& s) { s.e->exec("DROP TABLE f;PRAGMA synchronous=NORMAL"); }});
  w.push_back({"open 200 tables + 200 indexes, one SELECT, close", nullptr,
               [](Side& s) {
                 std::string out;
                 for (int k = 0; k < 20; ++k) {
                   s.e->close();
                   s.e->open(s.wide_path);
                   out = s.e->query("SELECT x FROM w150 WHERE x = 150");
                 }
                 s.e->close();
                 s.e->open(s.path);
                 return out;
               },
               nullptr});
  w.push_back({"prepare + finalize of a 5-table join (x1000)", nullptr,
               [](Side& s) {
                 for (int k = 0; k < 1000; ++k) {
                   void* st = s.e->prepare(
                       "SELECT j1.v, j5.v FROM j1, j2, j3, j4, j5 WHERE j1.k = j2.id AND "
                       "j2.k = j3.id AND j3.k = j4.id AND j4.k = j5.id AND j1.id = ?1");
                   s.e->finalize(st);
                 }
                 return std::string("prepared");
               },
               nullptr});
  w.push_back({"point select by rowid (x20000)", nullptr,
               [](Side& s) {
                 void* st = s.e->prepare("SELECT a, b FROM t WHERE id = ?1");
                 std::string out;
                 std::uint64_t h = 0;
                 for (std::int64_t k = 0; k < 20000; ++k) {
                   s.e->bind_int(st, 1, (k * 7) % g_rows + 1);
                   if (s.e->step(st)) s.e->column(st, 0, out, h, true);
                   s.e->reset(st);
                 }
                 s.e->finalize(st);
                 return std::to_string(h);
               },
               nullptr});
  w.push_back({"select by indexed b (x20000)", nullptr,
               [](Side& s) {
                 void* st = s.e->prepare("SELECT id FROM t WHERE b = ?1");
                 std::string out;
                 std::uint64_t h = 0;
                 std::string b;
                 for (std::int64_t k = 0; k < 20000; ++k) {
                   b = b_of((k * 7) % g_rows + 1);
                   s.e->bind_text(st, 1, b);
                   while (s.e->step(st)) s.e->column(st, 0, out, h, true);
                   s.e->reset(st);
                 }
                 s.e->finalize(st);
                 return std::to_string(h);
               },
               nullptr});
  return w;
}

double timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string fmt_time(double s) {
  char buf[32];
  if (s >= 1)
    std::snprintf(buf, sizeof buf, "%.2f s", s);
  else if (s >= 1e-3)
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f us", s * 1e6);
  return buf;
}

// Whether workload `name` is one of `only`, parts separated by '|', each
// a piece of a workload's name.
bool chosen(const char* name, const char* only) {
  if (!only) return true;
  const std::string_view all(only);
  for (std::size_t at = 0; at <= all.size();) {
    const std::size_t bar = std::min(all.find('|', at), all.size());
    const std::string part(all.substr(at, bar - at));
    if (!part.empty() && std::strstr(name, part.c_str()) != nullptr) return true;
    at = bar + 1;
  }
  return false;
}

void run_pairs(int rounds, const char* only) {
  Stock stock;
  Ours ours;
  Side sides[2] = {
      {&stock, (bench_dir() / "stock.db").string(), (bench_dir() / "stock_w.db").string()},
      {&ours, (bench_dir() / "ours.db").string(), (bench_dir() / "ours_w.db").string()}};
  for (Side& s : sides) {
    remove_db(s.path);
    remove_db(s.wide_path);
    s.e->open(s.wide_path);
    fill_wide(*s.e);
    s.e->close();
    s.e->open(s.path);
    fill(*s.e, g_rows);
  }
  std::printf("%d rounds, %lld rows, load %.1f\n", rounds, static_cast<long long>(g_rows), [] {
    double l[3];
    return getloadavg(l, 3) > 0 ? l[0] : 0.0;
  }());
  std::printf("| workload | stock | ours | ratio (lo - hi) |\n|---|---|---|---|\n");
  std::fflush(stdout);
  int turn = 0;
  for (const Workload& w : workloads()) {
    if (!chosen(w.name, only)) continue;
    std::vector<double> ts[2];
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      std::string answers[2];
      double t[2];
      for (int k = 0; k < 2; ++k) {
        const int i = (k + turn) % 2;
        Side& s = sides[i];
        if (w.before) w.before(s);
        t[i] = timed([&] {
          OMBRY_COUNT_TOGGLE();
          answers[i] = w.run(s);
          OMBRY_COUNT_TOGGLE();
        });
        if (w.after) w.after(s);
      }
      ++turn;
      if (answers[0] != answers[1]) {
        die(std::string(w.name) + ": answers differ:\n stock " + answers[0].substr(0, 300) +
            "\n ours  " + answers[1].substr(0, 300));
      }
      ts[0].push_back(t[0]);
      ts[1].push_back(t[1]);
      ratios.push_back(t[1] / t[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("| %s | %s | %s | %.2f (%.2f - %.2f) |\n", w.name, fmt_time(median(ts[0])).c_str(),
                fmt_time(median(ts[1])).c_str(), median(ratios), ratios.front(), ratios.back());
    std::fflush(stdout);
  }
  for (Side& s : sides) s.e->close();
}

// The wall time of `f`; under callgrind its instructions too, dumped under
// `label`.
double counted(const std::string& label, const std::function<void()>& f) {
  const double t = timed([&] {
    OMBRY_COUNT_TOGGLE();
    f();
    OMBRY_COUNT_TOGGLE();
  });
  OMBRY_COUNT_DUMP(label.c_str());
  return t;
}

// Per-row time of insert, point select and scan at 50k .. 800k rows: flat
// or growing with the log of the rows is right; linear growth is a fault.
std::int64_t g_doubling_to = 800000;

void run_doubling() {
  Stock stock;
  Ours ours;
  Engine* engines[2] = {&stock, &ours};
  std::printf("\nper-row time (ns) as the rows double\n");
  std::printf(
      "| rows | insert stock | insert ours | point stock | point ours | scan stock | scan ours |\n"
      "|---|---|---|---|---|---|---|\n");
  for (std::int64_t n = 50000; n <= g_doubling_to; n *= 2) {
    double ins[2], pt[2], sc[2];
    std::string scans[2];
    for (int i = 0; i < 2; ++i) {
      Engine& e = *engines[i];
      const std::string p = (bench_dir() / (std::string(e.name()) + "_dbl.db")).string();
      remove_db(p);
      e.open(p);
      e.exec(std::string("CREATE TABLE t") + kTable);
      const std::string tag = std::string(" ") + e.name() + " " + std::to_string(n);
      ins[i] = counted("insert" + tag,
                       [&] {
                         e.exec("BEGIN");
                         insert_rows(e, "t", 1, n);
                         e.exec("COMMIT");
                       }) /
               static_cast<double>(n);
      constexpr int kLookups = 50000;
      pt[i] = counted("point" + tag,
                      [&] {
                        void* st = e.prepare("SELECT a FROM t WHERE id = ?1");
                        for (std::int64_t k = 0; k < kLookups; ++k) {
                          e.bind_int(st, 1, (k * 7919) % n + 1);
                          e.step(st);
                          e.reset(st);
                        }
                        e.finalize(st);
                      }) /
              kLookups;
      sc[i] =
          counted("scan" + tag,
                  [&] { scans[i] = e.query("SELECT count(*), sum(a) FROM t WHERE a % 7 = 3"); }) /
          static_cast<double>(n);
      e.close();
      remove_db(p);
    }
    if (scans[0] != scans[1]) die("doubling scan answers differ");
    std::printf("| %lld | %.0f | %.0f | %.0f | %.0f | %.1f | %.1f |\n", static_cast<long long>(n),
                ins[0] * 1e9, ins[1] * 1e9, pt[0] * 1e9, pt[1] * 1e9, sc[0] * 1e9, sc[1] * 1e9);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool doubling_only = false;
  const char* only = nullptr;
  const char* explain = nullptr;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--doubling") == 0) {
      doubling_only = true;
    } else if (std::strcmp(argv[i], "--doubling-to") == 0 && i + 1 < argc) {
      doubling_only = true;
      g_doubling_to = std::max(50000, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--explain") == 0 && i + 1 < argc) {
      explain = argv[++i];
    } else {
      pos.emplace_back(argv[i]);
    }
  }
  if (!pos.empty()) rounds = std::max(1, std::atoi(pos[0].c_str()));
  if (pos.size() > 1) g_rows = std::max(1000, std::atoi(pos[1].c_str()));
  if (explain) {
    // Our program for one statement over a small copy of the data.
    Ours ours;
    ours.open((bench_dir() / "explain.db").string());
    fill(ours, 1000);
    void* st = ours.prepare((std::string("EXPLAIN ") + explain).c_str());
    std::uint64_t h = 0;
    while (ours.step(st)) {
      std::string row;
      for (int i = 0; i < ours.columns(st); ++i) ours.column(st, i, row, h, false);
      std::printf("%s\n", row.c_str());
    }
    ours.finalize(st);
    ours.close();
    fs::remove_all(bench_dir());
    return 0;
  }
  if (!doubling_only) run_pairs(rounds, only);
  if (!only) run_doubling();
  fs::remove_all(bench_dir());
  return 0;
}
