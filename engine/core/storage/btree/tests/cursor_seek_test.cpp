// Seeks in table and index B-trees under every operation: the outcomes on a
// single leaf, and the positions reached in deep trees compared with an
// ordered model, with and without I/O interruptions; index keys of every
// value class checked against the stock library's order.
#include <sqlite3.h>

#include <limits>
#include <random>
#include <set>

#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

struct SeekCase {
  const char* op_name;
  SeekOp op;
  std::int64_t key;
  SeekResult result;
  std::int32_t cell_idx;
  bool has_record;
};

TEST(TableSeek, OneLeafMatrix) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (std::int64_t id : {10, 20, 30}) put_row(*pager, *c, id, record_of({ValueRef::integer(id)}));
  const SeekCase cases[] = {
      {"GE", SeekOp::ge(false), 20, SeekResult::Found, 1, true},
      {"GE", SeekOp::ge(false), 5, SeekResult::Found, 0, true},
      {"GE", SeekOp::ge(false), 31, SeekResult::TryAdvance, 3, false},
      {"GT", SeekOp::gt(), 20, SeekResult::Found, 2, true},
      {"GT", SeekOp::gt(), 5, SeekResult::Found, 0, true},
      {"GT", SeekOp::gt(), 30, SeekResult::TryAdvance, 3, false},
      {"LE", SeekOp::le(false), 25, SeekResult::Found, 1, true},
      {"LE", SeekOp::le(false), 30, SeekResult::Found, 2, true},
      {"LE", SeekOp::le(false), 5, SeekResult::TryAdvance, -1, false},
      {"LT", SeekOp::lt(), 20, SeekResult::Found, 0, true},
      {"LT", SeekOp::lt(), 35, SeekResult::Found, 2, true},
      {"LT", SeekOp::lt(), 10, SeekResult::TryAdvance, -1, false},
      {"GE eq", SeekOp::ge(true), 20, SeekResult::Found, 1, true},
      {"GE eq", SeekOp::ge(true), 25, SeekResult::NotFound, 2, true},
      {"GE eq", SeekOp::ge(true), 31, SeekResult::NotFound, 3, false},
      {"LE eq", SeekOp::le(true), 30, SeekResult::Found, 2, true},
      {"LE eq", SeekOp::le(true), 5, SeekResult::NotFound, -1, false},
      {"LE eq", SeekOp::le(true), 25, SeekResult::NotFound, 1, true},
  };
  for (const SeekCase& s : cases) {
    c->set_has_record(false);
    const SeekResult r = must(*pager, [&] { return c->seek(SeekKey::table_rowid(s.key), s.op); });
    EXPECT_EQ(r, s.result) << s.op_name << " " << s.key;
    EXPECT_EQ(c->stack().cell_index(), s.cell_idx) << s.op_name << " " << s.key;
    if (s.result != SeekResult::TryAdvance) {
      EXPECT_EQ(c->has_record(), s.has_record) << s.op_name << " " << s.key;
    }
    EXPECT_TRUE(std::holds_alternative<seek_state::Start>(c->seek_state()));
  }
}

TEST(TableSeek, EmptyTableIsNotFoundAtCellZero) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  for (SeekOp op : {SeekOp::ge(false), SeekOp::gt(), SeekOp::le(true), SeekOp::lt()}) {
    EXPECT_EQ(must(*pager, [&] { return c->seek(SeekKey::table_rowid(7), op); }),
              SeekResult::NotFound);
    EXPECT_EQ(c->stack().cell_index(), 0);
    EXPECT_FALSE(c->has_record());
  }
}

// The answer of a finished seek: the rowid the cursor stands on, or none.
std::optional<std::int64_t> seek_and_finish(MemoryPager& pager, BTreeCursor& c, SeekOp op,
                                            std::int64_t key) {
  const SeekResult r = must(pager, [&] { return c.seek(SeekKey::table_rowid(key), op); });
  if (r == SeekResult::TryAdvance) {
    if (op.direction() == types::IterationDirection::Forwards) {
      must(pager, [&] { return c.next(); });
    } else {
      must(pager, [&] { return c.prev(); });
    }
  } else if (r == SeekResult::NotFound) {
    return std::nullopt;
  }
  if (!c.has_record()) return std::nullopt;
  return must(pager, [&] { return c.rowid(); });
}

