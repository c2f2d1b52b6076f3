// The series module through its C callbacks: index choice over offered
// constraints, and the values, rowids and end of a series.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/core/vtab/series.h"

namespace qorda_core::vtab {
namespace {

using ext::ResultCode;
using ext::Value;

struct SeriesBestCase {
  const char* name;
  std::vector<ConstraintInfo> offered;
  ResultCode code;
  std::int32_t idx_num;
  std::vector<std::uint32_t> argv;  // 0: no position
};

TEST(SeriesModule, BestIndexTakesEqualitiesOnHiddenColumnsInColumnOrder) {
  const std::vector<SeriesBestCase> cases = {
      {"start and stop",
       {{1, kConstraintOpEq, true, 0}, {2, kConstraintOpEq, true, 1}},
       ResultCode::OK,
       3,
       {1, 2}},
      {"step before start",
       {{3, kConstraintOpEq, true, 0}, {1, kConstraintOpEq, true, 1}},
       ResultCode::OK,
       5,
       {2, 1}},
      {"value constraint not consumed",
       {{0, kConstraintOpGt, true, 0}, {1, kConstraintOpEq, true, 1}},
       ResultCode::OK,
       1,
       {0, 1}},
      {"no start", {{2, kConstraintOpEq, true, 0}}, ResultCode::InvalidArgument, -1, {}},
      {"no constraints", {}, ResultCode::InvalidArgument, -1, {}},
      {"unusable start", {{1, kConstraintOpEq, false, 0}}, ResultCode::ConstraintViolation, -1, {}},
  };
  for (const auto& c : cases) {
    auto got = ext::IndexInfo::from_ffi(best_idx_GenerateSeriesVTabModule(
        c.offered.data(), static_cast<std::int32_t>(c.offered.size()), nullptr, 0));
    if (c.code != ResultCode::OK) {
      ASSERT_TRUE(std::holds_alternative<ResultCode>(got)) << c.name;
      EXPECT_EQ(std::get<ResultCode>(got), c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ext::IndexInfo>(got)) << c.name;
    const auto& info = std::get<ext::IndexInfo>(got);
    EXPECT_EQ(info.idx_num, c.idx_num) << c.name;
    EXPECT_EQ(info.idx_str, std::to_string(c.idx_num)) << c.name;
    EXPECT_EQ(info.estimated_cost, 1000000.0) << c.name;
    EXPECT_EQ(info.estimated_rows, -1) << c.name;
    ASSERT_EQ(info.constraint_usages.size(), c.argv.size()) << c.name;
    for (std::size_t i = 0; i < c.argv.size(); ++i) {
      EXPECT_EQ(info.constraint_usages[i].has_argv_index, c.argv[i] ? 1u : 0u) << c.name;
      if (c.argv[i]) EXPECT_EQ(info.constraint_usages[i].argv_index, c.argv[i]) << c.name;
      EXPECT_EQ(info.constraint_usages[i].omit, c.argv[i] != 0) << c.name;
    }
  }
}

struct SeriesRunCase {
  const char* name;
  std::vector<Value> args;
  std::int32_t idx_num;
  std::vector<std::int64_t> values;
};

TEST(SeriesModule, FilterAndNextWalkTheSeries) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<SeriesRunCase> cases = {
      {"up", {Value::from_integer(1), Value::from_integer(5)}, 3, {1, 2, 3, 4, 5}},
      {"down by two",
       {Value::from_integer(5), Value::from_integer(1), Value::from_integer(-2)},
       7,
       {5, 3, 1}},
      {"step 0 is 1",
       {Value::from_integer(1), Value::from_integer(3), Value::from_integer(0)},
       7,
       {1, 2, 3}},
      {"empty up", {Value::from_integer(5), Value::from_integer(1)}, 3, {}},
      {"empty down",
       {Value::from_integer(1), Value::from_integer(5), Value::from_integer(-1)},
       7,
       {}},
      {"null stop", {Value::from_integer(1), Value::null()}, 3, {}},
      {"null step", {Value::from_integer(1), Value::from_integer(2), Value::null()}, 7, {1, 2}},
      {"float start truncated", {Value::from_float(2.9), Value::from_integer(3)}, 3, {2, 3}},
      {"ends at the largest value",
       {Value::from_integer(kMax - 1), Value::from_integer(kMax)},
       3,
       {kMax - 1, kMax}},
  };
  auto created = create_GenerateSeriesVTabModule(nullptr, 0);
  delete[] created.schema;
  void* table = created.table;
  for (const auto& c : cases) {
    void* cursor = open_GenerateSeriesVTabModule(table, nullptr);
    ASSERT_NE(cursor, nullptr);
    const std::string idx = std::to_string(c.idx_num);
    ResultCode rc = filter_GenerateSeriesVTabModule(
        cursor, static_cast<std::int32_t>(c.args.size()), c.args.data(), idx.c_str(), c.idx_num);
    std::vector<std::int64_t> got;
    std::int64_t expected_rowid = 1;
    while (rc == ResultCode::OK && got.size() <= c.values.size()) {
      Value v = column_GenerateSeriesVTabModule(cursor, 0);
      got.push_back(v.value.int_val);
      EXPECT_EQ(rowid_GenerateSeriesVTabModule(cursor), expected_rowid++) << c.name;
      rc = next_GenerateSeriesVTabModule(cursor);
    }
    EXPECT_EQ(rc, ResultCode::EOF_) << c.name;
    EXPECT_EQ(got, c.values) << c.name;
    EXPECT_EQ(close_GenerateSeriesVTabModule(cursor), ResultCode::OK);
  }
  EXPECT_EQ(destroy_GenerateSeriesVTabModule(table), ResultCode::OK);
}

TEST(SeriesModule, MissingStartAndAbsentHandles) {
  auto created = create_GenerateSeriesVTabModule(nullptr, 0);
  delete[] created.schema;
  void* table = created.table;
  void* cursor = open_GenerateSeriesVTabModule(table, nullptr);
  const Value stop = Value::from_integer(3);
  EXPECT_EQ(filter_GenerateSeriesVTabModule(cursor, 1, &stop, "2", 2), ResultCode::InvalidArgument);
  EXPECT_EQ(filter_GenerateSeriesVTabModule(cursor, 1, &stop, nullptr, 1),
            ResultCode::InvalidArgument);
  EXPECT_EQ(open_GenerateSeriesVTabModule(nullptr, nullptr), nullptr);
  EXPECT_EQ(close_GenerateSeriesVTabModule(nullptr), ResultCode::Error);
  Value error = column_GenerateSeriesVTabModule(nullptr, 0);
  EXPECT_EQ(error.value_type, ext::ValueType::Error);
  error.free_internal_type();
  EXPECT_EQ(rowid_GenerateSeriesVTabModule(nullptr), -1);
  EXPECT_TRUE(eof_GenerateSeriesVTabModule(nullptr));
  EXPECT_EQ(close_GenerateSeriesVTabModule(cursor), ResultCode::OK);
}

}  // namespace
}  // namespace qorda_core::vtab
