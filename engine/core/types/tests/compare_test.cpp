#include "engine/core/types/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/hex.h"

namespace qorda_core::types {
namespace {

using std::strong_ordering;
constexpr auto kLess = strong_ordering::less;
constexpr auto kEqual = strong_ordering::equal;
constexpr auto kGreater = strong_ordering::greater;

TEST(ValueOrder, ClassesAndExactNumbers) {
  struct Case {
    ValueRef a, b;
    strong_ordering want;
    bool equal;
  };
  const Blob x78{0x78};
  const Case cases[] = {
      {ValueRef::integer((1LL << 53) + 1), ValueRef::from_f64(9007199254740992.0), kGreater, false},
      {ValueRef::from_f64(3.5), ValueRef::integer(3), kGreater, false},
      {ValueRef::from_f64(-3.5), ValueRef::integer(-3), kLess, false},
      {ValueRef::from_f64(3.0), ValueRef::integer(3), kEqual, true},
      {ValueRef::integer(3), ValueRef::from_f64(3.0), kEqual, true},
      {ValueRef::from_f64(1e19), ValueRef::integer(INT64_MAX), kGreater, false},
      {ValueRef::from_f64(9223372036854775808.0), ValueRef::integer(INT64_MAX), kGreater, false},
      {ValueRef::integer(INT64_MIN), ValueRef::from_f64(-9223372036854775808.0), kEqual, true},
      {ValueRef::from_f64(-1e19), ValueRef::integer(INT64_MIN), kLess, false},
      {ValueRef::integer(INT64_MAX), ValueRef::from_f64(9223372036854774784.0), kGreater, false},
      {ValueRef::null(), ValueRef::null(), kEqual, true},
      {ValueRef::null(), ValueRef::integer(INT64_MIN), kLess, false},
      {ValueRef::from_f64(-INFINITY), ValueRef::null(), kGreater, false},
      {ValueRef::from_f64(INFINITY), ValueRef::text(""), kLess, false},
      {ValueRef::text("x"), ValueRef::blob(x78), kLess, false},
      {ValueRef::blob({}), ValueRef::text("zzz"), kGreater, false},
      {ValueRef::text("ab"), ValueRef::text("abc"), kLess, false},
      {ValueRef::text("\xC3\xA4"), ValueRef::text("z"), kGreater, false},
      {ValueRef::text("a", TextSubtype::Json), ValueRef::text("a"), kEqual, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug() + " vs " + c.b.debug());
    EXPECT_EQ(cmp(c.a, c.b), c.want);
    EXPECT_EQ(cmp(c.b, c.a), reverse(c.want));
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(ValueOrder, AgreesWithExactRationalOrderNearTwoToThe63) {
  // Walk integers and doubles around the edges where rounding would lie.
  const std::int64_t ints[] = {INT64_MAX,
                               INT64_MAX - 1,
                               INT64_MIN,
                               INT64_MIN + 1,
                               (1LL << 53) + 1,
                               (1LL << 53),
                               -(1LL << 53) - 1,
                               0,
                               -1};
  const double reals[] = {9223372036854775808.0,
                          9223372036854774784.0,
                          -9223372036854775808.0,
                          9007199254740992.0,
                          9007199254740994.0,
                          -9007199254740992.0,
                          -0.0,
                          0.5,
                          -0.5};
  for (std::int64_t i : ints) {
    for (double f : reals) {
      // Exact: compare as long double is not exact either, so use the
      // integer part and fraction.
      const long double fi = static_cast<long double>(f);
      strong_ordering want = kEqual;
      if (fi >= 9223372036854775808.0L) {
        want = kGreater;
      } else if (fi < -9223372036854775808.0L) {
        want = kLess;
      } else {
        const auto t = static_cast<std::int64_t>(f);
        if (t != i) {
          want = t <=> i;
        } else {
          const long double frac = fi - static_cast<long double>(t);
          want = frac > 0 ? kGreater : (frac < 0 ? kLess : kEqual);
        }
      }
      EXPECT_EQ(cmp(ValueRef::from_f64(f), ValueRef::integer(i)), want) << f << " " << i;
    }
  }
}

TEST(Collations, TextRules) {
  struct Case {
    std::string a, b;
    CollationSeq coll;
    strong_ordering want;
  };
  const Case cases[] = {
      {"abc", "ABD", CollationSeq::nocase(), kLess},
      {"abc", "ABC", CollationSeq::nocase(), kEqual},
      {"\xC3\x84"
       "B",
       "\xC3\xA4"
       "b",
       CollationSeq::nocase(), kLess},
      {std::string("a\0b", 3), std::string("a\0c", 3), CollationSeq::nocase(), kEqual},
      {std::string("a\0b", 3), std::string("a\0", 2), CollationSeq::nocase(), kGreater},
      {"[", "a", CollationSeq::nocase(), kLess},  // '[' 0x5B stays below 'a'
      {"a", "a  ", CollationSeq::rtrim(), kEqual},
      {"a\t", "a", CollationSeq::rtrim(), kGreater},
      {"a ", "a\t", CollationSeq::rtrim(), kLess},
      {"abc", "ABD", CollationSeq::binary(), kGreater},
      {"abc", "ABD", CollationSeq::unset(), kGreater},
      {"abc", "ABD", CollationSeq::custom(3), kGreater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b + " " + c.coll.name());
    EXPECT_EQ(compare_immutable_single(ValueRef::text(c.a), ValueRef::text(c.b), c.coll), c.want);
  }
  // Only text pairs use the collation.
  EXPECT_EQ(
      compare_immutable_single(ValueRef::integer(1), ValueRef::text("1"), CollationSeq::nocase()),
      kLess);
  EXPECT_EQ(*compare_with_collation(Value::text("a"), Value::text("A"), std::nullopt), kGreater);
  EXPECT_EQ(*compare_with_collation(Value::text("a"), Value::text("A"), CollationSeq::nocase()),
            kEqual);
}

TEST(Collations, LocaleThroughIcu) {
  auto& reg = LocaleCollationRegistry::global();
  auto id = reg.register_locale("de_DE");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*reg.register_locale("de_DE"), *id);
  EXPECT_EQ(CollationSeq::locale(*id).name(), "de_DE");
  const auto coll = CollationSeq::locale(*id);
  // Bytewise 'z' < 'ä'; in German 'ä' sorts with 'a'.
  EXPECT_EQ(compare_text("\xC3\xA4", "z", coll), kLess);
  EXPECT_EQ(compare_text("a", "B", coll), kLess);
  EXPECT_EQ(compare_text("same", "same", coll), kEqual);
  // Invalid UTF-8 never reaches ICU unrepaired, and the order stays total:
  // two different invalid strings are never equal.
  EXPECT_NE(compare_text("\xFF", "\xFE", coll), kEqual);
  EXPECT_EQ(compare_text("\xFF", "\xFE", coll), reverse(compare_text("\xFE", "\xFF", coll)));
}

TEST(Collations, Names) {
  EXPECT_EQ(CollationSeq::binary().name(), "BINARY");
  EXPECT_EQ(CollationSeq::nocase().name(), "NOCASE");
  EXPECT_EQ(CollationSeq::rtrim().name(), "RTRIM");
  const auto id = CustomCollationNames::global().intern("my_coll");
  EXPECT_EQ(CollationSeq::custom(id).name(), "my_coll");
}

TEST(CompareImmutable, DescendingPutsNullLast) {
  const KeyInfo asc{}, desc{SortOrder::Desc, CollationSeq::binary(), NullsOrder::First};
  const ValueRef null_first[] = {ValueRef::null()};
  const ValueRef one[] = {ValueRef::integer(1)};
  EXPECT_EQ(compare_immutable(null_first, one, std::span(&asc, 1)), kLess);
  EXPECT_EQ(compare_immutable(null_first, one, std::span(&desc, 1)), kGreater);
  const KeyInfo two[] = {asc, {SortOrder::Asc, CollationSeq::nocase(), std::nullopt}};
  const ValueRef a[] = {ValueRef::integer(1), ValueRef::text("X")};
  const ValueRef b[] = {ValueRef::integer(1), ValueRef::text("x")};
  EXPECT_EQ(compare_immutable(a, b, two), kEqual);
}

// A fake schema index, shaped like the catalogue's.
struct FakeColumn {
  SortOrder order;
  std::optional<CollationSeq> collation;
};
struct FakeIndex {
  std::vector<FakeColumn> columns;
  bool has_rowid;
  bool unique;
};

TEST(IndexInfoTest, FromIndexAddsRowidColumn) {
  const FakeIndex idx{
      {{SortOrder::Desc, CollationSeq::nocase()}, {SortOrder::Asc, std::nullopt}}, true, true};
  const IndexInfo info = IndexInfo::new_from_index(idx);
  ASSERT_EQ(info.num_cols, 3u);
  EXPECT_EQ(info.key_info[0].sort_order, SortOrder::Desc);
  EXPECT_EQ(info.key_info[0].collation, CollationSeq::nocase());
  EXPECT_EQ(info.key_info[1].collation, CollationSeq::binary());
  EXPECT_EQ(info.key_info[2], KeyInfo{});
  EXPECT_TRUE(info.has_rowid);
  EXPECT_TRUE(info.is_unique);
  const IndexInfo no_rowid =
      IndexInfo::new_from_index(FakeIndex{{{SortOrder::Asc, {}}}, false, false});
  EXPECT_EQ(no_rowid.num_cols, 1u);
}

IndexInfo info_of(std::size_t n, CollationSeq first = CollationSeq::binary()) {
  IndexInfo info;
  info.key_info.resize(n);
  info.key_info[0].collation = first;
  info.num_cols = n;
  return info;
}

TEST(RecordCompareTest, ChoosesStrategy) {
  const ValueRef i[] = {ValueRef::integer(1)};
  const ValueRef t[] = {ValueRef::text("a")};
  const ValueRef f[] = {ValueRef::from_f64(1.5)};
  const ValueRef n[] = {ValueRef::null()};
  EXPECT_EQ(choose_record_compare(i, info_of(2)).kind(), RecordCompare::Kind::Int);
  EXPECT_EQ(choose_record_compare(t, info_of(2)).kind(), RecordCompare::Kind::String);
  EXPECT_EQ(choose_record_compare(t, info_of(2, CollationSeq::nocase())).kind(),
            RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(f, info_of(2)).kind(), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(n, info_of(2)).kind(), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare({}, info_of(2)).kind(), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(i, info_of(13)).kind(), RecordCompare::Kind::Int);
  EXPECT_EQ(choose_record_compare(i, info_of(14)).kind(), RecordCompare::Kind::Generic);
  EXPECT_EQ(RecordCompare(RecordCompare::Kind::String).debug_name(), "String");
}

// Compares a record with a key under all three strategies; they must agree.
void expect_all(const std::vector<Value>& stored, std::vector<ValueRef> key,
                const std::vector<KeyInfo>& key_info, strong_ordering tie, strong_ordering want) {
  auto rec = ImmutableRecord::from_values(stored);
  ASSERT_TRUE(rec.ok());
  for (auto k :
       {RecordCompare::Kind::Int, RecordCompare::Kind::String, RecordCompare::Kind::Generic}) {
    if (key.empty() && k != RecordCompare::Kind::Generic) continue;
    auto r = RecordCompare(k).compare(rec->get_payload(), key, key_info, tie);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, want) << RecordCompare(k).debug_name();
  }
}

TEST(RecordCompareTest, StrategiesAgree) {
  const std::vector<KeyInfo> asc2(2);
  const std::vector<KeyInfo> desc2 = {{SortOrder::Desc, CollationSeq::binary(), {}},
                                      {SortOrder::Desc, CollationSeq::binary(), {}}};
  const std::vector<KeyInfo> nocase = {{SortOrder::Asc, CollationSeq::nocase(), {}}, {}};
  using V = Value;
  using R = ValueRef;
  expect_all({V::integer(5), V::text("b")}, {R::integer(5), R::text("a")}, asc2, kLess, kGreater);
  expect_all({V::integer(5), V::text("b")}, {R::integer(6)}, asc2, kLess, kLess);
  expect_all({V::integer(5), V::text("b")}, {R::integer(5)}, asc2, kGreater, kGreater);
  expect_all({V::integer(5), V::text("b")}, {R::integer(5)}, desc2, kLess, kLess);
  expect_all({V::integer(5)}, {R::integer(4)}, desc2, kEqual, kLess);
  expect_all({V::text("abc"), V::integer(1)}, {R::text("abd"), R::integer(0)}, asc2, kEqual, kLess);
  expect_all({V::text("ab"), V::integer(1)}, {R::text("abc")}, asc2, kEqual, kLess);
  expect_all({V::text("ABC"), V::integer(1)}, {R::text("abc"), R::integer(1)}, nocase, kGreater,
             kGreater);
  expect_all({V::text("ABC"), V::integer(2)}, {R::text("abc"), R::integer(1)}, nocase, kEqual,
             kGreater);
  expect_all({V::from_f64(2.5), V::null()}, {R::integer(2), R::null()}, asc2, kLess, kGreater);
  expect_all({V::null()}, {R::integer(2)}, asc2, kEqual, kLess);
  expect_all({V::null()}, {R::null()}, desc2, kGreater, kGreater);
  expect_all({V::null(), V::integer(3)}, {R::integer(1), R::integer(3)}, desc2, kEqual, kGreater);
  // Fewer stored columns than key values: the tie-breaker.
  expect_all({V::integer(7)}, {R::integer(7), R::integer(9)}, asc2, kLess, kLess);
  // A stored NaN reads as NULL and sorts below every number.
  expect_all({V::integer(0)}, {R::integer(0)}, asc2, kLess, kLess);
  // No key values: the tie-breaker.
  expect_all({V::integer(1)}, {}, asc2, kGreater, kGreater);
}

// Keys of several integer columns, as index seeks give them: every serial
// width, the constants 0 and 1, negative values, a descending column, and a
// column that is not an integer on one side part way through.
TEST(RecordCompareTest, SeveralIntegerColumns) {
  const std::vector<KeyInfo> asc3(3);
  const std::vector<KeyInfo> mixed = {{SortOrder::Asc, CollationSeq::binary(), {}},
                                      {SortOrder::Desc, CollationSeq::binary(), {}},
                                      {SortOrder::Asc, CollationSeq::binary(), {}}};
  using V = Value;
  using R = ValueRef;
  struct Case {
    std::vector<Value> stored;
    std::vector<ValueRef> key;
    const std::vector<KeyInfo>* info;
    strong_ordering tie;
    strong_ordering want;
  };
  const std::int64_t big = std::int64_t{1} << 40;
  const Case cases[] = {
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(4)},
       &asc3,
       kLess,
       kGreater},
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(6)},
       &asc3,
       kGreater,
       kLess},
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(5)},
       &asc3,
       kGreater,
       kGreater},
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(5), R::integer(9)},
       &asc3,
       kLess,
       kLess},
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(5), R::integer(10)},
       &asc3,
       kEqual,
       kLess},
      // Widths 1, 2, 3, 4, 6 and 8 bytes and the constants 0 and 1.
      {{V::integer(0), V::integer(1), V::integer(-200)},
       {R::integer(0), R::integer(1), R::integer(-201)},
       &asc3,
       kEqual,
       kGreater},
      {{V::integer(70000), V::integer(-70000), V::integer(big)},
       {R::integer(70000), R::integer(-70000), R::integer(big + 1)},
       &asc3,
       kEqual,
       kLess},
      {{V::integer(1 << 20), V::integer(INT64_MIN), V::integer(INT64_MAX)},
       {R::integer(1 << 20), R::integer(INT64_MIN), R::integer(INT64_MAX)},
       &asc3,
       kGreater,
       kGreater},
      // The second column descends.
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(4)},
       &mixed,
       kEqual,
       kLess},
      {{V::integer(3), V::integer(5), V::integer(9)},
       {R::integer(3), R::integer(5), R::integer(8)},
       &mixed,
       kEqual,
       kGreater},
      // Not integers on both sides from the second column on.
      {{V::integer(3), V::from_f64(4.5)}, {R::integer(3), R::integer(4)}, &asc3, kEqual, kGreater},
      {{V::integer(3), V::integer(4)}, {R::integer(3), R::from_f64(4.5)}, &asc3, kEqual, kLess},
      {{V::integer(3), V::text("x")}, {R::integer(3), R::integer(1000)}, &asc3, kEqual, kGreater},
      {{V::integer(3), V::null()}, {R::integer(3), R::integer(-5)}, &asc3, kEqual, kLess},
      // Fewer stored columns than key values.
      {{V::integer(3), V::integer(5)},
       {R::integer(3), R::integer(5), R::integer(1)},
       &asc3,
       kGreater,
       kGreater},
  };
  for (const Case& c : cases) expect_all(c.stored, c.key, *c.info, c.tie, c.want);
}

