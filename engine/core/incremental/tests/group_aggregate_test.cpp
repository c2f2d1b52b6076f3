// The grouped aggregate with its stored state: what each step retracts and
// inserts per group, the values SQL gives for SUM, AVG and COUNT over NULLs
// and integers, DISTINCT values entering and leaving, a MIN or MAX found
// again among the stored values when it leaves, and what the compiler
// refuses. Steps run over a pager that answers pending I/O at random.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/group_aggregate.h"
#include "engine/core/incremental/tests/state_store.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/parser.h"

namespace group_aggregate_test {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
using inc::testing::StateStore;
using types::Value;
using OK = inc::AggregateOutput::Kind;

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::from_f64(v); }
Value T(const char* s) { return Value::text(s); }
Value N() { return Value::null(); }

struct Change {
  std::int64_t rowid;
  std::vector<Value> values;
  std::int64_t weight = 1;
};

// "values:weight" per output entry, in output order, values as SQL prints
// them.
std::vector<std::string> shown(const inc::Delta& d) {
  std::vector<std::string> out;
  for (const auto& [row, w] : d.changes) {
    std::string line;
    for (const Value& v : row.values()) {
      line += (line.empty() ? "" : ",") +
              (v.is_null() ? std::string("NULL") : (v.is_float() ? "r" : "") + v.display());
    }
    out.push_back(line + ":" + std::to_string(w));
  }
  return out;
}

struct Agg {
  StateStore store{0.3, 5};
  std::unique_ptr<inc::GroupAggregateOperator> op;
  inc::Delta last;

  Agg(std::vector<std::size_t> group_by, std::vector<inc::AggregateOutput> outputs) {
    op = inc::GroupAggregateOperator::create(2, std::move(group_by), std::move(outputs), {"g", "x"})
             .value();
  }
  std::vector<std::string> commit(const std::vector<Change>& changes) {
    inc::Delta d;
    for (const Change& c : changes) d.push(inc::HashableRow(c.rowid, c.values), c.weight);
    inc::DbspStateCursors cursors = store.cursors();
    auto out = op->commit(inc::DeltaPair{d, {}}, &cursors);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    if (!out.ok()) return {"error"};
    last = out.value();
    return shown(last);
  }
};

TEST(GroupAggregate, EachGroupRetractsItsOldRowAndInsertsItsNewOne) {
  Agg a({0}, {{OK::CountRows, 0}, {OK::Sum, 1}});
  EXPECT_EQ(a.commit({{1, {T("g"), I(2)}}, {2, {T("g"), I(3)}}}),
            (std::vector<std::string>{"g,2,5:1"}));
  // One row in and the same row out: the group's row is retracted and put
  // back unchanged, under one rowid.
  EXPECT_EQ(a.commit({{3, {T("g"), I(4)}}, {3, {T("g"), I(4)}, -1}}),
            (std::vector<std::string>{"g,2,5:-1", "g,2,5:1"}));
  EXPECT_EQ(a.last.changes[0].first.rowid(), a.last.changes[1].first.rowid());
  EXPECT_LT(a.last.changes[0].first.rowid(), 0);  // the group key's UUID, variant bit set
  // A new group only comes; an emptied group only leaves, and its state row
  // goes with it.
  EXPECT_EQ(a.commit({{4, {T("h"), I(1)}}}), (std::vector<std::string>{"h,1,1:1"}));
  const auto rows_before = a.store.table_rows().size();
  EXPECT_EQ(a.commit({{4, {T("h"), I(1)}, -1}}), (std::vector<std::string>{"h,1,1:-1"}));
  EXPECT_EQ(a.store.table_rows().size(), rows_before - 1);
}

