// A view's circuit under random transactions: inserts, updates and deletes
// on two tables, some transactions rolled back, and after each commit the
// circuit's view (each row's weights summed as the view's B-tree keeps
// them) holds the rows the stock library gives for the view's SELECT. The
// changes reach the circuit as the stock library's own rows before and
// after each transaction, so the circuit sees the values SQL stored.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/incremental/circuit.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/parser.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

namespace inc = qorda_core::incremental;
namespace lg = qorda_core::translate::logical;
using qorda_core::types::Value;

// A value from the literal form rows_of gives.
Value value_of(const std::string& lit) {
  if (lit == "NULL") return Value::null();
  if (lit.front() == '\'') {
    std::string out;
    for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
      out += lit[i];
      if (lit[i] == '\'') ++i;
    }
    return Value::text(std::move(out));
  }
  if (lit.find_first_of(".eE") != std::string::npos) return Value::from_f64(std::stod(lit));
  return Value::integer(std::stoll(lit));
}

std::string literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return literal_of_int(*v.as_integer());
  if (v.is_float()) return literal_of_real(*v.as_float());
  return literal_of_text(v.as_text().value());
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = line.find(" | ", start);
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 3;
  }
}

using Table = std::map<std::int64_t, std::vector<Value>>;

Table snapshot(SqlEngine& stock, const std::string& table) {
  Table out;
  for (const auto& line : rows_of(stock, "SELECT rowid, a, b FROM " + table)) {
    const auto cells = split(line);
    out[std::stoll(cells[0])] = {value_of(cells[1]), value_of(cells[2])};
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

std::shared_ptr<const qorda_core::schema::Schema> catalogue() {
  auto out = qorda_core::schema::Schema::with_options();
  EXPECT_TRUE(out->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER, b TEXT)"));
  EXPECT_TRUE(out->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a INTEGER, b TEXT)"));
  EXPECT_TRUE(out->populate_indices());
  return out;
}

TEST(MaterializedViewCircuit, ViewsMatchTheirSelectAfterEveryCommit) {
  struct Shape {
    const char* select;
    bool distinct;  // SQL shows each row once, whatever its weight
  };
  const std::vector<Shape> shapes = {
      {"SELECT a, b FROM t WHERE a > 5", false},
      {"SELECT a * 2 AS d, b FROM t WHERE a >= 0 AND b <> 'yy'", false},
      {"SELECT a - 1 AS d, b FROM t WHERE a + a > 10 OR b = 'yy'", false},
      {"SELECT a, b FROM t WHERE a <> 3 UNION ALL SELECT a, b FROM u WHERE a < 10", false},
      {"SELECT a, b FROM t UNION SELECT a, b FROM u", true},
      {"SELECT a / 2 AS h FROM u WHERE b = 'x' OR b = 'yy'", false},
      // A doubled apostrophe in a literal stands for one.
      {"SELECT a, b FROM t WHERE b = 'it''s' OR b = ''''", false},
  };
  const auto cat = catalogue();
  std::vector<inc::DbspCircuit> circuits;
  for (const Shape& s : shapes) {
    qorda_parser::parser::Parser p(s.select);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && cmd.value()) << s.select;
    lg::LogicalPlanBuilder builder(*cat);
    auto plan = builder.build_select(*cmd.value()->stmt.get_if<qorda_parser::ast::Select>());
    ASSERT_TRUE(plan.ok()) << s.select;
    inc::DbspCompiler compiler;
    auto c = compiler.compile(*plan.value());
    ASSERT_TRUE(c.ok()) << s.select << ": " << c.error().to_string();
    circuits.push_back(std::move(c).value());
  }
  // Each view as its B-tree keeps it: rowid -> (values, summed weight).
  std::vector<std::map<std::int64_t, std::pair<std::vector<Value>, std::int64_t>>> views(
      shapes.size());

  const std::string dir = fresh_dir("mv_circuit");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  ASSERT_EQ(first_error(*stock,
                        {"CREATE TABLE t(a INTEGER, b TEXT)", "CREATE TABLE u(a INTEGER, b TEXT)"}),
            std::nullopt);
  std::mt19937 rng(1217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto value = [&] {
    switch (pick(0, 5)) {
      case 0:
        return std::string("NULL");
      case 1:
        return std::to_string(pick(-30, 30)) + ".5";
      case 2:
        return std::string("'7'");
      default:
        return std::to_string(pick(-30, 30));
    }
  };
  auto text = [&] {
    static const char* const texts[] = {"'x'", "'yy'", "NULL", "''", "'x'", "'it''s'", "''''"};
    return std::string(texts[pick(0, 6)]);
  };
  auto statement = [&] {
    const std::string table = pick(0, 2) ? "t" : "u";
    switch (pick(0, 4)) {
      case 0:
      case 1:
        return "INSERT INTO " + table + " VALUES (" + value() + ", " + text() + ")";
      case 2:
        return "UPDATE " + table + " SET a = a + " + std::to_string(pick(-9, 9)) +
               " WHERE rowid % " + std::to_string(pick(2, 5)) + " = 0";
      case 3:
        return "UPDATE " + table + " SET b = " + text() + " WHERE a < " +
               std::to_string(pick(-5, 20));
      default:
        return "DELETE FROM " + table + " WHERE rowid = " + std::to_string(pick(1, 60));
    }
  };

  const char* env = std::getenv("OMBRY_MV_RANDOM_TXNS");
  const int count = env ? std::atoi(env) : 400;
  for (int txn = 0; txn < count; ++txn) {
    const Table t0 = snapshot(*stock, "t");
    const Table u0 = snapshot(*stock, "u");
    std::vector<std::string> script = {"BEGIN"};
    for (int i = pick(1, 4); i > 0; --i) script.push_back(statement());
    const bool rollback = pick(0, 4) == 0;
    script.emplace_back(rollback ? "ROLLBACK" : "COMMIT");
    ASSERT_EQ(first_error(*stock, script), std::nullopt);
    if (rollback) continue;  // nothing reaches the views
    inc::DeltaSet changes;
    changes.insert("t", delta_between(t0, snapshot(*stock, "t")));
    changes.insert("u", delta_between(u0, snapshot(*stock, "u")));
    for (std::size_t v = 0; v < shapes.size(); ++v) {
      auto out = circuits[v].commit(changes);
      ASSERT_TRUE(out.ok()) << shapes[v].select << ": " << out.error().to_string();
      for (const auto& [row, w] : out.value().changes) {
        auto& slot = views[v][row.rowid()];
        slot.first = row.values();
        slot.second += w;
        if (slot.second <= 0) views[v].erase(row.rowid());
      }
      std::vector<std::string> got;
      for (const auto& [rowid, entry] : views[v]) {
        std::string line;
        for (const auto& val : entry.first) line += (line.empty() ? "" : " | ") + literal(val);
        for (std::int64_t k = 0; k < (shapes[v].distinct ? 1 : entry.second); ++k) {
          got.push_back(line);
        }
      }
      std::sort(got.begin(), got.end());
      std::vector<std::string> want = rows_of(*stock, shapes[v].select);
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << shapes[v].select << " after transaction " << txn;
    }
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