// A damaged column after the first is reported as the general comparison
// reports it, whichever strategy met it.
TEST(RecordCompareTest, DamagedLaterColumnIsCodedError) {
  // Header of three bytes: a one-byte int, then a two-byte int with only
  // one data byte left.
  const auto rec = *ombry::hex::decode(
      "030102"
      "05"
      "00");
  const std::vector<KeyInfo> ki(2);
  const ValueRef key[] = {ValueRef::integer(5), ValueRef::integer(1)};
  for (auto k : {RecordCompare::Kind::Int, RecordCompare::Kind::Generic}) {
    auto r = RecordCompare(k).compare(rec, key, ki, kEqual);
    ASSERT_FALSE(r.ok()) << RecordCompare(k).debug_name();
    EXPECT_EQ(r.error().message(), "Invalid BEInt16 value");
  }
  // The first column already decides: the damage after it is not read.
  const ValueRef smaller[] = {ValueRef::integer(4), ValueRef::integer(1)};
  EXPECT_EQ(*RecordCompare(RecordCompare::Kind::Int).compare(rec, smaller, ki, kEqual), kGreater);
}

TEST(RecordCompareTest, EmptyRecordIsLessThanAnyKey) {
  const std::vector<KeyInfo> ki(1);
  const ValueRef key[] = {ValueRef::integer(1)};
  for (auto k :
       {RecordCompare::Kind::Int, RecordCompare::Kind::String, RecordCompare::Kind::Generic}) {
    EXPECT_EQ(*RecordCompare(k).compare({}, key, ki, kGreater), kLess);
  }
}