TEST(GroupAggregate, ValuesAreTheOnesSqlGives) {
  // Expected values as the stock library gives them for the same rows.
  struct Case {
    const char* name;
    std::vector<inc::AggregateOutput> outputs;
    std::vector<Value> xs;
    const char* row;
  };
  const std::vector<Case> cases = {
      {"integer sum stays integer", {{OK::Sum, 1}}, {I(4), I(8)}, "12"},
      {"a real makes the sum real", {{OK::Sum, 1}}, {I(4), F(0.5)}, "r4.5"},
      {"sum over NULLs only is NULL", {{OK::Sum, 1}}, {N(), N()}, "NULL"},
      {"avg leaves NULLs out", {{OK::Avg, 1}}, {I(4), N(), I(8)}, "r6.0"},
      {"count of a column leaves NULLs out",
       {{OK::Count, 1}, {OK::CountRows, 0}},
       {I(4), N(), I(8)},
       "2,3"},
      {"text that is a number sums as one", {{OK::Sum, 1}}, {T("7"), I(1)}, "8"},
      {"other text sums as a real 0", {{OK::Sum, 1}}, {T("x"), I(1)}, "r1.0"},
      {"min and max over kinds",
       {{OK::Min, 1}, {OK::Max, 1}},
       {T("a"), I(3), F(2.5), N()},
       "r2.5,a"},
      {"distinct forms count each value once",
       {{OK::CountDistinct, 1}, {OK::SumDistinct, 1}, {OK::AvgDistinct, 1}},
       {I(2), I(2), I(4), N()},
       "2,6,r3.0"},
  };
  for (const Case& c : cases) {
    Agg a({}, c.outputs);
    std::vector<Change> changes;
    for (std::size_t i = 0; i < c.xs.size(); ++i) {
      changes.push_back({static_cast<std::int64_t>(i + 1), {T("g"), c.xs[i]}});
    }
    EXPECT_EQ(a.commit(changes), (std::vector<std::string>{std::string(c.row) + ":1"})) << c.name;
  }
}

TEST(GroupAggregate, WithoutGroupByTheOneRowStaysAtRowidZero) {
  Agg a({}, {{OK::CountRows, 0}, {OK::Sum, 1}, {OK::Max, 1}});
  EXPECT_EQ(a.commit({{1, {T("g"), I(5)}}}), (std::vector<std::string>{"1,5,5:1"}));
  EXPECT_EQ(a.last.changes[0].first.rowid(), 0);
  // The table empties: SQL still gives one row, of count 0.
  EXPECT_EQ(a.commit({{1, {T("g"), I(5)}, -1}}),
            (std::vector<std::string>{"1,5,5:-1", "0,NULL,NULL:1"}));
  EXPECT_EQ(a.commit({{2, {T("g"), I(7)}}}),
            (std::vector<std::string>{"0,NULL,NULL:-1", "1,7,7:1"}));
}

TEST(GroupAggregate, DistinctValuesEnterOnceAndLeaveWithTheirLastRow) {
  Agg a({0}, {{OK::CountDistinct, 1}});
  EXPECT_EQ(a.commit({{1, {T("g"), I(2)}}, {2, {T("g"), I(2)}}}),
            (std::vector<std::string>{"g,1:1"}));
  // In and out within one step: nothing changes.
  EXPECT_EQ(a.commit({{3, {T("g"), I(9)}}, {3, {T("g"), I(9)}, -1}}),
            (std::vector<std::string>{"g,1:-1", "g,1:1"}));
  // One of the two rows of 2 leaves: 2 stays; the other leaves too: gone.
  EXPECT_EQ(a.commit({{1, {T("g"), I(2)}, -1}, {4, {T("g"), I(5)}}}),
            (std::vector<std::string>{"g,1:-1", "g,2:1"}));
  EXPECT_EQ(a.commit({{2, {T("g"), I(2)}, -1}}), (std::vector<std::string>{"g,2:-1", "g,1:1"}));
}

