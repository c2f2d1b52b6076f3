// The hash table of hash joins and DISTINCT, and the bloom filter of the
// Filter instructions: which keys meet, NULLs, duplicates in insertion
// order, matched flags and the unmatched walk, clearing, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/vdbe/bloom_filter.h"
#include "engine/core/vdbe/hash_table.h"

namespace qorda_core::vdbe {
namespace {

using types::CollationSeq;
using types::Value;

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::from_f64(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(std::vector<std::uint8_t> b) { return Value::blob(std::move(b)); }

HashTable table(std::vector<CollationSeq> colls = {}, bool track = false) {
  HashTableConfig c;
  c.collations = std::move(colls);
  c.num_keys = 1;
  c.track_matched = track;
  auto t = HashTable::create(std::move(c));
  EXPECT_TRUE(t.ok());
  return std::move(t).value();
}

struct MeetCase {
  const char* name;
  Value stored, probed;
  CollationSeq coll;
  bool meet;
};

TEST(HashTable, WhichKeysMeet) {
  const MeetCase cases[] = {
      {"integer and float of one value", I(3), F(3.0), CollationSeq::binary(), true},
      {"negative zero and zero", F(-0.0), I(0), CollationSeq::binary(), true},
      {"2^53 + 1 and its nearest double", I(9007199254740993), F(9007199254740992.0),
       CollationSeq::binary(), false},
      {"largest integer with itself", I(INT64_MAX), I(INT64_MAX), CollationSeq::binary(), true},
      {"case under BINARY", T("A"), T("a"), CollationSeq::binary(), false},
      {"case under NOCASE", T("Abc"), T("aBC"), CollationSeq::nocase(), true},
      {"trailing spaces under RTRIM", T("x  "), T("x"), CollationSeq::rtrim(), true},
      {"trailing spaces under BINARY", T("x "), T("x"), CollationSeq::binary(), false},
      {"text and blob of the same bytes", T("ab"), B({'a', 'b'}), CollationSeq::binary(), false},
      {"integer and its text", I(1), T("1"), CollationSeq::binary(), false},
      {"blob with itself", B({0, 1, 2}), B({0, 1, 2}), CollationSeq::binary(), true},
      {"NULL with NULL", Value::null(), Value::null(), CollationSeq::binary(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tracking matches keeps the NULL-keyed build row, so only the probe
    // side decides.
    HashTable t = table({c.coll}, true);
    ASSERT_TRUE(t.insert({c.stored}, {T("payload")}, 7).ok());
    ASSERT_TRUE(t.finalize_build().ok());
    auto hit = t.probe({c.probed});
    ASSERT_TRUE(hit.ok());
    EXPECT_EQ(hit.value() != nullptr, c.meet);
    if (c.meet) {
      EXPECT_EQ(hit.value()->rowid, 7);
      EXPECT_EQ(hash_join_key(std::vector<Value>{c.stored}, std::vector<CollationSeq>{c.coll}),
                hash_join_key(std::vector<Value>{c.probed}, std::vector<CollationSeq>{c.coll}));
    }
  }
}

TEST(HashTable, DuplicatesComeBackInInsertionOrderAcrossGrowth) {
  HashTable t = table();
  // Far more rows than the initial buckets, so the table grows while
  // the duplicates arrive.
  for (std::int64_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(t.insert({I(i % 10)}, {I(i)}, i + 1).ok());
  }
  ASSERT_TRUE(t.insert({Value::null()}, {}, 99999).ok());  // dropped: cannot match
  EXPECT_EQ(t.num_entries(), 5000u);
  ASSERT_TRUE(t.finalize_build().ok());
  std::vector<std::int64_t> rowids;
  for (auto e = t.probe({I(3)}); e.ok() && e.value(); e = t.next_match()) {
    rowids.push_back(e.value()->rowid);
  }
  ASSERT_EQ(rowids.size(), 500u);
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    EXPECT_EQ(rowids[i], static_cast<std::int64_t>(4 + 10 * i));
  }
  // A NULL probe finds nothing and leaves nothing to continue.
  auto none = t.probe({Value::null()});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
  auto next = t.next_match();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), nullptr);
}

TEST(HashTable, UnmatchedWalkSkipsMarkedRowsAndReportsNullKeys) {
  HashTable t = table({}, true);
  ASSERT_TRUE(t.insert({I(1)}, {}, 1).ok());
  ASSERT_TRUE(t.insert({I(2)}, {}, 2).ok());
  ASSERT_TRUE(t.insert({Value::null()}, {}, 3).ok());
  ASSERT_TRUE(t.insert({I(2)}, {}, 4).ok());
  ASSERT_TRUE(t.finalize_build().ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    t.reset_matched();
    auto e = t.probe({I(2)});
    ASSERT_TRUE(e.ok() && e.value());
    ASSERT_TRUE(t.mark_current_matched().ok());
    std::vector<std::int64_t> left;
    t.start_unmatched_scan();
    for (;;) {
      auto u = t.next_unmatched();
      ASSERT_TRUE(u.ok() && u.value().is_done());
      if (!u.value().value()) break;
      left.push_back(u.value().value()->rowid);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::int64_t>{1, 3, 4}));
  }
  HashTable fresh = table({}, true);
  ASSERT_TRUE(fresh.finalize_build().ok());
  EXPECT_FALSE(fresh.mark_current_matched().ok());
}

TEST(HashTable, DistinctTreatsNullsAsOneValue) {
  HashTableConfig c;
  c.collations = {CollationSeq::nocase(), CollationSeq::binary()};
  c.num_keys = 2;
  HashTable t = std::move(HashTable::create(c)).value();
  struct Row {
    Value a, b;
    bool fresh;
  };
  const Row rows[] = {
      {Value::null(), Value::null(), true},
      {Value::null(), Value::null(), false},
      {T("x"), Value::null(), true},
      {T("X"), Value::null(), false},
      {T("x"), I(1), true},
      {T("x"), F(1.0), false},
      {T("x"), T("1"), true},
      {Value::null(), I(1), true},
  };
  for (const auto& r : rows) {
    auto got = t.insert_distinct({r.a, r.b});
    ASSERT_TRUE(got.ok() && got.value().is_done());
    EXPECT_EQ(got.value().value(), r.fresh);
  }
  t.clear();
  EXPECT_EQ(t.num_entries(), 0u);
  EXPECT_TRUE(t.insert_distinct({Value::null(), Value::null()}).value().value());
}

// The second key is a duplicate of the first exactly when a DISTINCT of
// the stock library counts the two as one value (count(DISTINCT x) over
// the pair under the column's collation).
TEST(HashTable, DistinctKeysOfEveryKindMeetAsSqlCountsThem) {
  struct Case {
    const char* name;
    CollationSeq coll;
    Value first, second;
    bool duplicate;
  };
  const Case cases[] = {
      {"integer and equal float", CollationSeq::binary(), I(1), F(1.0), true},
      {"float and equal integer", CollationSeq::binary(), F(-3.0), I(-3), true},
      {"zero and negative zero", CollationSeq::binary(), F(0.0), F(-0.0), true},
      {"2^53 + 1 and the float 2^53", CollationSeq::binary(), I(9007199254740993),
       F(9007199254740992.0), false},
      {"number and its text", CollationSeq::binary(), F(1.5), T("1.5"), false},
      {"text and the blob of its bytes", CollationSeq::binary(), T("ab"), B({'a', 'b'}), false},
      {"empty text and empty blob", CollationSeq::binary(), T(""), B({}), false},
      {"empty text and NULL", CollationSeq::binary(), T(""), Value::null(), false},
      {"equal texts", CollationSeq::binary(), T("same"), T("same"), true},
      {"texts of other case, binary", CollationSeq::binary(), T("Ab"), T("aB"), false},
      {"texts of other case, nocase", CollationSeq::nocase(), T("Ab"), T("aB"), true},
      {"blobs of other case, nocase", CollationSeq::nocase(), B({'A'}), B({'a'}), false},
      {"trailing spaces, rtrim", CollationSeq::rtrim(), T("a  "), T("a"), true},
      {"trailing spaces, binary", CollationSeq::binary(), T("a  "), T("a"), false},
      {"text with a NUL and its prefix", CollationSeq::binary(), T(std::string("a\0b", 3)), T("a"),
       false},
      {"a long text and one byte more", CollationSeq::binary(), T(std::string(300, 'x')),
       T(std::string(301, 'x')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HashTable t = table({c.coll});
    auto first = t.insert_distinct({c.first});
    ASSERT_TRUE(first.ok() && first.value().is_done());
    EXPECT_TRUE(first.value().value());
    auto second = t.insert_distinct({c.second});
    ASSERT_TRUE(second.ok() && second.value().is_done());
    EXPECT_EQ(second.value().value(), !c.duplicate);
    EXPECT_EQ(t.num_entries(), c.duplicate ? 1u : 2u);
  }
}

// Many keys of two columns, each seen three times in other orders: every
// key is new once, whatever the table holds by then.
TEST(HashTable, DistinctKeepsEachOfManyKeysOnce) {
  HashTableConfig c;
  c.collations = {CollationSeq::binary(), CollationSeq::nocase()};
  c.num_keys = 2;
  HashTable t = std::move(HashTable::create(c)).value();
  constexpr std::int64_t kKeys = 20000;
  std::size_t fresh = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::int64_t k = 0; k < kKeys; ++k) {
      const std::int64_t key = (k * (round * 2 + 1) * 7919) % kKeys;
      std::string text = "Key" + std::to_string(key % 100);
      if (round == 1) text[0] = 'k';
      auto got = t.insert_distinct({I(key / 100), T(text)});
      ASSERT_TRUE(got.ok() && got.value().is_done());
      if (got.value().value()) ++fresh;
      ASSERT_EQ(got.value().value(), round == 0) << round << " " << key;
    }
  }
  EXPECT_EQ(fresh, static_cast<std::size_t>(kKeys));
  EXPECT_EQ(t.num_entries(), static_cast<std::size_t>(kKeys));
  EXPECT_FALSE(t.partitioned());
}

// Keys whose hashes agree in their low 32 bits (found by search) are still
// two keys: in the packed set, which keeps only that half of the hash, and
// after a build row moves the packed keys into buckets.
TEST(HashTable, DistinctKeepsKeysWhoseHashesShareTheirLowHalf) {
  const std::vector<CollationSeq> colls = {CollationSeq::binary()};
  std::unordered_map<std::uint32_t, std::int64_t> seen;
  std::int64_t a = -1, b = -1;
  for (std::int64_t k = 0; a < 0; ++k) {
    const Value v[] = {I(k)};
    const std::uint64_t h = hash_join_key(v, colls);
    auto [it, fresh] = seen.emplace(static_cast<std::uint32_t>(h), k);
    if (!fresh) {
      a = it->second;
      b = k;
    }
  }
  const Value va[] = {I(a)}, vb[] = {I(b)};
  ASSERT_NE(hash_join_key(va, colls), hash_join_key(vb, colls));
  for (const bool unpacked : {false, true}) {
    SCOPED_TRACE(unpacked ? "moved to buckets" : "packed");
    HashTable t = table(colls);
    EXPECT_TRUE(t.insert_distinct({I(a)}).value().value());
    if (unpacked) ASSERT_TRUE(t.insert({I(-1)}, {}, 1).ok());
    EXPECT_TRUE(t.insert_distinct({I(b)}).value().value());
    EXPECT_FALSE(t.insert_distinct({I(a)}).value().value());
    EXPECT_FALSE(t.insert_distinct({F(static_cast<double>(b))}).value().value());
  }
}

TEST(HashTable, StatesAndRefusals) {
  HashTableConfig c;
  c.collations = {CollationSeq::custom(1)};
  auto refused = HashTable::create(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("custom collations are not supported by hash tables"),
            std::string::npos);
  HashTable t = table();
  EXPECT_FALSE(t.probe({I(1)}).ok());  // not finalized
  ASSERT_TRUE(t.finalize_build().ok());
  EXPECT_FALSE(t.insert({I(1)}, {}, 1).ok());
  EXPECT_FALSE(t.finalize_build().ok());
  t.clear();
  EXPECT_EQ(t.state(), HashTableState::Building);
  ASSERT_TRUE(t.insert({I(1)}, {}, 1).ok());
  ASSERT_TRUE(t.finalize_build().ok());
  EXPECT_NE(t.probe({I(1)}).value(), nullptr);
}

TEST(BloomFilter, NeverLosesAStoredKey) {
  BloomFilter f = BloomFilter::with_capacity(1024, 0.01F);
  EXPECT_FALSE(f.contains_value(I(5)));
  f.insert_value(Value::null());
  EXPECT_EQ(f.inserts(), 1u);
  EXPECT_FALSE(f.contains_value(Value::null()));
  f.insert_value(I(7));
  EXPECT_TRUE(f.contains_value(F(7.0)));
  f.insert_value(T("abc"));
  EXPECT_TRUE(f.contains_value(T("abc")));
  EXPECT_FALSE(f.contains_value(T("ABC")));
  const std::vector<Value> pair{I(1), T("a")};
  f.insert_values(pair);
  EXPECT_TRUE(f.contains_values(pair));
  EXPECT_FALSE(f.contains_values(std::vector<Value>{I(1), Value::null()}));
  // Far past its capacity it fills up, but every stored key still passes.
  for (std::int64_t i = 0; i < 100000; ++i) f.insert_value(I(i * 3));
  for (std::int64_t i = 0; i < 100000; ++i) ASSERT_TRUE(f.contains_value(I(i * 3)));
}

}  // namespace
}  // namespace qorda_core::vdbe