std::optional<std::int64_t> model_answer(const std::set<std::int64_t>& keys, SeekOp op,
                                         std::int64_t k) {
  switch (op.kind()) {
    case SeekOp::Kind::GE: {
      auto it = keys.lower_bound(k);
      if (it == keys.end() || (op.eq_only() && *it != k)) return std::nullopt;
      return *it;
    }
    case SeekOp::Kind::GT: {
      auto it = keys.upper_bound(k);
      return it == keys.end() ? std::nullopt : std::optional<std::int64_t>(*it);
    }
    case SeekOp::Kind::LE: {
      auto it = keys.upper_bound(k);
      if (it == keys.begin()) return std::nullopt;
      --it;
      if (op.eq_only() && *it != k) return std::nullopt;
      return *it;
    }
    case SeekOp::Kind::LT: {
      auto it = keys.lower_bound(k);
      if (it == keys.begin()) return std::nullopt;
      return *--it;
    }
  }
  return std::nullopt;
}

class DeepTableSeek : public ::testing::TestWithParam<double> {};

TEST_P(DeepTableSeek, MatchesAnOrderedModel) {
  auto pager = MemoryPager::create({.page_size = 512, .seed = 9});
  const std::uint32_t root = pager->create_btree(PageType::TableLeaf);
  auto c = table_cursor(pager, root);
  std::set<std::int64_t> keys;
  std::mt19937_64 rng(4);
  for (std::int64_t id = 0; id < 3000; id += 3) {
    put_row(*pager, *c, id, blob_record(1 + rng() % 300, id));
    keys.insert(id);
  }
  keys.insert(std::numeric_limits<std::int64_t>::max());
  put_row(*pager, *c, std::numeric_limits<std::int64_t>::max(), record_of({ValueRef::null()}));
  keys.insert(std::numeric_limits<std::int64_t>::min());
  put_row(*pager, *c, std::numeric_limits<std::int64_t>::min(), record_of({ValueRef::null()}));
  TreeFacts facts;
  ASSERT_TRUE(check_tree(*pager, {root}, &facts).empty());
  ASSERT_GE(facts.depth, 3u);
  pager->set_io_probability(GetParam());
  pager->set_evict_probability(GetParam());
  const SeekOp ops[] = {SeekOp::ge(false), SeekOp::ge(true), SeekOp::gt(),
                        SeekOp::le(false), SeekOp::le(true), SeekOp::lt()};
  for (int i = 0; i < 600; ++i) {
    std::int64_t k = static_cast<std::int64_t>(rng() % 3010) - 5;
    if (i == 0) k = std::numeric_limits<std::int64_t>::max();
    if (i == 1) k = std::numeric_limits<std::int64_t>::min();
    for (SeekOp op : ops) {
      EXPECT_EQ(seek_and_finish(*pager, *c, op, k), model_answer(keys, op, k))
          << op.debug_string() << " " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pagers, DeepTableSeek, ::testing::Values(0.0, 0.4), [](const auto& info) {
  return info.param == 0 ? "Immediate" : "Waiting";
});

// ---------------------------------------------------------------------------
// Index seeks.

ImmutableRecord entry(std::int64_t a, std::int64_t rowid) {
  return record_of({ValueRef::integer(a), ValueRef::integer(rowid)});
}

// The record under the cursor as (first column, rowid), or none.
std::optional<std::pair<std::int64_t, std::int64_t>> current(MemoryPager& pager, BTreeCursor& c) {
  if (!c.has_record()) return std::nullopt;
  const ImmutableRecord* rec = must(pager, [&] { return c.record(); });
  auto v = rec->get_values().value();
  return std::make_pair(*v[0].as_integer(), *v[1].as_integer());
}

TEST(IndexSeek, ShorterKeyOnDuplicates) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto c = index_cursor(pager, root, index_info(1));
  for (auto [a, r] : std::vector<std::pair<int, int>>{{5, 1}, {5, 2}, {5, 3}, {7, 4}})
    put_index(*pager, *c, entry(a, r));
  using Pos = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    SeekOp op;
    std::int64_t key;
    SeekResult result;
    Pos on;
  };
  const Case cases[] = {
      {SeekOp::ge(false), 5, SeekResult::Found, Pos({5, 1})},
      {SeekOp::gt(), 5, SeekResult::Found, Pos({7, 4})},
      {SeekOp::le(false), 5, SeekResult::Found, Pos({5, 3})},
      {SeekOp::lt(), 5, SeekResult::TryAdvance, std::nullopt},
      {SeekOp::ge(true), 5, SeekResult::Found, Pos({5, 1})},
      {SeekOp::le(true), 5, SeekResult::Found, Pos({5, 3})},
      {SeekOp::ge(true), 6, SeekResult::NotFound, Pos({7, 4})},
      {SeekOp::le(true), 6, SeekResult::NotFound, Pos({5, 3})},
      {SeekOp::gt(), 7, SeekResult::TryAdvance, std::nullopt},
  };
  for (const Case& s : cases) {
    ImmutableRecord key = record_of({ValueRef::integer(s.key)});
    const SeekResult r = must(*pager, [&] { return c->seek(SeekKey::index_key(key), s.op); });
    EXPECT_EQ(r, s.result) << s.op.debug_string() << " " << s.key;
    if (r != SeekResult::TryAdvance) {
      EXPECT_EQ(current(*pager, *c), s.on) << s.op.debug_string();
    }
    // The same seek from values gives the same answer.
    const ValueRef values[] = {ValueRef::integer(s.key)};
    EXPECT_EQ(must(*pager, [&] { return c->seek_unpacked(values, s.op); }), s.result);
    if (r != SeekResult::TryAdvance) {
      EXPECT_EQ(current(*pager, *c), s.on);
    }
  }
  // LT stands before (5, 1) at the start of the leaf: one prev finds nothing.
  ImmutableRecord five = record_of({ValueRef::integer(5)});
  must(*pager, [&] { return c->seek(SeekKey::index_key(five), SeekOp::lt()); });
  EXPECT_EQ(c->stack().cell_index(), -1);
  must(*pager, [&] { return c->prev(); });
  EXPECT_FALSE(c->has_record());
}

