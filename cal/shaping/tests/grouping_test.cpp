// Field values for shaping, group keys and runs, the ORDER BY and GROUP BY
// orders, grouped COUNT and the aggregate arithmetic with its warning.
#include <gtest/gtest.h>

#include "cal/shaping/grouping.h"

namespace ombry_cal::shaping {
namespace {

using json = nlohmann::json;

CalGrainResult with(const std::string& id, const char* fields) {
  CalGrainResult g;
  g.hash = id;
  g.grain_type = "fact";
  g.fields = json::parse(fields);
  return g;
}

std::vector<std::string> ids(const std::vector<CalGrainResult>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.hash);
  return out;
}

const std::string kDot = " \xC2\xB7 ";

TEST(Grouping, OrderByKindsAndDirections) {
  // Values: string b, 10, missing, 2, true, null, string a, [1].
  std::vector<CalGrainResult> gs = {
      with("b", R"({"x":"b"})"), with("10", R"({"x":10})"),   with("m", R"({})"),
      with("2", R"({"x":2})"),   with("t", R"({"x":true})"),  with("n", R"({"x":null})"),
      with("a", R"({"x":"a"})"), with("arr", R"({"x":[1]})"),
  };
  const std::vector<std::string> asc = {"m", "a", "b", "2", "10", "arr", "n", "t"};
  EXPECT_EQ(ids(sort_grains_by(gs, "x", false)), asc);
  EXPECT_EQ(ids(sort_grains_by(gs, "x", true)), std::vector<std::string>(asc.rbegin(), asc.rend()));
  // false sorts before null and true; objects last.
  std::vector<CalGrainResult> more = {with("o", R"({"x":{"a":1}})"), with("f", R"({"x":false})"),
                                      with("t", R"({"x":true})"), with("n", R"({"x":null})")};
  EXPECT_EQ(ids(sort_grains_by(more, "x", false)), (std::vector<std::string>{"f", "n", "t", "o"}));
}

TEST(Grouping, OrderByTiesKeepInputOrder) {
  std::vector<CalGrainResult> none = {with("1", "{}"), with("2", R"({"y":1})"), with("3", "{}")};
  EXPECT_EQ(ids(sort_grains_by(none, "x", false)), ids(none));
  EXPECT_EQ(ids(sort_grains_by(none, "x", true)), ids(none));
  std::vector<CalGrainResult> equal = {with("1", R"({"x":5})"), with("2", R"({"x":5.0})"),
                                       with("3", R"({"x":5})")};
  EXPECT_EQ(ids(sort_grains_by(equal, "x", false)), ids(equal));
  EXPECT_EQ(ids(sort_grains_by(equal, "x", true)), ids(equal));
  // 2^53 and 2^53 + 1 are one float.
  std::vector<CalGrainResult> big = {with("p", R"({"x":9007199254740993})"),
                                     with("q", R"({"x":9007199254740992})")};
  EXPECT_EQ(ids(sort_grains_by(big, "x", false)), ids(big));
  // A dotted name reads a nested value; the record's own members are not fields.
  std::vector<CalGrainResult> nested = {with("1", R"({"m":{"v":2}})"),
                                        with("2", R"({"m":"{\"v\":1}"})")};
  EXPECT_EQ(ids(sort_grains_by(nested, "m.v", false)), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(pipeline_value(with("h", "{}"), "hash").missing());
}

TEST(Grouping, KeyParts) {
  auto g = with("1", R"({"s":"5","n":5,"f":2.5,"z":null,"t":true,"a":[1, 2],"o":{"k":"v"}})");
  EXPECT_EQ(
      group_key_parts(g, {"s", "n", "f", "z", "t", "a", "o", "missing"}),
      (std::vector<std::string>{"5", "5", "2.5", "null", "true", "[1,2]", R"({"k":"v"})", ""}));
  EXPECT_EQ(group_key_of(with("1", R"({"a":"x","b":1})"), {"a", "b"}), "x" + kDot + "1");
  EXPECT_EQ(group_key_of(with("1", "{}"), {"a", "b"}), kDot);
  EXPECT_EQ(group_key_of(with("1", R"({"a":"null"})"), {"a"}),
            group_key_of(with("2", R"({"a":null})"), {"a"}));
}

TEST(Grouping, CollectGroupsJoinsNeighboursOnly) {
  std::vector<CalGrainResult> gs = {with("1", R"({"a":"x"})"), with("2", R"({"a":"x"})"),
                                    with("3", R"({"a":"y"})"), with("4", R"({"a":"x"})")};
  auto groups = collect_groups(gs, {"a"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "x");
  EXPECT_EQ(groups[0].members.size(), 2u);
  EXPECT_EQ(groups[1].key, "y");
  EXPECT_EQ(groups[2].key, "x");
  EXPECT_EQ(groups[2].members[0], &gs[3]);
}

TEST(Grouping, GroupByCreationTimeAndEmptyKeyLast) {
  std::vector<CalGrainResult> gs = {with("x30", R"({"a":"x","created_at_sec":30})"),
                                    with("m10", R"({"created_at_sec":10})"),
                                    with("y20", R"({"a":"y","created_at_sec":20})"),
                                    with("x5", R"({"a":"x","created_at_sec":5})")};
  EXPECT_EQ(ids(group_grains_by_field(gs, {"a"})),
            (std::vector<std::string>{"x5", "x30", "y20", "m10"}));
  // No times: key order, empty key last, input order within a group.
  std::vector<CalGrainResult> untimed = {with("1", R"({"a":"b"})"), with("2", R"({"a":""})"),
                                         with("3", R"({"a":"a"})"), with("4", "{}"),
                                         with("5", R"({"a":"b"})"), with("6", R"({"a":5})"),
                                         with("7", R"({"a":"5"})")};
  EXPECT_EQ(ids(group_grains_by_field(untimed, {"a"})),
            (std::vector<std::string>{"6", "7", "3", "1", "5", "2", "4"}));
  // A grain without a time comes before timed ones inside its group.
  std::vector<CalGrainResult> mixed = {with("t", R"({"a":"x","created_at_sec":1})"),
                                       with("u", R"({"a":"x","created_at_sec":"soon"})")};
  EXPECT_EQ(ids(group_grains_by_field(mixed, {"a"})), (std::vector<std::string>{"u", "t"}));
  // Two fields, neither present: the key is the separator, not empty.
  std::vector<CalGrainResult> two = {with("n", R"({"created_at_sec":1})"),
                                     with("x", R"({"a":"x","b":1,"created_at_sec":2})")};
  EXPECT_EQ(ids(group_grains_by_field(two, {"a", "b"})), (std::vector<std::string>{"n", "x"}));
}

TEST(Grouping, CountByFields) {
  std::vector<CalGrainResult> gs;
  for (const char* k : {"b", "b", "b", "a", "c", "c", "c"}) {
    gs.push_back(with(k, (std::string(R"({"k":")") + k + "\"}").c_str()));
  }
  auto counts = count_by_fields(gs, {"k"});
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].key, "b");
  EXPECT_EQ(counts[0].count, 3u);
  EXPECT_EQ(counts[1].key, "c");
  EXPECT_EQ(counts[2].key, "a");
  EXPECT_EQ(counts[2].count, 1u);
  // Separated runs of one key stay separate rows.
  std::vector<CalGrainResult> runs = {with("1", R"({"k":"a"})"), with("2", R"({"k":"b"})"),
                                      with("3", R"({"k":"a"})")};
  auto rows = count_by_fields(runs, {"k"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "a");
  EXPECT_EQ(rows[1].key, "a");
  EXPECT_EQ(rows[2].key, "b");
}

struct AggCase {
  const char* name;
  const char* values;  // JSON array; "missing" strings stand for an absent field
  AggregateFn::Kind fn;
  const char* expected;  // compact JSON of the value
  std::uint64_t counted, skipped, missing;
};

TEST(Grouping, AggregateTable) {
  const AggCase cases[] = {
      {"sum mixed", R"([1, 2.5, "x"])", AggregateFn::sum, "3.5", 2, 1, 0},
      {"sum ints", "[1, 2]", AggregateFn::sum, "3", 2, 0, 0},
      {"avg ints", "[1, 2]", AggregateFn::avg, "1.5", 2, 0, 0},
      {"avg exact", "[2, 4]", AggregateFn::avg, "3.0", 2, 0, 0},
      {"sum none", R"(["missing", "missing"])", AggregateFn::sum, "0", 0, 0, 2},
      {"min none", R"(["missing"])", AggregateFn::min, "null", 0, 0, 1},
      {"max none", R"(["missing"])", AggregateFn::max, "null", 0, 0, 1},
      {"avg none", R"(["missing"])", AggregateFn::avg, "null", 0, 0, 1},
      {"null is missing", "[null, 1]", AggregateFn::sum, "1", 1, 0, 1},
      {"bool skipped", "[true, [1], {}]", AggregateFn::max, "null", 0, 3, 0},
      {"min keeps first kind", "[2.0, 2]", AggregateFn::min, "2.0", 2, 0, 0},
      {"max keeps first kind", "[1, 1.0]", AggregateFn::max, "1", 2, 0, 0},
      {"min negative", "[3, -7, 2]", AggregateFn::min, "-7", 3, 0, 0},
      {"sum past u64", "[18446744073709551615, 1]", AggregateFn::sum, "1.8446744073709552e+19", 2,
       0, 0},
      {"sum u64 max", "[18446744073709551614, 1]", AggregateFn::sum, "18446744073709551615", 2, 0,
       0},
      {"sum overflowing float", "[1e308, 1e308]", AggregateFn::sum, "null", 2, 0, 0},
      {"empty", "[]", AggregateFn::sum, "0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Aggregator agg;
    json values = json::parse(c.values);
    std::vector<CalGrainResult> gs;
    for (const auto& v : values) {
      CalGrainResult g;
      if (!(v.is_string() && v == "missing")) g.fields["v"] = v;
      gs.push_back(std::move(g));
    }
    for (const auto& g : gs) agg.add(pipeline_value(g, "v"));
    AggregateFn fn{c.fn};
    EXPECT_EQ(agg.finish(fn).dump(), c.expected) << c.name;
    EXPECT_EQ(agg.count(), c.counted) << c.name;
    EXPECT_EQ(agg.tally().skipped, c.skipped) << c.name;
    EXPECT_EQ(agg.tally().missing, c.missing) << c.name;
  }
}

TEST(Grouping, TallyWarning) {
  std::vector<std::string> w;
  AggTally{0, 0}.warn(AggregateFn{AggregateFn::sum}, "confidence", 3, w);
  EXPECT_TRUE(w.empty());
  AggTally{1, 0}.warn(AggregateFn{AggregateFn::sum}, "confidence", 3, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(
      w[0],
      "CAL-W020: SUM confidence left out 1 of 3 grains \xE2\x80\x94 1 carried a value that is "
      "not a number and 0 carried none \xE2\x80\x94 so it is an aggregate over the rest, not "
      "over every row. Narrow the query with WHERE to the grains that carry the value.");
}

TEST(Grouping, GroupedAggregateOrderAndOneWarning) {
  std::vector<CalGrainResult> gs = {
      with("1", R"({"k":"d","v":5})"), with("2", R"({"k":"a"})"), with("3", R"({"k":"b","v":7})"),
      with("4", R"({"k":"c","v":5})"), with("5", R"({"k":"c","v":"x"})")};
  std::vector<std::string> w;
  auto max = aggregate_by_fields(gs, {"k"}, AggregateFn{AggregateFn::max}, "v", w);
  std::vector<std::string> keys;
  for (const auto& e : max) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "d", "a"}));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("MAX v left out 2 of 5 grains \xE2\x80\x94 1 carried"), std::string::npos);
  EXPECT_EQ(max[1].count, 2u);
  EXPECT_TRUE(max[3].value.is_null());
  w.clear();
  auto min = aggregate_by_fields(gs, {"k"}, AggregateFn{AggregateFn::min}, "v", w);
  keys.clear();
  for (const auto& e : min) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST(Grouping, GroupRows) {
  auto one = group_row("x", {"x"}, 3, nullptr, false);
  EXPECT_EQ(one.grain_type, "group");
  EXPECT_EQ(one.hash, "");
  EXPECT_TRUE(one.is_deterministic);
  EXPECT_EQ(one.fields.dump(), R"({"count":3,"key":"x"})");
  json v = 2.5;
  auto two = group_row("x" + kDot + "1", {"x", "1"}, 1, &v, true);
  EXPECT_EQ(two.fields.dump(),
            "{\"count\":1,\"key\":\"x" + kDot + "1\",\"keys\":[\"x\",\"1\"],\"value\":2.5}");
}

}  // namespace
}  // namespace ombry_cal::shaping
