// Statement compilation speed: prepare (parse, plan, emit) without a step,
// on the stock SQLite library and on ours over the same schema, in one run.
// Each workload prepares a fixed list of statements per iteration; the
// counter "stmts_per_s" is statements compiled per second, to be read
// beside the stock row of the same workload.
//
// Workloads: the statements a memory store runs (inserts of a wide row,
// lookups with ordering and limits, grouped counts, subqueries, CTEs); deep
// expressions (nested arithmetic, long CASE chains, wide IN lists, many
// AND-ed terms); joins of 2 to 63 tables chained by equalities (the join
// order search), over 63 tables of one shape.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace {

namespace fs = std::filesystem;
using namespace qorda_sdk::rsapi;

std::string bench_path(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("sql_compile_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path p = dir / name;
  fs::remove(p);
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  return p.string();
}

const char* const kSchema[] = {
    "CREATE TABLE grain(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, subject TEXT, body TEXT, "
    "score REAL DEFAULT 0, created INTEGER NOT NULL, updated INTEGER, owner TEXT, tags TEXT, "
    "deleted INTEGER DEFAULT 0)",
    "CREATE INDEX grain_kind ON grain(kind, created)",
    "CREATE INDEX grain_owner ON grain(owner)",
    "CREATE TABLE link(id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, "
    "rel TEXT, weight REAL)",
    "CREATE INDEX link_src ON link(src)",
};

constexpr int kJoinTables = 63;

std::vector<std::string> join_schema() {
  std::vector<std::string> out;
  for (int k = 1; k <= kJoinTables; ++k) {
    const std::string n = std::to_string(k);
    out.push_back("CREATE TABLE t" + n + "(a" + n + " INTEGER PRIMARY KEY, b" + n + " INTEGER, c" +
                  n + " INTEGER, x" + n + " TEXT)");
    if (k % 2 == 0) out.push_back("CREATE INDEX t" + n + "_b ON t" + n + "(b" + n + ")");
  }
  return out;
}

// t1 .. tn in FROM, each joined to the one before by a1 = b2, b2 = c3, ...:
// half of the join columns are indexed, so the order matters.
std::vector<std::string> join_statements(int n) {
  std::string from, where;
  for (int k = 1; k <= n; ++k) {
    const std::string s = std::to_string(k);
    from += (k > 1 ? ", t" : "t") + s;
    if (k > 1) {
      const std::string p = std::to_string(k - 1);
      where += (k > 2 ? " AND " : "") + std::string(k % 3 ? "a" : "c") + p + " = b" + s;
    }
  }
  return {"SELECT x1, x" + std::to_string(n) + " FROM " + from + " WHERE " + where + " AND c1 = 5"};
}

const std::vector<std::string>& store_statements() {
  static const std::vector<std::string> s = {
      "INSERT INTO grain(kind, subject, body, score, created, updated, owner, tags) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "INSERT INTO link(src, dst, rel, weight) VALUES (?1, ?2, ?3, ?4)",
      "SELECT id, kind, subject, body, score FROM grain WHERE id = ?1",
      "SELECT id, subject FROM grain WHERE kind = ?1 AND created >= ?2 ORDER BY created DESC "
      "LIMIT ?3",
      "SELECT id, score FROM grain WHERE owner = ?1 AND deleted = 0 AND score > ?2 ORDER BY score "
      "DESC, id LIMIT 20 OFFSET ?3",
      "SELECT kind, count(*), max(created), avg(score) FROM grain WHERE deleted = 0 GROUP BY kind "
      "HAVING count(*) > 1 ORDER BY 2 DESC",
      "SELECT id FROM grain WHERE id IN (SELECT dst FROM link WHERE src = ?1 AND rel = 'about')",
      "SELECT id, (SELECT count(*) FROM link WHERE link.src = grain.id) FROM grain WHERE kind = ?1",
      "SELECT id FROM grain WHERE EXISTS (SELECT 1 FROM link WHERE link.dst = grain.id) AND "
      "kind IN ('fact', 'event', 'note')",
      "WITH recent AS (SELECT id, kind, created FROM grain WHERE created > ?1) SELECT kind, "
      "count(*) FROM recent GROUP BY kind",
      "SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, 'c')) WHERE column1 > ?1",
      "SELECT coalesce(subject, ''), length(body), lower(owner), CASE WHEN score > 0.5 THEN "
      "'high' ELSE 'low' END FROM grain WHERE id BETWEEN ?1 AND ?2",
  };
  return s;
}

const std::vector<std::string>& deep_statements() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> out;
    std::string nested = "1";
    for (int i = 0; i < 90; ++i) nested = "(" + nested + " + " + std::to_string(i) + ")";
    out.push_back("SELECT " + nested);
    std::string cases = "SELECT CASE";
    for (int i = 0; i < 200; ++i) {
      cases += " WHEN score > " + std::to_string(i) + " THEN " + std::to_string(i);
    }
    out.push_back(cases + " ELSE -1 END FROM grain");
    std::string in = "SELECT id FROM grain WHERE created IN (";
    for (int i = 0; i < 500; ++i) in += (i ? ", " : "") + std::to_string(i * 7);
    out.push_back(in + ")");
    std::string ands = "SELECT id FROM grain WHERE ";
    for (int i = 0; i < 100; ++i) {
      ands += (i ? " AND " : "") + std::string("score <> ") + std::to_string(i);
    }
    out.push_back(ands);
    std::string funcs = "SELECT ";
    for (int i = 0; i < 100; ++i) {
      funcs += (i ? ", " : "") + std::string("upper(substr(subject, ") + std::to_string(i) +
               ", 3)) || abs(score - " + std::to_string(i) + ")";
    }
    out.push_back(funcs + " FROM grain");
    return out;
  }();
  return s;
}