struct IndexModel {
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;  // sorted (a, rowid)
};

std::optional<std::pair<std::int64_t, std::int64_t>> model_index(const IndexModel& m, SeekOp op,
                                                                 std::int64_t a) {
  // Prefix search on the first column.
  const auto& e = m.entries;
  auto first_ge = std::lower_bound(e.begin(), e.end(), std::make_pair(a, INT64_MIN));
  auto first_gt = std::upper_bound(e.begin(), e.end(), std::make_pair(a, INT64_MAX));
  switch (op.kind()) {
    case SeekOp::Kind::GE:
      if (first_ge == e.end() || (op.eq_only() && first_ge->first != a)) return std::nullopt;
      return *first_ge;
    case SeekOp::Kind::GT:
      return first_gt == e.end() ? std::nullopt : std::optional(*first_gt);
    case SeekOp::Kind::LE:
      if (first_gt == e.begin()) return std::nullopt;
      if (op.eq_only() && std::prev(first_gt)->first != a) return std::nullopt;
      return *std::prev(first_gt);
    case SeekOp::Kind::LT:
      return first_ge == e.begin() ? std::nullopt : std::optional(*std::prev(first_ge));
  }
  return std::nullopt;
}

class DeepIndexSeek : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DeepIndexSeek, MatchesAnOrderedModel) {
  // 1 key column plus the rowid, or 13 more unused columns so that the
  // comparison takes the generic path.
  const std::size_t extra = GetParam();
  auto pager = MemoryPager::create({.page_size = 512, .seed = 2, .io_probability = 0.2});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = std::make_shared<types::IndexInfo>(*index_info(1 + extra));
  auto c = index_cursor(pager, root, info);
  IndexModel model;
  std::mt19937_64 rng(8);
  for (int i = 0; i < 5000; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % 400);
    const std::int64_t rowid = i;
    std::vector<ValueRef> values = {ValueRef::integer(a)};
    for (std::size_t x = 0; x < extra; ++x) values.push_back(ValueRef::integer(0));
    values.push_back(ValueRef::integer(rowid));
    auto rec = ImmutableRecord::from_values(values).value();
    put_index(*pager, *c, rec);
    model.entries.emplace_back(a, rowid);
  }
  std::sort(model.entries.begin(), model.entries.end());
  TreeFacts facts;
  ASSERT_TRUE(check_tree(*pager, {root, info.get()}, &facts).empty());
  ASSERT_GE(facts.depth, 3u);
  auto read = [&](BTreeCursor& cur) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (!cur.has_record()) return std::nullopt;
    const ImmutableRecord* rec = must(*pager, [&] { return cur.record(); });
    auto v = rec->get_values().value();
    return std::make_pair(*v.front().as_integer(), *v.back().as_integer());
  };
  const SeekOp ops[] = {SeekOp::ge(false), SeekOp::ge(true), SeekOp::gt(),
                        SeekOp::le(false), SeekOp::le(true), SeekOp::lt()};
  for (std::int64_t a = -2; a < 403; a += 1 + static_cast<std::int64_t>(rng() % 3)) {
    for (SeekOp op : ops) {
      for (bool unpacked : {false, true}) {
        const ValueRef values[] = {ValueRef::integer(a)};
        ImmutableRecord key = record_of({ValueRef::integer(a)});
        const SeekResult r = must(*pager, [&] {
          return unpacked ? c->seek_unpacked(values, op) : c->seek(SeekKey::index_key(key), op);
        });
        std::optional<std::pair<std::int64_t, std::int64_t>> got;
        if (r != SeekResult::NotFound) {
          if (r == SeekResult::TryAdvance) {
            if (op.direction() == types::IterationDirection::Forwards) {
              must(*pager, [&] { return c->next(); });
            } else {
              must(*pager, [&] { return c->prev(); });
            }
          }
          got = read(*c);
          if (op.eq_only() && got && got->first != a) got.reset();
        }
        EXPECT_EQ(got, model_index(model, op, a)) << op.debug_string() << " " << a;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, DeepIndexSeek, ::testing::Values(0u, 13u),
                         [](const auto& info) { return info.param == 0 ? "Int" : "Generic"; });

TEST(IndexSeek, EqualityProbeForAnInteriorEntryAsksForOneStep) {
  auto pager = MemoryPager::create({.page_size = 512});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = index_info(1);
  auto c = index_cursor(pager, root, info);
  for (int i = 0; i < 400; ++i) put_index(*pager, *c, entry(i * 2, i));
  // Find a key that sits in an interior cell.
  PageRef top = pager->peek(root);
  ASSERT_EQ(top->get().page_type().value(), PageType::IndexInterior);
  BTreeCell cell = top->get().cell_get(0, pager->usable()).value();
  const auto& interior = std::get<IndexInteriorCell>(cell);
  auto stored = ImmutableRecord::with_capacity(64).value();
  ASSERT_TRUE(stored.start_serialization(interior.payload).ok());
  const std::int64_t a = *stored.get_value(0).value().as_integer();
  ImmutableRecord key = record_of({ValueRef::integer(a)});
  EXPECT_EQ(must(*pager, [&] { return c->seek(SeekKey::index_key(key), SeekOp::ge(true)); }),
            SeekResult::TryAdvance);
  must(*pager, [&] { return c->next(); });
  EXPECT_EQ(current(*pager, *c), std::make_pair(a, a / 2));
  // The same key with its rowid is an exact search.
  ImmutableRecord full = entry(a, a / 2);
  EXPECT_EQ(must(*pager, [&] { return c->seek(SeekKey::index_key(full), SeekOp::ge(true)); }),
            SeekResult::TryAdvance);
}

TEST(IndexSeek, TextKeysUnderCollations) {
  auto pager = MemoryPager::create({.page_size = 4096});
  const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
  auto info = std::make_shared<types::IndexInfo>(*index_info(1));
  info->key_info[0].collation = types::CollationSeq::nocase();
  auto c = index_cursor(pager, root, info);
  int rowid = 0;
  for (const char* s : {"apple", "Banana", "cherry", "DATE"})
    put_index(*pager, *c, record_of({ValueRef::text(s), ValueRef::integer(++rowid)}));
  ImmutableRecord key = record_of({ValueRef::text("BANANA")});
  EXPECT_EQ(must(*pager, [&] { return c->seek(SeekKey::index_key(key), SeekOp::ge(true)); }),
            SeekResult::Found);
  const ImmutableRecord* rec = must(*pager, [&] { return c->record(); });
  EXPECT_EQ(rec->get_value(0).value().text_view(), "Banana");
  EXPECT_EQ(must(*pager, [&] { return c->rowid(); }), std::optional<std::int64_t>(2));
}

// One value of the mixed-class pool, bound the same way on both sides.
struct MixedSeekValue {
  enum class Kind { Null, Int, Real, Text, Blob } kind;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;

  ValueRef ours() const {
    switch (kind) {
      case Kind::Null:
        return ValueRef::null();
      case Kind::Int:
        return ValueRef::integer(i);
      case Kind::Real:
        return ValueRef::from_f64(r);
      case Kind::Text:
        return ValueRef::text(bytes);
      case Kind::Blob:
        return ValueRef::blob(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    return ValueRef::null();
  }
  void bind(sqlite3_stmt* st, int at) const {
    switch (kind) {
      case Kind::Null:
        sqlite3_bind_null(st, at);
        break;
      case Kind::Int:
        sqlite3_bind_int64(st, at, i);
        break;
      case Kind::Real:
        sqlite3_bind_double(st, at, r);
        break;
      case Kind::Text:
        sqlite3_bind_text(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
      case Kind::Blob:
        sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
  }
};

std::vector<MixedSeekValue> mixed_seek_pool() {
  using K = MixedSeekValue::Kind;
  std::vector<MixedSeekValue> pool = {{K::Null, 0, 0, {}}};
  for (std::int64_t i : {std::numeric_limits<std::int64_t>::min(), -(std::int64_t{1} << 40),
                         std::int64_t{-300}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                         std::int64_t{2}, std::int64_t{127}, std::int64_t{128}, std::int64_t{70000},
                         std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()})
    pool.push_back({K::Int, i, 0, {}});
  for (double r : {-1.5, 0.5, 1.0, 2.5, 1e20}) pool.push_back({K::Real, 0, r, {}});
  for (const std::string& t : {std::string(), std::string("1"), std::string("B"), std::string("a"),
                               std::string("ab"), std::string("abc"), std::string(99, 'x') + "a",
                               std::string(99, 'x') + "b", std::string(300, 'y')})
    pool.push_back({K::Text, 0, 0, t});
  for (const std::string& b :
       {std::string(), std::string(1, '\0'), std::string("\x01\x02"), std::string("a")})
    pool.push_back({K::Blob, 0, 0, b});
  return pool;
}

// An index on (a, b) with every value class in both columns, ascending and
// with `a` descending, probed with every pool value for `a` under GE, GT,
// LE and LT: the entry each seek reaches is the one the stock library puts
// next to the key in its ORDER BY over the same rows (the key as a marker
// row sorted before or after the entries equal to it).
TEST(IndexSeek, MixedValueClassesMatchTheStockLibrary) {
  const std::vector<MixedSeekValue> pool = mixed_seek_pool();
  // Values of b in the keys: NULL, 1, 1.0, "a", a one-byte blob.
  const std::vector<std::size_t> second = {0, 6, 15, 21, 28};
  for (const bool a_desc : {false, true}) {
    SCOPED_TRACE(a_desc ? "a DESC" : "a ASC");
    auto pager = MemoryPager::create({.page_size = 512, .seed = 4, .io_probability = 0.1});
    const std::uint32_t root = pager->create_btree(PageType::IndexLeaf);
    auto info = std::make_shared<types::IndexInfo>(*index_info(2));
    if (a_desc) info->key_info[0].sort_order = types::SortOrder::Desc;
    auto c = index_cursor(pager, root, info);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a, b)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)", -1, &ins, nullptr),
        SQLITE_OK);
    std::mt19937_64 rng(11);
    for (std::int64_t rowid = 1; rowid <= 300; ++rowid) {
      const MixedSeekValue& a = pool[rng() % pool.size()];
      const MixedSeekValue& b = pool[rng() % pool.size()];
      put_index(*pager, *c, record_of({a.ours(), b.ours(), ValueRef::integer(rowid)}));
      sqlite3_bind_int64(ins, 1, rowid);
      a.bind(ins, 2);
      b.bind(ins, 3);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // m orders the marker among the rows equal to it: 0 before them, 2 after.
    const std::string order = a_desc ? "a DESC, b, m, r" : "a, b, m, r";
    const std::string sql =
        "SELECT prev_r, next_r FROM (SELECT m, LAG(r) OVER w AS prev_r, LEAD(r) OVER w AS next_r "
        "FROM (SELECT a, b, rowid AS r, 1 AS m FROM t UNION ALL SELECT ?1, ?2, NULL, ?3) "
        "WINDOW w AS (ORDER BY " +
        order + ")) WHERE m != 1";
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    auto stock = [&](const MixedSeekValue& a, const MixedSeekValue& b, int marker, bool next) {
      a.bind(q, 1);
      b.bind(q, 2);
      sqlite3_bind_int(q, 3, marker);
      std::optional<std::int64_t> out;
      if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, next ? 1 : 0) != SQLITE_NULL)
        out = sqlite3_column_int64(q, next ? 1 : 0);
      sqlite3_reset(q);
      return out;
    };
    auto ours = [&](const ValueRef(&key)[2], SeekOp op) -> std::optional<std::int64_t> {
      const SeekResult r = must(*pager, [&] { return c->seek_unpacked(key, op); });
      if (r == SeekResult::NotFound) return std::nullopt;
      if (r == SeekResult::TryAdvance) {
        if (op.direction() == types::IterationDirection::Forwards) {
          must(*pager, [&] { return c->next(); });
        } else {
          must(*pager, [&] { return c->prev(); });
        }
      }
      return must(*pager, [&] { return c->rowid(); });
    };
    for (const MixedSeekValue& a : pool) {
      for (std::size_t bi : second) {
        const MixedSeekValue& b = pool[bi];
        const ValueRef key[2] = {a.ours(), b.ours()};
        EXPECT_EQ(ours(key, SeekOp::ge(false)), stock(a, b, 0, true)) << "GE";
        EXPECT_EQ(ours(key, SeekOp::lt()), stock(a, b, 0, false)) << "LT";
        EXPECT_EQ(ours(key, SeekOp::gt()), stock(a, b, 2, true)) << "GT";
        EXPECT_EQ(ours(key, SeekOp::le(false)), stock(a, b, 2, false)) << "LE";
      }
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

TEST(IndexSeek, NeedsKeyInformation) {
  auto pager = MemoryPager::create({.page_size = 4096});
  auto c = table_cursor(pager, pager->create_btree(PageType::IndexLeaf));
  ImmutableRecord key = record_of({ValueRef::integer(1)});
  EXPECT_EQ(error_of(*pager, [&] { return c->seek(SeekKey::index_key(key), SeekOp::ge(false)); }),
            "Internal error: indexbtree_seek: index_info required");
  const ValueRef v[] = {ValueRef::integer(1)};
  EXPECT_EQ(error_of(*pager, [&] { return c->seek_unpacked(v, SeekOp::ge(false)); }),
            "Internal error: indexbtree_seek_unpacked: index_info required");
}

TEST(SeekVocabulary, DebugTexts) {
  EXPECT_EQ(SeekOp::ge(true).debug_string(), "GE { eq_only: true }");
  EXPECT_EQ(SeekOp::le(false).debug_string(), "LE { eq_only: false }");
  EXPECT_EQ(SeekOp::gt().debug_string(), "GT");
  EXPECT_EQ(SeekOp::lt().debug_string(), "LT");
  EXPECT_EQ(SeekKey::table_rowid(-5).debug_string(), "TableRowId(-5)");
  ImmutableRecord one = record_of({ValueRef::integer(0)});
  EXPECT_EQ(SeekKey::index_key(one).debug_string(),
            "IndexKey(ImmutableRecord { payload: [2, 8] })");
  EXPECT_STREQ(types::seek_result_name(SeekResult::Found), "Found");
  EXPECT_STREQ(types::seek_result_name(SeekResult::NotFound), "NotFound");
  EXPECT_STREQ(types::seek_result_name(SeekResult::TryAdvance), "TryAdvance");
  const auto lt = LeafPageBinarySearchState::start(7, SeekOp::lt(), false);
  EXPECT_EQ(lt.min_cell_idx, 0);
  EXPECT_EQ(lt.max_cell_idx, 6);
  EXPECT_EQ(lt.target_cell_when_not_found, -1);
  EXPECT_EQ(
      LeafPageBinarySearchState::start(7, SeekOp::ge(false), false).target_cell_when_not_found, 7);
  EXPECT_EQ(debug_string(CursorSeekState{seek_state::LeafPageBinarySearch{lt}}),
            "LeafPageBinarySearch { state: LeafPageBinarySearchState { min_cell_idx: 0, "
            "max_cell_idx: 6, nearest_matching_cell: None, eq_seen: false, "
            "target_cell_when_not_found: -1 } }");
  EXPECT_EQ(debug_string(CursorSeekState{seek_state::MovingBetweenPages{true}}),
            "MovingBetweenPages { eq_seen: true }");
  EXPECT_EQ(debug_string(CursorSeekState{seek_state::Start{}}), "Start");
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
