// The row-set instructions on a bare run state: collecting, draining
// smallest first, batch-wise membership tests and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/core/vdbe/execute/rowset_insn.h"

namespace qorda_core::vdbe {
namespace {

using types::Value;

constexpr std::uint32_t kEmpty = 90;
constexpr std::uint32_t kFound = 80;
constexpr std::size_t kSet = 0, kValue = 1, kDest = 2;

struct SetRun {
  ProgramState state{3};

  void add(Value v) {
    state.pc = 0;
    state.registers[kValue].set_value(std::move(v));
    ASSERT_TRUE(op_rowset_add(state, insn::RowSetAdd{kSet, kValue}).ok());
    EXPECT_EQ(state.pc, 1u);
  }
  // The rowid read, or none when the read jumped to kEmpty.
  std::optional<std::int64_t> read(std::size_t set = kSet) {
    state.pc = 0;
    auto r = op_rowset_read(state, insn::RowSetRead{set, BranchOffset::offset(kEmpty), kDest});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (state.pc == kEmpty) return std::nullopt;
    EXPECT_EQ(state.pc, 1u);
    return state.registers[kDest].value().as_integer();
  }
  // Whether the test jumped to kFound.
  bool test(std::int64_t v, std::int32_t batch) {
    state.pc = 0;
    state.registers[kValue].set_value(Value::integer(v));
    auto r =
        op_rowset_test(state, insn::RowSetTest{kSet, BranchOffset::offset(kFound), kValue, batch});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (state.pc == kFound) return true;
    EXPECT_EQ(state.pc, 1u);
    return false;
  }
};

TEST(RowSet, ReadsDistinctRowidsSmallestFirstThenStaysEmpty) {
  SetRun run;
  for (std::int64_t v : std::vector<std::int64_t>{5, 3, 5, 1, -9, INT64_MAX})
    run.add(Value::integer(v));
  for (std::int64_t want : std::vector<std::int64_t>{-9, 1, 3, 5, INT64_MAX})
    EXPECT_EQ(run.read(), want);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.read(), std::nullopt);
}

TEST(RowSet, ASetReadToItsEndIsFilledAnew) {
  // An inner loop gathers and reads its set once per outer row.
  SetRun run;
  run.add(Value::integer(4));
  run.add(Value::integer(2));
  EXPECT_EQ(run.read(), 2);
  EXPECT_EQ(run.read(), 4);
  EXPECT_EQ(run.read(), std::nullopt);
  run.add(Value::integer(9));
  run.add(Value::integer(4));
  EXPECT_EQ(run.read(), 4);
  EXPECT_EQ(run.read(), 9);
  EXPECT_EQ(run.read(), std::nullopt);
}

TEST(RowSet, ReadingARegisterWithoutASetJumpsAtOnce) {
  SetRun run;
  EXPECT_EQ(run.read(7), std::nullopt);
  EXPECT_TRUE(run.state.rowsets.empty());
  run.state.registers[kDest].set_value(Value::integer(42));
  EXPECT_EQ(run.read(7), std::nullopt);
  EXPECT_EQ(run.state.registers[kDest].value().as_integer(), 42);
}

TEST(RowSet, BatchesAreTestedAgainstEarlierBatchesOnly) {
  struct Step {
    std::int64_t value;
    std::int32_t batch;
    bool found;
  };
  const std::vector<std::vector<Step>> scripts = {
      // Batch 0 only collects; batch 1 sees it, and 8 joins batch 1.
      {{7, 0, false}, {9, 0, false}, {7, 1, true}, {8, 1, false}, {8, 1, false}, {8, 2, true}},
      // A batch's own values are not merged before its own tests.
      {{5, 2, false}, {5, 2, false}, {5, 3, true}},
      // Batch -1 tests without collecting.
      {{4, 0, false}, {6, -1, false}, {6, -1, false}, {4, -1, true}, {6, 5, false}},
      // Batch 0 never jumps, even for a value it holds.
      {{3, 0, false}, {3, 0, false}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SetRun run;
    for (std::size_t j = 0; j < scripts[i].size(); ++j) {
      const Step& s = scripts[i][j];
      EXPECT_EQ(run.test(s.value, s.batch), s.found) << "script " << i << " step " << j;
    }
  }
}

TEST(RowSet, NonIntegerValuesAreRefused) {
  for (const Value& v : {Value::from_f64(3.0), Value::text("3"), Value::null(), Value::blob({3})}) {
    ProgramState state(3);
    state.registers[kValue].set_value(v);
    auto a = op_rowset_add(state, insn::RowSetAdd{kSet, kValue});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().to_string(), "Internal error: RowSetAdd: P2 must be an integer");
    auto t = op_rowset_test(state, insn::RowSetTest{kSet, BranchOffset::offset(kFound), kValue, 1});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), "Internal error: RowSetTest: P3 must be an integer");
    EXPECT_EQ(state.pc, 0u);
  }
}

TEST(RowSet, ReadingAndTestingDoNotMix) {
  SetRun reading;
  reading.add(Value::integer(1));
  reading.add(Value::integer(2));
  EXPECT_EQ(reading.read(), 1);
  reading.state.registers[kValue].set_value(Value::integer(3));
  EXPECT_FALSE(op_rowset_add(reading.state, insn::RowSetAdd{kSet, kValue}).ok());
  EXPECT_FALSE(
      op_rowset_test(reading.state, insn::RowSetTest{kSet, BranchOffset::offset(kFound), kValue, 1})
          .ok());

  SetRun testing;
  EXPECT_FALSE(testing.test(1, 1));
  EXPECT_FALSE(
      op_rowset_read(testing.state, insn::RowSetRead{kSet, BranchOffset::offset(kEmpty), kDest})
          .ok());
}

TEST(RowSet, AResetRunStateHasNoSets) {
  SetRun run;
  run.add(Value::integer(1));
  run.state.reset();
  EXPECT_EQ(run.read(), std::nullopt);
}

}  // namespace
}  // namespace qorda_core::vdbe
