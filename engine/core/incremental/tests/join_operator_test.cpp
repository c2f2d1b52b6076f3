// The inner equality join with its stored sides: what one transaction's
// pairs and the pairs with rows stored by earlier commits give, how NULL
// keys and numbers of different kinds meet, what a delete retracts, which
// join kinds are refused, and what a malformed stored row is refused with.
// Steps run over a pager that answers pending I/O at random.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/incremental/join_operator.h"
#include "engine/core/incremental/tests/state_store.h"

namespace {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
using inc::testing::StateStore;
using types::Value;

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::from_f64(v); }
Value T(const char* s) { return Value::text(s); }
Value N() { return Value::null(); }

struct Row {
  std::int64_t rowid;
  std::vector<Value> values;
  std::int64_t weight = 1;
};

inc::Delta delta_of(const std::vector<Row>& rows) {
  inc::Delta d;
  for (const Row& r : rows) d.push(inc::HashableRow(r.rowid, r.values), r.weight);
  return d;
}

// The output's entries as "values:weight", sorted.
std::vector<std::string> shown(const inc::Delta& d) {
  std::vector<std::string> out;
  for (const auto& [row, w] : d.changes) {
    std::string line;
    for (const Value& v : row.values()) line += (line.empty() ? "" : ",") + v.debug();
    out.push_back(line + ":" + std::to_string(w));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Join {
  StateStore store{0.3, 11};
  std::unique_ptr<inc::JoinOperator> op;

  explicit Join(std::vector<std::size_t> lk = {0}, std::vector<std::size_t> rk = {0}) {
    op = inc::JoinOperator::create(3, inc::JoinType::Inner, std::move(lk), std::move(rk),
                                   {"a", "b"}, {"a", "c"})
             .value();
  }
  std::vector<std::string> commit(const std::vector<Row>& left, const std::vector<Row>& right) {
    inc::DbspStateCursors c = store.cursors();
    auto out = op->commit(inc::DeltaPair{delta_of(left), delta_of(right)}, &c);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? shown(out.value()) : std::vector<std::string>{"error"};
  }
  std::vector<std::string> eval(const std::vector<Row>& left, const std::vector<Row>& right) {
    inc::DbspStateCursors c = store.cursors();
    inc::EvalState s = inc::EvalState::init(inc::DeltaPair{delta_of(left), delta_of(right)});
    auto out = op->eval(s, &c);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? shown(out.value()) : std::vector<std::string>{"error"};
  }
};

const std::string kA1 = "Numeric(Integer(1))";
std::string text(const char* s) {
  return std::string("Text(Text { value: \"") + s + "\", subtype: Text })";
}

TEST(JoinOperator, PairsMeetWithinATransactionAndAcrossCommits) {
  const std::string joined = kA1 + "," + text("x") + "," + kA1 + "," + text("y") + ":1";
  {
    Join j;
    EXPECT_EQ(j.commit({{1, {I(1), T("x")}}}, {{7, {I(1), T("y")}}}), (std::vector{joined}));
  }
  {
    Join j;
    EXPECT_TRUE(j.commit({{1, {I(1), T("x")}}}, {}).empty());
    EXPECT_EQ(j.commit({}, {{7, {I(1), T("y")}}}), (std::vector{joined}));
    // A later left row meets the stored right one; the first stays unrepeated.
    EXPECT_EQ(j.commit({{2, {I(1), T("x")}}}, {}), (std::vector{joined}));
  }
}

TEST(JoinOperator, ADeleteRetractsEveryPairAndItsStoredCopy) {
  Join j;
  EXPECT_EQ(j.commit({{1, {I(1), T("x")}}}, {{7, {I(1), T("y")}}, {8, {I(1), T("z")}}}).size(), 2u);
  const auto rows_before = j.store.table_rows().size();
  EXPECT_EQ(rows_before, 3u);
  const auto out = j.commit({{1, {I(1), T("x")}, -1}}, {});
  ASSERT_EQ(out.size(), 2u);
  for (const auto& line : out) EXPECT_EQ(line.substr(line.rfind(':')), ":-1");
  EXPECT_EQ(j.store.table_rows().size(), 2u);
  // Nothing is left to meet a new right row.
  EXPECT_TRUE(j.commit({}, {{9, {I(1), T("w")}}}).empty());
}

TEST(JoinOperator, BothSidesChangedInOneStepGiveEachPairOnceSummed) {
  Join j;
  ASSERT_EQ(j.commit({{1, {I(1), T("x")}}}, {{7, {I(1), T("y")}}}).size(), 1u);
  // Both rows change in one transaction: the old pair leaves, the new one
  // comes, and the new left row with the old right row (retracted within
  // the step and added against the stored side) does not appear at all.
  const auto out = j.commit({{1, {I(1), T("x")}, -1}, {1, {I(1), T("x2")}}},
                            {{7, {I(1), T("y")}, -1}, {7, {I(1), T("y2")}}});
  EXPECT_EQ(out, (std::vector<std::string>{
                     kA1 + "," + text("x") + "," + kA1 + "," + text("y") + ":-1",
                     kA1 + "," + text("x2") + "," + kA1 + "," + text("y2") + ":1"}));
}

TEST(JoinOperator, HowKeysMeet) {
  struct Case {
    const char* name;
    std::vector<Value> left_key;
    std::vector<Value> right_key;
    bool same_transaction;
    std::size_t pairs;
  };
  const std::vector<Case> cases = {
      {"NULL within one transaction", {N()}, {N()}, true, 0},
      {"NULL against the stored side", {N()}, {N()}, false, 0},
      {"integer and equal real within one transaction", {I(1)}, {F(1.0)}, true, 1},
      // Stored rows are found by the hash of their key, taken as SQL
      // compares numbers: 1 meets 1.0 as `=` says.
      {"integer and equal real across commits", {I(1)}, {F(1.0)}, false, 1},
      {"real and equal integer across commits", {F(-0.0)}, {I(0)}, false, 1},
      {"integer and a real one apart across commits",
       {I(9007199254740993)},
       {F(9007199254740992.0)},
       false,
       0},
      {"equal texts across commits", {T("k")}, {T("k")}, false, 1},
      {"text and number", {T("1")}, {I(1)}, true, 0},
  };
  for (const Case& c : cases) {
    Join j;
    std::vector<Row> left = {{1, {c.left_key[0], T("l")}}};
    std::vector<Row> right = {{2, {c.right_key[0], T("r")}}};
    std::size_t got = 0;
    if (c.same_transaction) {
      got = j.commit(left, right).size();
    } else {
      got = j.commit(left, {}).size() + j.commit({}, right).size();
    }
    EXPECT_EQ(got, c.pairs) << c.name;
  }
}

TEST(JoinOperator, AKeyPastTheRowEndIsNullAndEmptyKeysJoinEverything) {
  {
    Join j({5}, {0});
    EXPECT_TRUE(j.commit({{1, {I(1)}}}, {{2, {N()}}}).empty());
    EXPECT_TRUE(j.commit({}, {{3, {N()}}}).empty());
  }
  {
    Join j({}, {});
    EXPECT_EQ(j.commit({{1, {I(1)}}, {2, {I(2)}}}, {{3, {I(3)}}}).size(), 2u);
    // Both stored left rows share the one empty key.
    EXPECT_EQ(j.commit({}, {{4, {I(4)}}}).size(), 2u);
  }
}

TEST(JoinOperator, EvalReadsTheStoredSidesAndWritesNothing) {
  Join j;
  ASSERT_TRUE(j.commit({{1, {I(1), T("x")}}}, {}).empty());
  const auto rows = j.store.table_rows();
  EXPECT_EQ(j.eval({}, {{7, {I(1), T("y")}}}).size(), 1u);
  EXPECT_EQ(j.store.table_rows(), rows);
  // Two empty deltas: no output, nothing written.
  EXPECT_TRUE(j.commit({}, {}).empty());
  EXPECT_EQ(j.store.table_rows(), rows);
}

TEST(JoinOperator, EqualJoinedValuesGetEqualRowids) {
  inc::Delta out;
  inc::JoinEvalState::combine_rows({I(1), T("a")}, {I(1)}, 2, 3, out);
  inc::JoinEvalState::combine_rows({I(1), T("a")}, {I(1)}, 1, 1, out);
  inc::JoinEvalState::combine_rows({I(1), T("b")}, {I(1)}, 1, 1, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.changes[0].second, 6);
  EXPECT_EQ(out.changes[0].first.rowid(), out.changes[1].first.rowid());
  EXPECT_NE(out.changes[0].first.rowid(), out.changes[2].first.rowid());
  EXPECT_EQ(out.changes[0].first.values().size(), 3u);
}

TEST(JoinOperator, RefusedKindsAndMalformedStoredRows) {
  struct Case {
    inc::JoinType type;
    const char* error;
  };
  const std::vector<Case> kinds = {
      {inc::JoinType::Left,
       "Parse error: LEFT OUTER JOIN is not yet supported in incremental views"},
      {inc::JoinType::Right,
       "Parse error: RIGHT OUTER JOIN is not yet supported in incremental views"},
      {inc::JoinType::Full,
       "Parse error: FULL OUTER JOIN is not yet supported in incremental views"},
      {inc::JoinType::Cross, "Parse error: CROSS JOIN is not yet supported in incremental views"},
  };
  for (const Case& c : kinds) {
    auto op = inc::JoinOperator::create(1, c.type, {0}, {0}, {}, {});
    ASSERT_FALSE(op.ok());
    EXPECT_EQ(op.error().to_string(), c.error);
  }
  struct Blob {
    std::vector<Value> record;
    const char* error;
  };
  const std::vector<Blob> blobs = {
      {{}, "Internal error: HashableRow blob must contain at least rowid"},
      {{F(1.5), I(2)}, "Internal error: First value must be rowid (integer)"},
  };
  for (const Blob& b : blobs) {
    auto rec = types::ImmutableRecord::from_values(std::span<const Value>(b.record)).value();
    const auto payload = std::move(rec).into_payload();
    auto got = inc::deserialize_hashable_row(payload);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), b.error);
  }
  // A row survives its stored form.
  const inc::HashableRow row(-4, {N(), I(2), F(2.5), T("t"), Value::blob(types::Blob{1, 2})});
  auto back = inc::deserialize_hashable_row(inc::serialize_hashable_row(row).value());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == row);
}

}  // namespace
