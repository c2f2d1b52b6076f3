// Rows, deltas and Z-sets of the incremental circuits: the content hash is
// the name-based UUID of the row's tagged text (expected values from an
// independent UUID implementation), consolidation sums weights and drops
// what cancels, and a seek finds the entries of one rowid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/incremental/dbsp.h"
#include "engine/core/types/compare.h"

namespace {

namespace inc = qorda_core::incremental;
namespace types = qorda_core::types;
using types::Value;

Value blob(std::vector<std::uint8_t> b) { return Value::blob(std::move(b)); }

TEST(Dbsp, RowHashIsTheNameBasedUuidOfTheTaggedValues) {
  struct Case {
    std::int64_t rowid;
    std::vector<Value> values;
    const char* hex;
  };
  std::vector<Case> cases;
  cases.push_back({5, {Value::integer(1), Value::text("abc")}, "0827c5e7102e59dd9f19b4e9eebd5144"});
  cases.push_back({5, {Value::null()}, "196436484ca755f1a636a6e091c97781"});
  cases.push_back(
      {-7, {Value::from_f64(1.0), blob({0x00, 0xff})}, "68dfad3acbfa53418f66e8bb71cab9b6"});
  for (const Case& c : cases) {
    EXPECT_EQ(inc::HashableRow(c.rowid, c.values).cached_hash().to_hex(), c.hex) << c.rowid;
  }
  EXPECT_EQ(inc::Hash128::hash_values({}).to_hex(), "4ebd020883285d698c44ec50939c0967");
}

TEST(Dbsp, HashTellsApartWhatTheOrderCallsEqual) {
  auto hash = [](std::int64_t rowid, Value v) {
    return inc::HashableRow(rowid, {std::move(v)}).cached_hash();
  };
  inc::HashableRowLess less;
  const inc::HashableRow one(1, {Value::integer(1)});
  const inc::HashableRow one_real(1, {Value::from_f64(1.0)});
  EXPECT_FALSE(less(one, one_real) || less(one_real, one));
  EXPECT_NE(one.cached_hash(), one_real.cached_hash());
  EXPECT_FALSE(one == one_real);
  EXPECT_NE(hash(1, Value::from_f64(0.0)), hash(1, Value::from_f64(-0.0)));
  EXPECT_EQ(hash(1, Value::text("{}", types::TextSubtype::Json)), hash(1, Value::text("{}")));
  EXPECT_NE(hash(1, Value::null()), hash(1, Value::text("")));
  EXPECT_NE(hash(1, Value::text("a")), hash(2, Value::text("a")));
  EXPECT_NE(hash(1, Value::text("a")), hash(1, Value::text("b")));
  EXPECT_EQ(hash(3, Value::text("a")), hash(3, Value::text("a")));
}

TEST(Dbsp, ConsolidationSumsWeightsAndDropsWhatCancels) {
  inc::Delta d;
  d.insert(1, {Value::text("a")});
  d.remove(1, {Value::text("a")});  // cancels
  d.insert(2, {Value::text("b")});
  d.insert(2, {Value::text("b")});  // weight 2
  d.remove(3, {Value::text("c")});  // stays at -1
  d.push(inc::HashableRow(4, {Value::text("d")}), 0);
  const inc::SimpleZSet z = inc::SimpleZSet::from_delta(d);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& [row, w] : z.entries()) got.emplace_back(row.rowid(), w);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {3, -1}}));
  EXPECT_EQ(d.size(), 6u);  // the delta itself is left as recorded
}

TEST(Dbsp, SeekFindsEveryEntryOfTheChosenRowid) {
  inc::Delta d;
  d.insert(5, {Value::text("z")});
  d.insert(5, {Value::text("a")});
  d.insert(8, {Value::integer(1)});
  const inc::SimpleZSet z = inc::SimpleZSet::from_delta(d);
  const inc::SimpleZSet empty;
  using Op = types::SeekOp;
  struct Case {
    std::int64_t key;
    Op op;
    std::vector<std::string> want;  // rowid:first value, in order
  };
  const std::vector<Case> cases = {
      {5, Op::ge(false), {"5:a", "5:z"}},
      {9, Op::le(false), {"8:1"}},
      {7, Op::le(false), {"5:a", "5:z"}},
      {5, Op::gt(), {"8:1"}},
      {5, Op::lt(), {}},
      {4, Op::ge(true), {}},
      {8, Op::le(true), {"8:1"}},
      {6, Op::ge(false), {"8:1"}},
  };
  auto text = [](const std::vector<std::pair<inc::HashableRow, std::int64_t>>& rows) {
    std::vector<std::string> out;
    for (const auto& [row, w] : rows) {
      const Value& v = row.values().at(0);
      out.push_back(
          std::to_string(row.rowid()) + ":" +
          (v.is_text() ? std::string(v.as_text().value()) : std::to_string(*v.as_integer())));
    }
    return out;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(z.seek(c.key, c.op)), c.want) << c.key << " " << c.op.debug_string();
    EXPECT_TRUE(empty.seek(c.key, c.op).empty());
  }
}

}  // namespace
