// ANALYZE's accumulator: counting changed key prefixes, its byte form and
// the statistics text, and the three functions over it.
#include <gtest/gtest.h>

#include "engine/core/functions/functions.h"
#include "engine/core/functions/stat_accum.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::functions {
namespace {

using types::Value;
using types::ValueRef;

Value call(std::string_view name, std::vector<Value> args) {
  auto f = lookup_scalar(name, args.size());
  EXPECT_TRUE(f.ok() && f.value()) << name;
  std::vector<ValueRef> refs;
  for (const auto& a : args) refs.push_back(a.as_ref());
  vdbe::FunctionCallContext ctx;
  auto r = f.value()->call(refs, ctx);
  EXPECT_TRUE(r.ok()) << name;
  return r.ok() ? std::move(r).value() : Value::null();
}

TEST(StatAccum, AnIndexOnTwoColumnsCountsEachPrefix) {
  // The rows (1,1), (1,2), (2,2): the first differs everywhere, the second
  // from column 1, the third from column 0.
  StatAccum a = StatAccum::make(2);
  for (std::uint64_t start : {0, 1, 0}) a.push(start);
  EXPECT_EQ(a.distinct, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(a.rows, 3u);
  EXPECT_EQ(a.get_stat1(), "3 2 1");
  // No column differs: only the row count moves.
  a.push(2);
  EXPECT_EQ(a.get_stat1(), "4 2 2");
  EXPECT_EQ(StatAccum::make(3).get_stat1(), "");
}

TEST(StatAccum, TheByteFormRoundTripsAndShortFormsAreRefused) {
  StatAccum a = StatAccum::make(2);
  a.push(0);
  const auto bytes = a.to_bytes();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[0], 2);  // little-endian key column count
  EXPECT_EQ(bytes[8], 1);  // then the row count
  auto back = StatAccum::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->distinct, a.distinct);
  EXPECT_EQ(back->rows, 1u);
  // Extra bytes are ignored; too few for the count given are no
  // accumulator, and a huge count does not overflow the check.
  auto longer = bytes;
  longer.push_back(9);
  EXPECT_TRUE(StatAccum::from_bytes(longer));
  EXPECT_FALSE(StatAccum::from_bytes(std::span(bytes).first(31)));
  EXPECT_FALSE(StatAccum::from_bytes(std::span(bytes).first(15)));
  auto huge = bytes;
  for (int i = 0; i < 8; ++i) huge[static_cast<std::size_t>(i)] = 0xFF;
  EXPECT_FALSE(StatAccum::from_bytes(huge));
}

TEST(StatAccum, TheFunctionsAnswerNullForWhatIsNoAccumulator) {
  Value acc = call("stat_init", {Value::integer(1)});
  ASSERT_TRUE(acc.is_blob());
  EXPECT_TRUE(call("stat_get", {acc}).is_null());  // no rows yet
  acc = call("stat_push", {acc, Value::integer(0)});
  acc = call("stat_push", {acc, Value::integer(1)});
  acc = call("stat_push", {acc, Value::text("x")});  // no integer: column 0
  EXPECT_EQ(call("stat_get", {acc}).display(), "3 2");
  EXPECT_TRUE(call("stat_push", {Value::text("acc"), Value::integer(0)}).is_null());
  EXPECT_TRUE(call("stat_push", {Value::blob({1, 2}), Value::integer(0)}).is_null());
  EXPECT_TRUE(call("stat_get", {Value::integer(3)}).is_null());
  // A count that is no integer counts as 0 columns.
  Value none = call("stat_init", {Value::text("two")});
  none = call("stat_push", {none, Value::integer(0)});
  EXPECT_EQ(call("stat_get", {none}).display(), "1");
}

}  // namespace
}  // namespace qorda_core::functions
