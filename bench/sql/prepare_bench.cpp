// Statements that are prepared once and run once, on the stock library's C
// API and on ours (qorda.h) in one process: the cost a shell, a test corpus
// or a host that builds its SQL text pays per statement.
//
// Two parts. First, one-shot shapes over the same schema on both sides
// (4096-byte pages, WAL, synchronous NORMAL, exclusive locking): each
// iteration prepares a statement whose text differs from the last one's,
// steps it to its end and finalizes it. Second, the SQL case files
// (engine/sdk/tests/cases) as a corpus: every case's script runs on a fresh
// in-memory database, each statement prepared from the script's tail, run
// and finalized. A case is kept only if it runs on the stock library to its
// end and both sides give the same rows; the count kept is printed.
//
// Every round runs each workload once per side, the side going first
// alternating; the two answers (a digest of the rows) must agree or the run
// stops. Printed: median times and the median ratio ours/stock with its
// lowest and highest round.
//
//   bench_sql_prepare [rounds]            default 5
//   bench_sql_prepare --only <name>       workloads whose name holds <name>
//   bench_sql_prepare --side ours|stock   one side only (for callgrind; no
//                                         ratio), with --only
//   bench_sql_prepare --cases <dir>       the case files' folder (default:
//                                         the source tree's)
//
// Under callgrind (--collect-atstart=no) only the timed loops are counted;
// dividing by the iteration count printed gives instructions per statement.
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
#include <string_view>
#include <vector>

#include "bench/support/median.h"
#include "common/testing/case_file.h"
#include "engine/sdk/capi/qorda.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define OMBRY_COUNT_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define OMBRY_COUNT_TOGGLE()
#endif

namespace {

using ombry::bench::median;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sql_prepare: %s\n", what.c_str());
  std::exit(1);
}

fs::path bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("sql_prepare_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

struct Digest {
  std::uint64_t h = 14695981039346656037ULL;
  std::uint64_t rows = 0;
  void fold(std::string_view v) {
    for (unsigned char ch : v) h = (h ^ ch) * 1099511628211ULL;
    h = (h ^ '|') * 1099511628211ULL;
  }
  std::string text() const { return std::to_string(rows) + " rows #" + std::to_string(h); }
};

std::string real_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// One engine: statements run from a script's tail to its end.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void open(const std::string& path) = 0;
  virtual void close() = 0;
  // Prepares the first statement at `sql`, steps it to its end folding its
  // rows into `d`, finalizes it and returns the bytes it used (0 at the
  // end of the script). A failure folds "error" and sets `failed`.
  virtual std::size_t run_first(const char* sql, Digest& d, bool& failed) = 0;
  virtual const char* name() const = 0;

  // Every statement of a script; stops at the first failure. Returns false
  // if a statement failed.
  bool run_script(const std::string& sql, Digest& d) {
    const char* at = sql.c_str();
    for (;;) {
      bool failed = false;
      const std::size_t used = run_first(at, d, failed);
      if (failed) return false;
      if (used == 0) return true;
      at += used;
    }
  }
  void exec(const std::string& sql) {
    Digest d;
    if (!run_script(sql, d)) die(std::string(name()) + " failed: " + sql);
  }
};

