// The weight updates of keyed state rows and the read of an aggregate
// state row, over a pager that may answer any step with pending I/O: which
// rows and index entries a sequence of weight changes leaves, the rowids
// new keys get, the refusals of a malformed stored row, and a long random
// run checked against a plain map of keys to summed weights.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/incremental/persistence.h"
#include "engine/core/incremental/tests/state_store.h"

namespace {

using namespace qorda_core;
namespace inc = qorda_core::incremental;
using inc::testing::blob_of;
using inc::testing::StateStore;
using types::Value;

std::vector<Value> key_of(std::int64_t storage, std::uint8_t zset, std::uint8_t element) {
  return {Value::integer(storage), blob_of(zset), blob_of(element)};
}

VResult<void> write(const StateStore& store, std::int64_t storage, std::uint8_t zset,
                    std::uint8_t element, std::int64_t weight, Value payload = Value::null()) {
  inc::DbspStateCursors cursors = store.cursors();
  const std::vector<Value> key = key_of(storage, zset, element);
  std::vector<Value> record = key;
  record.push_back(std::move(payload));
  inc::WriteRow w;
  return inc::run_void_to_end(cursors, [&] { return w.write_row(cursors, key, record, weight); });
}

TEST(StateRows, WeightChangesCreateRewriteAndDeleteRows) {
  struct Step {
    std::uint8_t element;
    std::int64_t weight;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> rows;  // rowid:operator,zset,element,value,weight
    std::size_t index_entries;
  };
  const std::vector<Case> cases = {
      {"first write", {{1, 1}}, {"1:7,blob16,blob16,,1"}, 1},
      {"twice adds", {{1, 1}, {1, 1}}, {"1:7,blob16,blob16,,2"}, 1},
      {"back to zero deletes", {{1, 1}, {1, 1}, {1, -2}}, {}, 0},
      {"below zero deletes", {{1, 1}, {1, -3}}, {}, 0},
      {"new key negative is kept", {{1, -1}}, {"1:7,blob16,blob16,,-1"}, 1},
      {"new key zero is kept", {{1, 0}}, {"1:7,blob16,blob16,,0"}, 1},
      {"two keys", {{1, 1}, {2, 3}}, {"1:7,blob16,blob16,,1", "2:7,blob16,blob16,,3"}, 2},
  };
  for (const Case& c : cases) {
    for (const double io : {0.0, 0.4}) {
      StateStore store(io, 7);
      for (const Step& s : c.steps) {
        auto r = write(store, 7, 9, s.element, s.weight);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      }
      EXPECT_EQ(store.table_rows(), c.rows) << c.name;
      EXPECT_EQ(store.index_entries().size(), c.index_entries) << c.name;
    }
  }
}

TEST(StateRows, KeysTheIndexHoldsAsEqualShareOneRow) {
  // A MIN/MAX candidate's element is the value itself; the index orders an
  // integer and the equal real as one key, so they add to one row.
  StateStore store(0.3, 4);
  for (const Value& element : {Value::integer(1), Value::from_f64(1.0), Value::integer(2)}) {
    inc::DbspStateCursors cursors = store.cursors();
    const std::vector<Value> key = {Value::integer(5), blob_of(1), element};
    std::vector<Value> record = key;
    record.push_back(Value::null());
    inc::WriteRow w;
    ASSERT_TRUE(
        inc::run_void_to_end(cursors, [&] { return w.write_row(cursors, key, record, 1); }).ok());
  }
  // The row takes the columns of the latest write, as any update does.
  EXPECT_EQ(store.table_rows(), (std::vector<std::string>{"1:5,blob16,1.0,,2", "2:5,blob16,2,,1"}));
  EXPECT_EQ(store.index_entries().size(), 2u);
}

TEST(StateRows, NewKeysTakeOneMoreThanTheLargestRowid) {
  StateStore store;
  for (std::uint8_t e = 1; e <= 5; ++e) ASSERT_TRUE(write(store, 1, 1, e, 1).ok());
  ASSERT_TRUE(write(store, 1, 1, 5, -1).ok());  // row 5 leaves
  ASSERT_TRUE(write(store, 1, 1, 6, 1).ok());
  ASSERT_TRUE(write(store, 1, 1, 3, -1).ok());  // row 3 leaves
  ASSERT_TRUE(write(store, 1, 1, 7, 1).ok());
  std::vector<std::string> rowids;
  for (const auto& r : store.table_rows()) rowids.push_back(r.substr(0, r.find(':')));
  EXPECT_EQ(rowids, (std::vector<std::string>{"1", "2", "4", "5", "6"}));
  // The index entry ends with the row's rowid.
  EXPECT_EQ(store.index_entries().back(), "1,blob16,blob16,6");
}

TEST(StateRows, AnUpdateKeepsRowidAndIndexEntryAndTakesTheNewPayload) {
  StateStore store;
  ASSERT_TRUE(write(store, 2, 1, 1, 1, Value::integer(10)).ok());
  ASSERT_TRUE(write(store, 2, 1, 2, 1).ok());
  const auto index_before = store.index_entries();
  ASSERT_TRUE(write(store, 2, 1, 1, 2, Value::integer(11)).ok());
  EXPECT_EQ(store.table_rows(),
            (std::vector<std::string>{"1:2,blob16,blob16,11,3", "2:2,blob16,blob16,,1"}));
  EXPECT_EQ(store.index_entries(), index_before);
}

TEST(StateRows, AMalformedStoredRowIsRefused) {
  struct Case {
    std::vector<Value> row;  // the stored table row of the key
    const char* error;
  };
  const std::vector<Case> cases = {
      {{Value::integer(3), blob_of(1), blob_of(1), Value::null(), Value::from_f64(1.0)},
       "Internal error: Invalid weight value in storage"},
      {{Value::integer(3), blob_of(1), blob_of(1), Value::null()},
       "Internal error: No weight value found in storage"},
  };
  for (const Case& c : cases) {
    StateStore store;
    ASSERT_TRUE(write(store, 3, 1, 1, 1).ok());
    {
      auto t = storage::btree::BTreeCursor::create(store.pager, store.table_root).value();
      const auto rec = types::ImmutableRecord::from_values(std::span<const Value>(c.row)).value();
      storage::btree::testing::put_row(*store.pager, *t, 1, rec);
    }
    auto r = write(store, 3, 1, 1, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // An index entry whose row is gone.
  StateStore store;
  ASSERT_TRUE(write(store, 3, 1, 1, 1).ok());
  {
    auto t = storage::btree::BTreeCursor::create(store.pager, store.table_root).value();
    ASSERT_TRUE(storage::btree::testing::delete_row(*store.pager, *t, 1));
  }
  auto r = write(store, 3, 1, 1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Internal error: Index points to non-existent table row");
}

TEST(StateRows, ReadRecordGivesTheStoredAggregateState) {
  StateStore store(0.3, 3);
  inc::AggregateState s;
  s.count = 4;
  s.sums[1] = 2.5;
  const std::vector<inc::AggregateFunction> aggs = {
      inc::AggregateFunction::count(),
      inc::AggregateFunction::of(inc::AggregateFunction::Kind::Sum, 1)};
  const std::vector<Value> key = {Value::text("g")};
  auto blob = s.to_blob(aggs, key).value();
  ASSERT_TRUE(write(store, 1, 1, 1, 1, Value::blob(blob)).ok());
  ASSERT_TRUE(write(store, 1, 1, 2, 1).ok());
  ASSERT_TRUE(write(store, 1, 1, 3, 1, Value::integer(5)).ok());

  auto read = [&](std::int64_t rowid, inc::ReadRecord& reader) {
    inc::DbspStateCursors c = store.cursors();
    const auto k = types::SeekKey::table_rowid(rowid);
    return inc::run_to_end(c, [&] { return reader.read_record(k, *c.table_cursor); });
  };
  inc::ReadRecord found;
  auto got = read(1, found);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value()->count, 4);
  EXPECT_EQ(got.value()->sums.at(1), 2.5);
  // A NULL value is an empty state.
  inc::ReadRecord null_value;
  got = read(2, null_value);
  ASSERT_TRUE(got.ok() && got.value().has_value());
  EXPECT_EQ(got.value()->count, 0);
  // An absent key is none, and stays none without touching the cursor.
  inc::ReadRecord absent;
  got = read(9, absent);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value().has_value());
  EXPECT_TRUE(absent.is_done());
  inc::DbspStateCursors c = store.cursors();
  const auto k = types::SeekKey::table_rowid(1);
  auto again = absent.read_record(k, *c.table_cursor);
  ASSERT_TRUE(again.ok() && again.value().is_done());
  EXPECT_FALSE(again.value().value().has_value());
  // Any other value is refused.
  inc::ReadRecord integer_value;
  got = read(3, integer_value);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Parse error: Value in aggregator not blob or null");
}

TEST(StateRows, RandomWeightChangesMatchSummedWeights) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    StateStore store(0.25, seed);
    std::mt19937_64 rng(seed);
    // key -> (summed weight, present)
    std::map<std::pair<int, int>, std::int64_t> model;
    for (int i = 0; i < 600; ++i) {
      const int zset = static_cast<int>(rng() % 3);
      const int element = static_cast<int>(rng() % 40);
      const std::int64_t w = static_cast<std::int64_t>(rng() % 5) - 2;
      ASSERT_TRUE(write(store, 5, static_cast<std::uint8_t>(zset),
                        static_cast<std::uint8_t>(element), w, blob_of(7, 300))
                      .ok());
      const auto k = std::make_pair(zset, element);
      const auto it = model.find(k);
      if (it == model.end()) {
        model[k] = w;
      } else if (it->second + w > 0) {
        it->second += w;
      } else {
        model.erase(it);
      }
    }
    std::multiset<std::int64_t> want;
    for (const auto& [k, w] : model) want.insert(w);
    std::multiset<std::int64_t> got;
    for (const auto& r : store.table_rows()) got.insert(std::stoll(r.substr(r.rfind(',') + 1)));
    EXPECT_EQ(got, want) << "seed " << seed;
    EXPECT_EQ(store.index_entries().size(), model.size());
    EXPECT_TRUE(store.pager->violations().empty());
  }
}

}  // namespace
