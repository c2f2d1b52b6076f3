// The per-group state of a view's aggregates: its value vector and record
// blob (both self-describing), what a malformed one is refused with, and
// the aggregate columns of the group's view row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/incremental/aggregate_operator.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace {

namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
using types::Value;
using K = inc::AggregateFunction::Kind;
using Agg = inc::AggregateFunction;

std::string shown(const std::vector<Value>& vs) {
  std::string out;
  for (const Value& v : vs) out += v.debug() + ";";
  return out;
}

std::vector<Value> ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> out;
  for (auto x : xs) out.push_back(Value::integer(x));
  return out;
}

TEST(AggregateState, ValueVectorLaysOutCountDescriptorsAndAccumulators) {
  inc::AggregateState s;
  s.count = 5;
  EXPECT_EQ(shown(s.to_value_vector({})), shown(ints({5, 0})));
  // Absent accumulators: a sum of 0.0, a minimum as the flag 0 alone.
  const std::vector<Agg> aggs = {Agg::count(), Agg::of(K::Sum, 2), Agg::of(K::Min, 3)};
  std::vector<Value> want = ints({5, 3, 0, 1, 2});
  want.push_back(Value::from_f64(0.0));
  for (Value& v : ints({3, 3, 0})) want.push_back(std::move(v));
  EXPECT_EQ(shown(s.to_value_vector(aggs)), shown(want));
}

TEST(AggregateState, EveryKindRoundTripsThroughTheBlob) {
  inc::AggregateState s;
  s.count = 4;
  s.sums[1] = 10.5;
  s.avgs[2] = {9.0, 3};
  s.mins[3] = Value::text("a");
  s.maxs[3] = Value::integer(99);
  s.distinct_counts[4] = 2;
  s.distinct_sums[4] = 7.0;
  const std::vector<Agg> aggs = {Agg::count(),
                                 Agg::of(K::Sum, 1),
                                 Agg::of(K::Avg, 2),
                                 Agg::of(K::Min, 3),
                                 Agg::of(K::Max, 3),
                                 Agg::of(K::CountDistinct, 4),
                                 Agg::of(K::SumDistinct, 4),
                                 Agg::of(K::AvgDistinct, 4)};
  const std::vector<Value> key = {Value::text("a"), Value::integer(7)};
  auto blob = s.to_blob(aggs, key);
  ASSERT_TRUE(blob.ok());
  auto back = inc::AggregateState::from_blob(blob.value());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(shown(back.value().second), shown(key));
  EXPECT_EQ(shown(back.value().first.to_values(aggs)), shown(s.to_values(aggs)));
  std::vector<Value> want = ints({4});
  for (double f : {10.5, 3.0}) want.push_back(Value::from_f64(f));
  want.push_back(Value::text("a"));
  want.push_back(Value::integer(99));
  want.push_back(Value::integer(2));
  for (double f : {7.0, 3.5}) want.push_back(Value::from_f64(f));
  EXPECT_EQ(shown(s.to_values(aggs)), shown(want));

  // A state with count 5, no aggregates and key ("a", 7) is the record
  // (2, "a", 7, 5, 0).
  inc::AggregateState five;
  five.count = 5;
  auto small = five.to_blob({}, key);
  ASSERT_TRUE(small.ok());
  auto rec = types::ImmutableRecord::from_values(std::span<const Value>(
      std::vector<Value>{Value::integer(2), Value::text("a"), Value::integer(7), Value::integer(5),
                         Value::integer(0)}));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(small.value(), std::move(rec).value().into_payload());
}

TEST(AggregateState, OutputColumnsOfEmptiedGroups) {
  inc::AggregateState s;
  s.avgs[0] = {0.0, 0};      // every row removed
  s.distinct_counts[1] = 2;  // a distinct count without a distinct sum
  s.sums[2] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Agg> aggs = {Agg::of(K::Avg, 0), Agg::of(K::AvgDistinct, 1), Agg::of(K::Sum, 2),
                                 Agg::of(K::Min, 5), Agg::of(K::Sum, 6)};
  EXPECT_EQ(shown(s.to_values(aggs)), shown({Value::null(), Value::from_f64(0.0), Value::null(),
                                             Value::null(), Value::from_f64(0.0)}));
}