TEST(GroupAggregate, ALeavingExtremeIsFoundAgainAmongTheStoredValues) {
  Agg a({0}, {{OK::Min, 1}, {OK::Max, 1}});
  ASSERT_EQ(
      a.commit(
          {{1, {T("g"), I(5)}}, {2, {T("g"), I(1)}}, {3, {T("g"), I(9)}}, {4, {T("g"), I(1)}}}),
      (std::vector<std::string>{"g,1,9:1"}));
  // One of two 1s leaves: the minimum stays.
  EXPECT_EQ(a.commit({{2, {T("g"), I(1)}, -1}}), (std::vector<std::string>{"g,1,9:-1", "g,1,9:1"}));
  // The last 1 and the 9 leave: 5 is both.
  EXPECT_EQ(a.commit({{4, {T("g"), I(1)}, -1}, {3, {T("g"), I(9)}, -1}}),
            (std::vector<std::string>{"g,1,9:-1", "g,5,5:1"}));
  // A new smaller value in the same step as the old minimum leaves.
  EXPECT_EQ(a.commit({{1, {T("g"), I(5)}, -1}, {5, {T("g"), I(7)}}, {6, {T("g"), I(6)}}}),
            (std::vector<std::string>{"g,5,5:-1", "g,6,7:1"}));
}

TEST(GroupAggregate, SelectDistinctGivesEachRowWhileItHasCopies) {
  Agg a({0, 1}, {});
  EXPECT_EQ(a.commit({{1, {T("a"), I(1)}}, {2, {T("a"), I(1)}}}),
            (std::vector<std::string>{"a,1:1"}));
  EXPECT_TRUE(a.commit({{1, {T("a"), I(1)}, -1}}).empty());
  EXPECT_EQ(a.commit({{2, {T("a"), I(1)}, -1}}), (std::vector<std::string>{"a,1:-1"}));
}

std::string compiled(const std::string& sql) {
  auto cat = schema::Schema::with_options();
  EXPECT_TRUE(cat->handle_schema_row("table", "t", "t", 2, "CREATE TABLE t(a INTEGER, b TEXT)"));
  EXPECT_TRUE(cat->handle_schema_row("table", "u", "u", 3, "CREATE TABLE u(a INTEGER, b TEXT)"));
  EXPECT_TRUE(cat->populate_indices());
  qorda_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && cmd.value()) << sql;
  translate::logical::LogicalPlanBuilder builder(*cat);
  auto plan = builder.build_select(*cmd.value()->stmt.get_if<qorda_parser::ast::Select>());
  if (!plan.ok()) return "plan: " + plan.error().to_string();
  inc::DbspCompiler compiler;
  auto c = compiler.compile(*plan.value());
  if (!c.ok()) return c.error().to_string();
  std::string out;
  static const char* const kinds[] = {"Filter", "Projection", "Aggregate", "Join",
                                      "Input",  "Merge",      "Distinct"};
  for (const auto& [id, node] : c.value().nodes()) {
    out +=
        (out.empty() ? "" : " ") + std::to_string(id) + ":" + kinds[static_cast<int>(node.op.kind)];
  }
  return out;
}

TEST(GroupAggregate, TheCompilerBuildsStatefulShapesAndRefusesTheRest) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"SELECT t.a, u.b FROM t JOIN u ON u.a = t.a", "1:Input 2:Input 3:Join 4:Projection"},
      {"SELECT b, count(*) FROM t GROUP BY b", "1:Input 2:Aggregate"},
      {"SELECT DISTINCT b FROM t", "1:Input 2:Projection 3:Distinct"},
      {"SELECT b, total(a) FROM t GROUP BY b",
       "Parse error: Unsupported aggregate function in DBSP compiler: Total"},
      {"SELECT t.a FROM t JOIN u ON t.a = t.b",
       "Parse error: Join condition columns 'a' and 'b' must come from different input tables"},
      {"SELECT t.a FROM t JOIN u ON t.a < u.a",
       "Parse error: Non-equijoin conditions are not supported in materialized views. Only "
       "equality joins (=) are allowed."},
      {"SELECT t.a FROM t LEFT JOIN u ON t.a = u.a",
       "Parse error: LEFT OUTER JOIN is not yet supported in incremental views"},
  };
  for (const Case& c : cases) EXPECT_EQ(compiled(c.sql), c.want) << c.sql;
}

}  // namespace group_aggregate_test