class Stock final : public Engine {
 public:
  ~Stock() override { close(); }
  void open(const std::string& path) override {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("stock open " + path);
    if (path != ":memory:") {
      exec(
          "PRAGMA locking_mode=EXCLUSIVE;PRAGMA page_size=4096;PRAGMA journal_mode=WAL;"
          "PRAGMA synchronous=NORMAL");
    }
  }
  void close() override {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  std::size_t run_first(const char* sql, Digest& d, bool& failed) override {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, &tail) != SQLITE_OK) {
      d.fold("error");
      failed = true;
      return 0;
    }
    if (!st) return 0;
    const int cols = sqlite3_column_count(st);
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++d.rows;
      for (int i = 0; i < cols; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            d.fold(std::to_string(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            d.fold(real_text(sqlite3_column_double(st, i)));
            break;
          case SQLITE_NULL:
            d.fold("NULL");
            break;
          default: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            d.fold(std::string_view(p ? p : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
          }
        }
      }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      d.fold("error");
      failed = true;
      return 0;
    }
    return static_cast<std::size_t>(tail - sql);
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
    if (path != ":memory:") exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL");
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
  std::size_t run_first(const char* sql, Digest& d, bool& failed) override {
    qorda_statement_t* st = nullptr;
    std::size_t tail = 0;
    if (qorda_connection_prepare_first(conn_, sql, &st, &tail, nullptr) != QORDA_OK) {
      d.fold("error");
      failed = true;
      return 0;
    }
    if (!st) return 0;
    const auto cols = static_cast<std::size_t>(qorda_statement_column_count(st));
    std::int32_t rc = 0;
    while ((rc = qorda_statement_step(st, nullptr)) == QORDA_ROW) {
      ++d.rows;
      for (std::size_t i = 0; i < cols; ++i) {
        switch (qorda_statement_row_value_kind(st, i)) {
          case QORDA_TYPE_INTEGER:
            d.fold(std::to_string(qorda_statement_row_value_int(st, i)));
            break;
          case QORDA_TYPE_REAL:
            d.fold(real_text(qorda_statement_row_value_double(st, i)));
            break;
          case QORDA_TYPE_NULL:
            d.fold("NULL");
            break;
          default: {
            const auto* p =
                reinterpret_cast<const char*>(qorda_statement_row_value_bytes_ptr(st, i));
            const auto n = qorda_statement_row_value_bytes_count(st, i);
            d.fold(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
          }
        }
      }
    }
    qorda_statement_deinit(st);
    if (rc != QORDA_DONE) {
      d.fold("error");
      failed = true;
      return 0;
    }
    return tail;
  }
  const char* name() const override { return "ours"; }

 private:
  const qorda_database_t* db_ = nullptr;
  qorda_connection_t* conn_ = nullptr;
};

constexpr int kIterations = 2000;

// The schema the one-shot shapes run over: a small table with an index and
// five joinable tables.
void fill(Engine& e) {
  e.exec(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c REAL);"
      "CREATE INDEX t_b ON t(b);CREATE INDEX t_a ON t(a);BEGIN");
  std::string ins;
  for (int i = 1; i <= 200; ++i) {
    ins += "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 37 % 101) +
           ", 'name " + std::to_string(i * 13 % 211) + "', " + std::to_string(i) + ".25);";
  }
  e.exec(ins);
  for (int j = 1; j <= 5; ++j) {
    const std::string s = std::to_string(j);
    e.exec("CREATE TABLE j" + s + "(id INTEGER PRIMARY KEY, k INT, v TEXT);CREATE INDEX j" + s +
           "_k ON j" + s + "(k)");
  }
  e.exec("COMMIT");
}

// One workload: `run` does `iterations` statements on one side and returns
// its answer's digest; `before`/`after` (untimed) set up and clean up.
struct Shape {
  const char* name;
  std::function<std::string(Engine&)> run;
};

std::string one_shot(Engine& e, const std::function<std::string(int)>& text, bool in_txn) {
  Digest d;
  if (in_txn) e.exec("BEGIN");
  OMBRY_COUNT_TOGGLE();
  for (int k = 0; k < kIterations; ++k) {
    bool failed = false;
    const std::string sql = text(k);
    e.run_first(sql.c_str(), d, failed);
    if (failed) die(std::string(e.name()) + " failed: " + sql);
  }
  OMBRY_COUNT_TOGGLE();
  if (in_txn) e.exec("ROLLBACK");
  return d.text();
}

std::vector<Shape> shapes() {
  std::vector<Shape> w;
  w.push_back({"prepare + finalize of a 5-table join", [](Engine& e) {
                 Digest d;
                 OMBRY_COUNT_TOGGLE();
                 for (int k = 0; k < kIterations; ++k) {
                   bool failed = false;
                   // A parameter leaves the program unrun: stepping binds
                   // nothing, so the statement finds no row for NULL.
                   e.run_first(
                       "SELECT j1.v, j5.v FROM j1, j2, j3, j4, j5 WHERE j1.k = j2.id AND "
                       "j2.k = j3.id AND j3.k = j4.id AND j4.k = j5.id AND j1.id = ?1",
                       d, failed);
                   if (failed) die("5-table join failed");
                 }
                 OMBRY_COUNT_TOGGLE();
                 return d.text();
               }});
  w.push_back({"SELECT <n>", [](Engine& e) {
                 return one_shot(
                     e, [](int k) { return "SELECT " + std::to_string(k); }, false);
               }});
  w.push_back({"INSERT VALUES of one row", [](Engine& e) {
                 e.exec("CREATE TABLE ins(a INTEGER PRIMARY KEY, b TEXT, c REAL)");
                 std::string out = one_shot(
                     e,
                     [](int k) {
                       return "INSERT INTO ins VALUES (" + std::to_string(k) + ", 'v" +
                              std::to_string(k * 7) + "', " + std::to_string(k) + ".5)";
                     },
                     true);
                 e.exec("DROP TABLE ins");
                 return out;
               }});
  w.push_back({"CREATE TABLE", [](Engine& e) {
                 std::string out = one_shot(
                     e,
                     [](int k) {
                       return "CREATE TABLE c" + std::to_string(k) +
                              "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, v REAL DEFAULT 0)";
                     },
                     true);
                 return out;
               }});
  w.push_back({"small SELECT with a WHERE", [](Engine& e) {
                 return one_shot(
                     e,
                     [](int k) {
                       return "SELECT id, b FROM t WHERE a > " + std::to_string(k % 90) +
                              " AND c < " + std::to_string(k % 200 + 10) + " ORDER BY id LIMIT 3";
                     },
                     false);
               }});
  w.push_back({"SELECT by the index on b", [](Engine& e) {
                 return one_shot(
                     e,
                     [](int k) {
                       return "SELECT id, a FROM t WHERE b = 'name " + std::to_string(k % 211) +
                              "'";
                     },
                     false);
               }});
  return w;
}

// The case files as a corpus: each case's script on a fresh in-memory
// database.
struct Corpus {
  std::vector<std::string> scripts;
  std::size_t statements = 0;
  std::size_t skipped = 0;
};

Corpus load_corpus(const fs::path& dir) {
  std::vector<ombry::testing::CaseFile> files;
  const auto cases = ombry::testing::load_cases(dir, files, [](const std::string&) {});
  Corpus c;
  Stock stock;
  Ours ours;
  for (const auto& k : cases) {
    if (k.title.ends_with("[ours]")) {
      ++c.skipped;
      continue;
    }
    Digest ds;
    Digest dq;
    stock.open(":memory:");
    const bool stock_ok = stock.run_script(k.input, ds);
    stock.close();
    if (!stock_ok) {
      ++c.skipped;
      continue;
    }
    ours.open(":memory:");
    const bool ours_ok = ours.run_script(k.input, dq);
    ours.close();
    if (!ours_ok || ds.text() != dq.text()) {
      ++c.skipped;
      continue;
    }
    c.scripts.push_back(k.input);
  }
  return c;
}

std::string run_corpus(Engine& e, const Corpus& c, std::size_t* statements) {
  Digest d;
  std::size_t n = 0;
  OMBRY_COUNT_TOGGLE();
  for (const auto& s : c.scripts) {
    e.open(":memory:");
    const char* at = s.c_str();
    for (;;) {
      bool failed = false;
      const std::size_t used = e.run_first(at, d, failed);
      if (failed || used == 0) break;
      ++n;
      at += used;
    }
    e.close();
  }
  OMBRY_COUNT_TOGGLE();
  if (statements) *statements = n;
  return d.text();
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* name, int per_round, const std::vector<double>& s,
            const std::vector<double>& q) {
  if (s.empty() || q.empty()) {
    const auto& v = s.empty() ? q : s;
    std::printf("%-40s %10.2f us/stmt (%s only)\n", name, median(v) * 1e6 / per_round,
                s.empty() ? "ours" : "stock");
    return;
  }
  std::vector<double> r;
  for (std::size_t i = 0; i < s.size(); ++i) r.push_back(q[i] / s[i]);
  std::printf("%-40s %8.2f us %8.2f us   %.2f (%.2f - %.2f)\n", name, median(s) * 1e6 / per_round,
              median(q) * 1e6 / per_round, median(r), *std::min_element(r.begin(), r.end()),
              *std::max_element(r.begin(), r.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  const char* only = nullptr;
  std::string side;
  fs::path cases = fs::path(OMBRY_SOURCE_DIR) / "engine" / "sdk" / "tests" / "cases";
  if (const char* env = std::getenv("OMBRY_SOURCE_DIR")) {
    cases = fs::path(env) / "engine" / "sdk" / "tests" / "cases";
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) {
      side = argv[++i];
    } else if (std::strcmp(argv[i], "--cases") == 0 && i + 1 < argc) {
      cases = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const bool run_stock = side.empty() || side == "stock";
  const bool run_ours = side.empty() || side == "ours";
  auto wanted = [&](const char* name) { return !only || std::strstr(name, only) != nullptr; };

  std::printf("%-40s %11s %11s   %s\n", "workload (per statement)", "stock", "ours",
              "ratio (lo - hi)");
  for (const Shape& sh : shapes()) {
    if (!wanted(sh.name)) continue;
    Stock stock;
    Ours ours;
    const std::string sp = (bench_dir() / "stock.db").string();
    const std::string op = (bench_dir() / "ours.db").string();
    if (run_stock) {
      stock.open(sp);
      fill(stock);
    }
    if (run_ours) {
      ours.open(op);
      fill(ours);
    }
    std::vector<double> ts;
    std::vector<double> tq;
    for (int r = 0; r < rounds; ++r) {
      std::string as;
      std::string aq;
      auto do_stock = [&] {
        if (run_stock) ts.push_back(seconds_of([&] { as = sh.run(stock); }));
      };
      auto do_ours = [&] {
        if (run_ours) tq.push_back(seconds_of([&] { aq = sh.run(ours); }));
      };
      if (r % 2 == 0) {
        do_stock();
        do_ours();
      } else {
        do_ours();
        do_stock();
      }
      if (run_stock && run_ours && as != aq) {
        die(std::string(sh.name) + ": answers differ: stock " + as + ", ours " + aq);
      }
    }
    report(sh.name, kIterations, ts, tq);
    stock.close();
    ours.close();
    fs::remove_all(bench_dir());
  }

  if (wanted("case-file corpus")) {
    const Corpus c = load_corpus(cases);
    std::size_t statements = 0;
    std::vector<double> ts;
    std::vector<double> tq;
    for (int r = 0; r < rounds; ++r) {
      Stock stock;
      Ours ours;
      std::string as;
      std::string aq;
      auto do_stock = [&] {
        if (run_stock) ts.push_back(seconds_of([&] { as = run_corpus(stock, c, &statements); }));
      };
      auto do_ours = [&] {
        if (run_ours) tq.push_back(seconds_of([&] { aq = run_corpus(ours, c, &statements); }));
      };
      if (r % 2 == 0) {
        do_stock();
        do_ours();
      } else {
        do_ours();
        do_stock();
      }
      if (run_stock && run_ours && as != aq) {
        die("case-file corpus: answers differ: stock " + as + ", ours " + aq);
      }
    }
    std::printf("case-file corpus: %zu cases kept (%zu left out), %zu statements a round\n",
                c.scripts.size(), c.skipped, statements);
    report("case-file corpus (per statement)",
           static_cast<int>(std::max<std::size_t>(1, statements)), ts, tq);
  }
  std::printf("iterations per one-shot workload: %d\n", kIterations);
  return 0;
}