TEST(AggregateState, MalformedFormsAreRefused) {
  const Value f = Value::from_f64(1.5);
  struct Case {
    std::vector<Value> values;
    std::string error;
  };
  auto with = [](std::vector<Value> head, std::vector<Value> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {{}, "Aggregate state missing count"},
      {{Value::text("x")}, "Expected Integer for count, got "},
      {ints({1}), "Missing number of aggregates"},
      {{Value::integer(1), f}, "Expected Integer for aggregate count, got "},
      {ints({1, 1}), "Missing aggregate type code"},
      {ints({1, 1, 8}), "Unknown aggregate type code: "},
      {with(ints({1, 1}), {f}), "Unknown aggregate type code: "},
      {ints({1, 1, 1}), "Missing SUM column index"},
      {with(ints({1, 1, 3}), {f}), "Expected Integer for MIN column index, got "},
      {ints({1, 1, 1, 0, 3}), "Expected Float for SUM value, got "},
      {with(ints({1, 1, 1, 0}), {Value::null()}), "Expected Float for SUM value, got "},
      {ints({1, 1, 2, 0}), "Missing AVG sum value"},
      {ints({1, 1, 2, 0, 4}), "Expected Float for AVG sum, got "},
      {with(ints({1, 1, 2, 0}), {f}), "Missing AVG count value"},
      {ints({1, 1, 3, 0}), "Missing MIN has_value flag"},
      {ints({1, 1, 4, 0, 1}), "Missing MAX value"},
      {ints({1, 1, 5, 0}), "Missing COUNT(DISTINCT) value"},
      {ints({1, 1, 6, 0, 1}), "Missing SUM(DISTINCT) sum"},
      {with(ints({1, 1, 7, 0}), {f}), "Expected Integer for AVG(DISTINCT) count, got "},
  };
  for (const Case& c : cases) {
    auto r = inc::AggregateState::from_value_vector(c.values);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
        << r.error().to_string() << " / " << c.error;
  }
  // A MIN flag other than 1 stands alone; descriptors need not match any
  // operator's list.
  auto flagged = inc::AggregateState::from_value_vector(ints({3, 2, 3, 0, 2, 0}));
  ASSERT_TRUE(flagged.ok()) << flagged.error().to_string();
  EXPECT_TRUE(flagged.value().mins.empty());
  EXPECT_EQ(flagged.value().count, 3);

  auto blob = [](std::vector<Value> vs) {
    auto rec = types::ImmutableRecord::from_values(std::span<const Value>(vs));
    return std::move(rec).value().into_payload();
  };
  const std::vector<Case> blobs = {
      {{Value::text("k")}, "Expected Integer for group key count, got "},
      {ints({-1}), "Negative group key count: -1"},
      {ints({3, 1, 2}), "Blob too short: expected at least 3 values for group key, got 2"},
  };
  for (const Case& c : blobs) {
    auto r = inc::AggregateState::from_blob(blob(c.values));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A NaN sum is stored as NULL, and that record is refused when read.
  inc::AggregateState nan;
  nan.sums[0] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Agg> sum = {Agg::of(K::Sum, 0)};
  auto r = inc::AggregateState::from_blob(nan.to_blob(sum, {}).value());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("Expected Float for SUM value, got "), std::string::npos);
}

TEST(AggregateState, DistinctValueIdentityIsTheRowOfColumnAndValue) {
  EXPECT_EQ(inc::hash_value(Value::text("a"), 2),
            inc::HashableRow(2, {Value::text("a")}).cached_hash());
  EXPECT_NE(inc::hash_value(Value::text("a"), 2), inc::hash_value(Value::text("a"), 3));
}