TEST(RecordCompareTest, StoredNaNIsNull) {
  const auto rec = *ombry::hex::decode(
      "0207"
      "7ff8000000000000");
  const std::vector<KeyInfo> ki(1);
  const ValueRef key[] = {ValueRef::from_f64(-INFINITY)};
  EXPECT_EQ(*compare_records_generic(rec, key, ki, 0, kEqual), kLess);
}

TEST(RecordCompareTest, FourteenColumnsGenericSameResult) {
  std::vector<Value> stored;
  std::vector<ValueRef> key;
  for (int i = 0; i < 14; ++i) stored.push_back(Value::integer(i));
  for (int i = 0; i < 14; ++i) key.push_back(ValueRef::integer(i == 13 ? 99 : i));
  const IndexInfo info = info_of(14);
  const RecordCompare rc = choose_record_compare(key, info);
  EXPECT_EQ(rc.kind(), RecordCompare::Kind::Generic);
  auto rec = ImmutableRecord::from_values(stored);
  EXPECT_EQ(*rc.compare(rec->get_payload(), key, info.key_info, kEqual), kLess);
  EXPECT_EQ(*RecordCompare(RecordCompare::Kind::Int)
                 .compare(rec->get_payload(), key, info.key_info, kEqual),
            kLess);
}

