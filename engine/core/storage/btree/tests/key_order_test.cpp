// The order of stored index records against seek keys decided over the
// record bytes: integers of every stored width, texts under bytewise
// collation (short and long serial types), descending columns, keys longer
// and shorter than the record; and the keys it must leave to the general
// comparison. Every order it decides must be the general comparison's.
#include "engine/core/storage/btree/key_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::storage::btree {
namespace {

using types::CollationSeq;
using types::ImmutableRecord;
using types::KeyInfo;
using types::SortOrder;
using types::ValueRef;

constexpr auto kKeyOrderLess = std::strong_ordering::less;
constexpr auto kKeyOrderEqual = std::strong_ordering::equal;
constexpr auto kKeyOrderGreater = std::strong_ordering::greater;

struct KeyOrderCase {
  const char* name;
  std::vector<ValueRef> stored;
  std::vector<ValueRef> key;
  std::vector<KeyInfo> key_info;
  std::strong_ordering tie;
  std::strong_ordering expected;
};

std::vector<KeyInfo> key_order_asc(std::size_t n) { return std::vector<KeyInfo>(n); }

std::vector<KeyInfo> key_order_one(SortOrder order,
                                   CollationSeq collation = CollationSeq::binary()) {
  KeyInfo info;
  info.sort_order = order;
  info.collation = collation;
  return {info};
}

const std::string& key_order_long_text(char last) {
  static std::string a = std::string(99, 'x') + 'a';
  static std::string b = std::string(99, 'x') + 'b';
  return last == 'a' ? a : b;
}

TEST(KeyOrder, DecidesIntegerAndTextKeysAsTheValueOrderDoes) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<KeyOrderCase> cases = {
      {"all equal: the tie-breaker",
       {ValueRef::integer(5), ValueRef::integer(7), ValueRef::integer(100)},
       {ValueRef::integer(5), ValueRef::integer(7)},
       key_order_asc(3),
       kKeyOrderLess,
       kKeyOrderLess},
      {"all equal, other tie-breaker",
       {ValueRef::integer(5), ValueRef::integer(7), ValueRef::integer(100)},
       {ValueRef::integer(5), ValueRef::integer(7)},
       key_order_asc(3),
       kKeyOrderGreater,
       kKeyOrderGreater},
      {"second column decides",
       {ValueRef::integer(5), ValueRef::integer(7), ValueRef::integer(1)},
       {ValueRef::integer(5), ValueRef::integer(8)},
       key_order_asc(3),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"first column decides",
       {ValueRef::integer(6), ValueRef::integer(0)},
       {ValueRef::integer(5), ValueRef::integer(9)},
       key_order_asc(2),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"negative one-byte integer",
       {ValueRef::integer(-3)},
       {ValueRef::integer(2)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"stored constant 0 below 1",
       {ValueRef::integer(0)},
       {ValueRef::integer(1)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"stored constant 1 above 0",
       {ValueRef::integer(1)},
       {ValueRef::integer(0)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"two-byte integer",
       {ValueRef::integer(-300)},
       {ValueRef::integer(-299)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"three-byte integer, equal",
       {ValueRef::integer(70000)},
       {ValueRef::integer(70000)},
       key_order_asc(1),
       kKeyOrderGreater,
       kKeyOrderGreater},
      {"six-byte integer",
       {ValueRef::integer(std::int64_t{1} << 40)},
       {ValueRef::integer((std::int64_t{1} << 40) - 1)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"eight-byte integers at the ends",
       {ValueRef::integer(kMin)},
       {ValueRef::integer(kMax)},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"text below text",
       {ValueRef::text("abc")},
       {ValueRef::text("abd")},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"longer text above its prefix",
       {ValueRef::text("abc")},
       {ValueRef::text("ab")},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"prefix below the longer text",
       {ValueRef::text("ab")},
       {ValueRef::text("abc")},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"empty text below any text",
       {ValueRef::text("")},
       {ValueRef::text("a")},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"equal texts: the tie-breaker",
       {ValueRef::text("same"), ValueRef::integer(3)},
       {ValueRef::text("same")},
       key_order_asc(2),
       kKeyOrderLess,
       kKeyOrderLess},
      {"bytes, not letters: upper case below lower",
       {ValueRef::text("B")},
       {ValueRef::text("a")},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"text of 100 bytes (two-byte serial type)",
       {ValueRef::text(key_order_long_text('a'))},
       {ValueRef::text(key_order_long_text('b'))},
       key_order_asc(1),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"integer then text",
       {ValueRef::integer(1), ValueRef::text("b")},
       {ValueRef::integer(1), ValueRef::text("a")},
       key_order_asc(2),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"descending column reverses",
       {ValueRef::integer(5)},
       {ValueRef::integer(3)},
       key_order_one(SortOrder::Desc),
       kKeyOrderEqual,
       kKeyOrderLess},
      {"descending text column reverses",
       {ValueRef::text("a")},
       {ValueRef::text("b")},
       key_order_one(SortOrder::Desc),
       kKeyOrderEqual,
       kKeyOrderGreater},
      {"key longer than the record: the tie-breaker",
       {ValueRef::integer(5)},
       {ValueRef::integer(5), ValueRef::integer(6)},
       key_order_asc(2),
       kKeyOrderGreater,
       kKeyOrderGreater},
  };
  for (const KeyOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ImmutableRecord rec = ImmutableRecord::from_values(c.stored).value();
    std::strong_ordering got = kKeyOrderEqual;
    ASSERT_TRUE(index_order_in_place(rec.get_payload(), c.key, c.key_info, c.tie, got));
    EXPECT_EQ(got, c.expected);
    const auto general =
        types::compare_records_generic(rec.get_payload(), c.key, c.key_info, 0, c.tie);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(general.value(), c.expected);
  }
}

TEST(KeyOrder, LeavesOtherKeysToTheGeneralComparison) {
  const std::uint8_t bytes[] = {1, 2};
  struct Declined {
    const char* name;
    std::vector<ValueRef> stored;
    std::vector<ValueRef> key;
    std::vector<KeyInfo> key_info;
  };
  const std::vector<Declined> cases = {
      {"stored NULL", {ValueRef::null()}, {ValueRef::integer(1)}, key_order_asc(1)},
      {"stored real", {ValueRef::from_f64(1.5)}, {ValueRef::integer(1)}, key_order_asc(1)},
      {"real key", {ValueRef::integer(1)}, {ValueRef::from_f64(1.5)}, key_order_asc(1)},
      {"blobs", {ValueRef::blob(bytes)}, {ValueRef::blob(bytes)}, key_order_asc(1)},
      {"integer against text", {ValueRef::integer(1)}, {ValueRef::text("1")}, key_order_asc(1)},
      {"text against integer", {ValueRef::text("1")}, {ValueRef::integer(1)}, key_order_asc(1)},
      {"text under NOCASE",
       {ValueRef::text("a")},
       {ValueRef::text("A")},
       key_order_one(SortOrder::Asc, CollationSeq::nocase())},
      {"second column a NULL",
       {ValueRef::integer(1), ValueRef::null()},
       {ValueRef::integer(1), ValueRef::integer(2)},
       key_order_asc(2)},
  };
  for (const Declined& c : cases) {
    SCOPED_TRACE(c.name);
    const ImmutableRecord rec = ImmutableRecord::from_values(c.stored).value();
    std::strong_ordering got = kKeyOrderEqual;
    EXPECT_FALSE(index_order_in_place(rec.get_payload(), c.key, c.key_info, kKeyOrderEqual, got));
  }
  // Bytes that are no sound record: an empty payload, a header longer than
  // the payload, an integer whose bytes are missing.
  const std::vector<std::vector<std::uint8_t>> damaged = {{}, {5, 1}, {2, 4, 0}};
  const std::vector<ValueRef> key = {ValueRef::integer(1)};
  for (const auto& payload : damaged) {
    std::strong_ordering got = kKeyOrderEqual;
    EXPECT_FALSE(index_order_in_place(payload, key, key_order_asc(1), kKeyOrderEqual, got));
  }
}

// Keys of more columns than are read in place: an order decided in the
// first columns stands, and a record equal through them is never answered
// with the tie-breaker while a later column still differs.
TEST(KeyOrder, KeysLongerThanTheColumnsReadInPlace) {
  std::vector<ValueRef> stored;
  std::vector<ValueRef> key;
  for (std::int64_t i = 0; i < 12; ++i) {
    stored.push_back(ValueRef::integer(i));
    key.push_back(ValueRef::integer(i));
  }
  const auto info = key_order_asc(12);
  struct LongKeyCase {
    const char* name;
    std::size_t changed;  // the key column made larger by one
  };
  for (const LongKeyCase c :
       {LongKeyCase{"third column decides", 2}, LongKeyCase{"eighth column decides", 7},
        LongKeyCase{"ninth column decides", 8}, LongKeyCase{"last column decides", 11}}) {
    SCOPED_TRACE(c.name);
    std::vector<ValueRef> k = key;
    k[c.changed] = ValueRef::integer(static_cast<std::int64_t>(c.changed) + 1);
    const ImmutableRecord rec = ImmutableRecord::from_values(stored).value();
    std::strong_ordering got = kKeyOrderEqual;
    if (index_order_in_place(rec.get_payload(), k, info, kKeyOrderGreater, got)) {
      EXPECT_EQ(got, kKeyOrderLess);
    } else {
      EXPECT_GE(c.changed, 8u) << "declined an order decided in the first eight columns";
    }
    const auto general =
        types::compare_records_generic(rec.get_payload(), k, info, 0, kKeyOrderGreater);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(general.value(), kKeyOrderLess);
  }
  // Equal through a record that ends first: the tie-breaker, as the general
  // comparison gives it.
  const std::vector<ValueRef> short_stored(stored.begin(), stored.begin() + 9);
  const ImmutableRecord rec = ImmutableRecord::from_values(short_stored).value();
  std::strong_ordering got = kKeyOrderEqual;
  if (index_order_in_place(rec.get_payload(), key, info, kKeyOrderLess, got))
    EXPECT_EQ(got, kKeyOrderLess);
  EXPECT_EQ(types::compare_records_generic(rec.get_payload(), key, info, 0, kKeyOrderLess).value(),
            kKeyOrderLess);
}

}  // namespace
}  // namespace qorda_core::storage::btree