struct Stock {
  sqlite3* db = nullptr;
  explicit Stock(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    for (const char* s : kSchema) sqlite3_exec(db, s, nullptr, nullptr, nullptr);
    for (const auto& s : join_schema()) sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
  }
  ~Stock() { sqlite3_close(db); }
  bool compile(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    const bool ok = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st,
                                       nullptr) == SQLITE_OK;
    sqlite3_finalize(st);
    return ok;
  }
};

struct Ours {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  explicit Ours(const std::string& path) {
    QordaDatabaseConfig c;
    c.path = path;
    db = QordaDatabase::create(std::move(c));
    if (!db->open().ok()) return;
    auto cn = db->connect();
    if (!cn.ok()) return;
    conn = cn.value();
    for (const char* s : kSchema) {
      auto p = conn->prepare_single(s);
      if (p.ok()) (void)p.value()->execute();
    }
    for (const auto& s : join_schema()) {
      auto p = conn->prepare_single(s);
      if (p.ok()) (void)p.value()->execute();
    }
  }
  ~Ours() {
    if (conn) (void)conn->close();
  }
  bool compile(const std::string& sql) { return conn && conn->prepare_single(sql).ok(); }
};

template <class E>
void run(benchmark::State& state, const std::string& key, const std::vector<std::string>& stmts,
         bool is_stock) {
  E e(bench_path(key + (is_stock ? "_stock.db" : "_ours.db")));
  for (const auto& s : stmts) {
    if (!e.compile(s)) {
      state.SkipWithError(("does not compile: " + s.substr(0, 80)).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& s : stmts) benchmark::DoNotOptimize(e.compile(s));
  }
  const double n = static_cast<double>(state.iterations() * stmts.size());
  state.counters["stmts_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
}

void BM_StoreStatements_Stock(benchmark::State& state) {
  run<Stock>(state, "store", store_statements(), true);
}
void BM_StoreStatements_Ours(benchmark::State& state) {
  run<Ours>(state, "store", store_statements(), false);
}
void BM_DeepExpressions_Stock(benchmark::State& state) {
  run<Stock>(state, "deep", deep_statements(), true);
}
void BM_DeepExpressions_Ours(benchmark::State& state) {
  run<Ours>(state, "deep", deep_statements(), false);
}

void BM_JoinWidth_Stock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run<Stock>(state, "join" + std::to_string(n), join_statements(n), true);
}
void BM_JoinWidth_Ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run<Ours>(state, "join" + std::to_string(n), join_statements(n), false);
}

BENCHMARK(BM_StoreStatements_Stock);
BENCHMARK(BM_StoreStatements_Ours);
BENCHMARK(BM_DeepExpressions_Stock);
BENCHMARK(BM_DeepExpressions_Ours);
BENCHMARK(BM_JoinWidth_Stock)->Arg(2)->Arg(4)->Arg(8)->Arg(10)->Arg(12)->Arg(16)->Arg(32)->Arg(63);
BENCHMARK(BM_JoinWidth_Ours)->Arg(2)->Arg(4)->Arg(8)->Arg(10)->Arg(12)->Arg(16)->Arg(32)->Arg(63);

}  // namespace

BENCHMARK_MAIN();
