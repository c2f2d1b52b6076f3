// Views compiled into circuits with stateful operators follow their SELECT
// under random transactions of inserts, updates and deletes on two tables,
// as the stock SQLite library (a black box) runs them. Before a
// transaction ends, the circuit's view of its uncommitted changes merged
// with the stored view must equal the SELECT inside the transaction; some
// transactions then roll back (nothing reaches the view), the others
// commit (the operators write their state) and the stored view must equal
// the SELECT afterwards. The state table lives on a pager that answers
// pending I/O at random. OMBRY_MV_RANDOM_TXNS sets the number of
// transactions.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/tests/state_store.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/parser.h"

namespace circuit_random {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
namespace lg = translate::logical;
using types::Value;

struct Stock {
  sqlite3* db = nullptr;
  Stock() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Stock() { sqlite3_close(db); }
  Stock(const Stock&) = delete;
  Stock& operator=(const Stock&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }
  // Every row, each value of the kind SQLite gives.
  std::vector<std::vector<Value>> rows(const std::string& sql) {
    std::vector<std::vector<Value>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Value> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row.push_back(Value::integer(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_FLOAT:
            row.push_back(Value::from_f64(sqlite3_column_double(st, i)));
            break;
          case SQLITE_TEXT:
            row.push_back(Value::text(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
            break;
          default:
            row.push_back(Value::null());
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
};

using Table = std::map<std::int64_t, std::vector<Value>>;

Table snapshot(Stock& stock, const std::string& table) {
  Table out;
  for (auto& r : stock.rows("SELECT rowid, a, b FROM " + table)) {
    out[*r[0].as_integer()] = {r[1], r[2]};
  }
  return out;
}

inc::Delta delta_between(const Table& before, const Table& after) {
  inc::Delta d;
  for (const auto& [rowid, values] : before) {
    const auto it = after.find(rowid);
    if (it == after.end() ||
        !(inc::HashableRow(rowid, it->second) == inc::HashableRow(rowid, values))) {
      d.remove(rowid, values);
    }
  }
  for (const auto& [rowid, values] : after) {
    const auto it = before.find(rowid);
    if (it == before.end() ||
        !(inc::HashableRow(rowid, it->second) == inc::HashableRow(rowid, values))) {
      d.insert(rowid, values);
    }
  }
  return d;
}

std::shared_ptr<const schema::Schema> catalogue() {
  auto out = schema::Schema::with_options();
  EXPECT_TRUE(out->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER, b TEXT)"));
  EXPECT_TRUE(out->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a INTEGER, b TEXT)"));
  EXPECT_TRUE(out->populate_indices());
  return out;
}

// A view as its B-tree keeps it: rowid -> (values, summed weight).
using View = std::map<std::int64_t, std::pair<std::vector<Value>, std::int64_t>>;

void apply_delta(View& view, const inc::Delta& d) {
  for (const auto& [row, w] : d.changes) {
    auto& slot = view[row.rowid()];
    slot.first = row.values();
    slot.second += w;
    if (slot.second <= 0) view.erase(row.rowid());
  }
}

std::string line_of(const std::vector<Value>& values) {
  std::string line;
  for (const Value& v : values) line += (line.empty() ? "" : " | ") + v.debug();
  return line;
}

std::vector<std::string> lines_of(const View& view) {
  std::vector<std::string> out;
  for (const auto& [rowid, entry] : view) {
    for (std::int64_t k = 0; k < entry.second; ++k) out.push_back(line_of(entry.first));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lines_of(const std::vector<std::vector<Value>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(line_of(r));
  std::sort(out.begin(), out.end());
  return out;
}

struct Kept {
  std::string select;
  inc::DbspCircuit circuit;
  std::unique_ptr<inc::testing::StateStore> store;
  View view;
};

void follow(const std::vector<std::string>& selects, unsigned seed) {
  const auto cat = catalogue();
  std::vector<Kept> kept;
  for (const std::string& sql : selects) {
    qorda_parser::parser::Parser p(sql);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && cmd.value()) << sql;
    lg::LogicalPlanBuilder builder(*cat);
    auto plan = builder.build_select(*cmd.value()->stmt.get_if<qorda_parser::ast::Select>());
    ASSERT_TRUE(plan.ok()) << sql << ": " << plan.error().to_string();
    inc::DbspCompiler compiler;
    auto c = compiler.compile(*plan.value());
    ASSERT_TRUE(c.ok()) << sql << ": " << c.error().to_string();
    kept.push_back(
        Kept{sql, std::move(c).value(), std::make_unique<inc::testing::StateStore>(0.2, seed), {}});
  }
  Stock stock;
  stock.exec("CREATE TABLE t(a INTEGER, b TEXT); CREATE TABLE u(a INTEGER, b TEXT)");
  // The views are filled from the tables' first rows through a commit, as
  // a new view is filled once from its base tables.
  stock.exec(
      "INSERT INTO t VALUES (1, 'x'), (2, 'yy'), (NULL, 'x'), (2.5, NULL); "
      "INSERT INTO u VALUES (1, 'x'), (3, 'z'), (2, NULL)");
  {
    inc::DeltaSet first;
    first.insert("t", delta_between({}, snapshot(stock, "t")));
    first.insert("u", delta_between({}, snapshot(stock, "u")));
    for (Kept& k : kept) {
      inc::DbspStateCursors cursors = k.store->cursors();
      auto out = k.circuit.commit(first, &cursors);
      ASSERT_TRUE(out.ok()) << k.select << ": " << out.error().to_string();
      apply_delta(k.view, out.value());
      ASSERT_EQ(lines_of(k.view), lines_of(stock.rows(k.select))) << k.select << " when filled";
    }
  }
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto value = [&] {
    switch (pick(0, 6)) {
      case 0:
        return std::string("NULL");
      case 1:
        return std::to_string(pick(-5, 5)) + ".5";
      default:
        return std::to_string(pick(-6, 6));
    }
  };
  auto text = [&] {
    static const char* const texts[] = {"'x'", "'yy'", "NULL", "''", "'x'", "'z'"};
    return std::string(texts[pick(0, 5)]);
  };
  auto statement = [&] {
    const std::string table = pick(0, 1) ? "t" : "u";
    switch (pick(0, 5)) {
      case 0:
      case 1:
      case 2:
        return "INSERT INTO " + table + " VALUES (" + value() + ", " + text() + ")";
      case 3:
        return "UPDATE " + table + " SET a = a + " + std::to_string(pick(-2, 2)) +
               " WHERE rowid % " + std::to_string(pick(2, 5)) + " = 0";
      case 4:
        return "UPDATE " + table + " SET b = " + text() + " WHERE a < " +
               std::to_string(pick(-3, 6));
      default:
        return "DELETE FROM " + table + " WHERE rowid % 7 = " + std::to_string(pick(0, 6));
    }
  };
  const char* env = std::getenv("OMBRY_MV_RANDOM_TXNS");
  const int count = env ? std::atoi(env) : 150;
  for (int txn = 0; txn < count; ++txn) {
    const Table t0 = snapshot(stock, "t");
    const Table u0 = snapshot(stock, "u");
    stock.exec("BEGIN");
    for (int i = pick(1, 4); i > 0; --i) stock.exec(statement());
    inc::DeltaSet changes;
    changes.insert("t", delta_between(t0, snapshot(stock, "t")));
    changes.insert("u", delta_between(u0, snapshot(stock, "u")));
    for (Kept& k : kept) {
      // The transaction's own view: its changes over the stored rows.
      inc::DbspStateCursors cursors = k.store->cursors();
      auto seen = k.circuit.run(changes, &cursors);
      ASSERT_TRUE(seen.ok()) << k.select << ": " << seen.error().to_string();
      View inside = k.view;
      apply_delta(inside, seen.value());
      ASSERT_EQ(lines_of(inside), lines_of(stock.rows(k.select)))
          << k.select << " inside transaction " << txn;
    }
    const bool rollback = pick(0, 4) == 0;
    stock.exec(rollback ? "ROLLBACK" : "COMMIT");
    if (rollback) continue;
    for (Kept& k : kept) {
      inc::DbspStateCursors cursors = k.store->cursors();
      auto out = k.circuit.commit(changes, &cursors);
      ASSERT_TRUE(out.ok()) << k.select << ": " << out.error().to_string();
      apply_delta(k.view, out.value());
      ASSERT_EQ(lines_of(k.view), lines_of(stock.rows(k.select)))
          << k.select << " after transaction " << txn;
    }
  }
}

TEST(CircuitRandom, JoinsFollowTheirSelect) {
  follow({"SELECT t.a, t.b, u.b FROM t JOIN u ON t.a = u.a",
          "SELECT t.a, u.a FROM t JOIN u ON u.b = t.b WHERE t.a > 0",
          "SELECT t.b, u.b FROM t JOIN u ON t.a = u.a AND u.b = t.b",
          "SELECT x.a, y.b FROM t AS x JOIN t AS y ON x.a = y.a"},
         51);
}

TEST(CircuitRandom, GroupedAggregatesFollowTheirSelect) {
  follow({"SELECT b, count(*), sum(a), avg(a), min(a), max(a) FROM t GROUP BY b",
          "SELECT count(*), count(a), sum(a), avg(a), min(b), max(b) FROM u",
          "SELECT a, count(b), max(b) FROM t WHERE a >= 0 GROUP BY a",
          "SELECT b, a, count(*) FROM u GROUP BY b, a"},
         72);
}

TEST(CircuitRandom, DistinctAggregatesAndDistinctRowsFollowTheirSelect) {
  follow({"SELECT b, count(DISTINCT a), sum(DISTINCT a), avg(DISTINCT a) FROM t GROUP BY b",
          "SELECT count(DISTINCT b), sum(a) FROM u", "SELECT DISTINCT b FROM t",
          "SELECT DISTINCT a, b FROM u WHERE a > 0"},
         125);
}

TEST(CircuitRandom, AggregatesOverJoinsFollowTheirSelect) {
  follow({"SELECT t.b, count(*), sum(u.a), min(u.b) FROM t JOIN u ON t.a = u.a GROUP BY t.b",
          "SELECT DISTINCT t.b, u.b FROM t JOIN u ON t.a = u.a"},
         112);
}

}  // namespace circuit_random