TEST(AggregateGroupKey, TextFormOfEveryValueKind) {
  const Value json = Value::text("{\"a\":1}", types::TextSubtype::Json);
  struct Case {
    std::vector<Value> key;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{Value::null(), Value::from_f64(1.0), Value::integer(3)},
       "Null,Numeric(Float(NonNan(1.0))),Numeric(Integer(3))"},
      {{Value::integer(-7)}, "Numeric(Integer(-7))"},
      {{Value::from_f64(2.5)}, "Numeric(Float(NonNan(2.5)))"},
      {{Value::from_f64(0.25)}, "Numeric(Float(NonNan(0.25)))"},
      {{Value::from_f64(-0.0)}, "Numeric(Float(NonNan(-0.0)))"},
      {{Value::from_f64(1e16)}, "Numeric(Float(NonNan(1e16)))"},
      {{Value::from_f64(1.5e-7)}, "Numeric(Float(NonNan(1.5e-7)))"},
      {{Value::from_f64(123456.0)}, "Numeric(Float(NonNan(123456.0)))"},
      {{Value::from_f64(1.0 / 0.0)}, "Numeric(Float(NonNan(inf)))"},
      {{Value::blob({1, 255})}, "Blob([1, 255])"},
      {{Value::blob({})}, "Blob([])"},
      {{Value::text("it's")}, "Text(Text { value: \"it's\", subtype: Text })"},
      {{Value::text("a\"b\\c\td\ne\r")},
       "Text(Text { value: \"a\\\"b\\\\c\\td\\ne\\r\", subtype: Text })"},
      {{Value::text(std::string("x\0\x01", 3))},
       "Text(Text { value: \"x\\0\\u{1}\", subtype: Text })"},
      // A combining mark is escaped, a precomposed letter is not.
      {{Value::text("e\xcc\x81 \xc3\xa9")},
       "Text(Text { value: \"e\\u{301} \xc3\xa9\", subtype: Text })"},
      {{json}, "Text(Text { value: \"{\\\"a\\\":1}\", subtype: Json })"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(inc::group_key_to_string(c.key), c.text);
  // Equal characters of the two text subtypes, and 1 beside 1.0, are two
  // groups.
  EXPECT_NE(inc::group_key_to_string({{Value::text("{}")}}),
            inc::group_key_to_string({{Value::text("{}", types::TextSubtype::Json)}}));
  EXPECT_NE(inc::group_key_to_string({{Value::integer(1)}}),
            inc::group_key_to_string({{Value::from_f64(1.0)}}));
}

TEST(AggregateGroupKey, KeyValuesAndStateRowKeys) {
  const std::vector<Value> row = {Value::integer(1), Value::text("a")};
  const std::vector<std::size_t> by = {1, 0, 5};
  EXPECT_EQ(shown(inc::extract_group_key(by, row)),
            shown({Value::text("a"), Value::integer(1), Value::null()}));

  EXPECT_EQ(inc::storage_id(3, 5, inc::StateRowKind::Distinct).value(), 196630);
  EXPECT_EQ(inc::storage_id(3, 0, inc::StateRowKind::Aggregate).value(), 3 * 65536);
  EXPECT_EQ(inc::storage_id(1, 16383, inc::StateRowKind::MinMax).value(), 65536 + 16383 * 4 + 1);
  auto too_large = inc::storage_id(1, 16384, inc::StateRowKind::MinMax);
  ASSERT_FALSE(too_large.ok());
  EXPECT_NE(too_large.error().to_string().find("Column index too large"), std::string::npos);

  // Without GROUP BY the one group's id is 16 zero bytes, not the UUID of
  // the empty text.
  EXPECT_EQ(inc::group_zset_id("", false), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(inc::Hash128{}.to_hex(), "00000000000000000000000000000000");
  const auto id = inc::group_zset_id("Numeric(Integer(3))", true);
  inc::Hash128 h;
  std::copy(id.begin(), id.end(), h.uuid.begin());
  EXPECT_EQ(h.to_hex(), "8bf24969e4125661911bf04622445e2f");

  auto key = inc::state_row_key(196608, id, Value::blob(std::vector<std::uint8_t>(16, 0)));
  ASSERT_TRUE(key.ok());
  auto back = types::immutable_record::values_owned(key.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(shown(back.value()), shown({Value::integer(196608), Value::blob(id),
                                        Value::blob(std::vector<std::uint8_t>(16, 0))}));
}

}  // namespace