struct CorruptCase {
  const char* hex;
  RecordCompare::Kind kind;
  ValueRef key0;
  const char* message;
};

TEST(RecordCompareTest, CorruptRecordsAreCodedErrors) {
  using K = RecordCompare::Kind;
  const CorruptCase cases[] = {
      {"0901", K::Generic, ValueRef::integer(1),
       "Record payload too short: claimed header size 9 but payload only 2 bytes"},
      {"0901", K::Int, ValueRef::integer(1),
       "Record payload too short: claimed header size 9 but payload only 2 bytes"},
      {"0315", K::String, ValueRef::text("a"),
       "Record payload too short: claimed header size 3 but payload only 2 bytes"},
      {"020a", K::Generic, ValueRef::integer(1), "Invalid serial type: 10"},
      {"0202"
       "00",
       K::Generic, ValueRef::integer(1), "Invalid BEInt16 value"},
      {"0205"
       "0000",
       K::Generic, ValueRef::integer(1), "Invalid BEInt48 value"},
      {"0207"
       "00",
       K::Generic, ValueRef::integer(1), "Invalid BEFloat64 value"},
      {"0201", K::Generic, ValueRef::integer(1), "Invalid UInt8 value"},
      {"0202"
       "00",
       K::Int, ValueRef::integer(1), "Invalid 2-byte int"},
      {"0206"
       "00",
       K::Int, ValueRef::integer(1), "Invalid 8-byte int"},
      {"0210"
       "00",
       K::Generic, ValueRef::integer(1), "Invalid Blob value"},
      {"0217"
       "6161",
       K::String, ValueRef::text("a"), "Invalid String value, length 2 < expected length 5"},
      {"0217"
       "6161",
       K::Generic, ValueRef::text("a"), "Invalid String value, length 2 < expected length 5"},
      {"0281", K::Generic, ValueRef::integer(1), "Invalid varint"},
  };
  const std::vector<KeyInfo> ki(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto rec = *ombry::hex::decode(c.hex);
    const ValueRef key[] = {c.key0};
    auto r = RecordCompare(c.kind).compare(rec, key, ki, kEqual);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RecordCompareTest, FastPathWithoutKeyIsInternalError) {
  const auto rec = *ombry::hex::decode(
      "0201"
      "05");
  auto r = RecordCompare(RecordCompare::Kind::Int).compare(rec, {}, {}, kEqual);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::InternalError);
}

}  // namespace
}  // namespace qorda_core::types
