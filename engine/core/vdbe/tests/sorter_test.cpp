// The sorter in memory and with spilled runs: key order under direction,
// NULL placement and collation, the order of equal keys, records larger than
// the budget, and damaged input.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/vdbe/sorter.h"

namespace qorda_core::vdbe {
namespace {

using types::ImmutableRecord;
using types::KeyInfo;
using types::Value;

ImmutableRecord rec(std::vector<Value> values) {
  return ImmutableRecord::from_values(std::span<const Value>(values)).value();
}

KeyInfo key(types::SortOrder order = types::SortOrder::Asc,
            std::optional<types::NullsOrder> nulls = std::nullopt,
            types::CollationSeq coll = types::CollationSeq::binary()) {
  KeyInfo k;
  k.sort_order = order;
  k.nulls_order = nulls;
  k.collation = coll;
  return k;
}

template <class F>
void drive(F&& op) {
  io::MemoryIO io;
  auto r = io::block(io, op);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

std::unique_ptr<Sorter> make(std::vector<KeyInfo> keys, std::size_t budget) {
  return std::make_unique<Sorter>(std::move(keys), 2, budget, 64, std::make_shared<io::MemoryIO>(),
                                  io::TempStore::Memory);
}

std::string literal(const types::ValueRef& v) {
  if (v.is_null()) return "NULL";
  if (v.is_text()) return "'" + std::string(v.text_view()) + "'";
  return v.to_owned().display();
}

// The records' values, one text per record: "k/tag".
std::vector<std::string> drain(Sorter& s) {
  std::vector<std::string> out;
  drive([&] { return s.sort(); });
  while (s.has_current()) {
    auto v = s.current()->get_values().value();
    std::string line = literal(v[0]);
    if (v.size() > 1) line += "/" + literal(v[1]);
    out.push_back(line);
    drive([&] { return s.next(); });
  }
  return out;
}

TEST(Sorter, SortsAcrossBudgetsWithTheSameResult) {
  // Budget 0 makes every record its own run; 40 bytes a few runs; the large
  // one keeps everything in memory. The output is the same sorted list.
  const std::vector<std::int64_t> in = {5, 3, 9, 1, 7, 2, 8, 6, 4, 0};
  const std::vector<std::string> want = {"0/'x'", "1/'x'", "2/'x'", "3/'x'", "4/'x'",
                                         "5/'x'", "6/'x'", "7/'x'", "8/'x'", "9/'x'"};
  struct Case {
    std::size_t budget;
    bool spills;
  };
  for (const Case& c : {Case{0, true}, Case{40, true}, Case{1 << 20, false}}) {
    auto s = make({key()}, c.budget);
    for (auto v : in) drive([&] { return s->insert(rec({Value::integer(v), Value::text("x")})); });
    EXPECT_EQ(drain(*s), want) << "budget " << c.budget;
    EXPECT_EQ(s->run_count() > 0, c.spills) << "budget " << c.budget;
  }
  auto zero = make({key()}, 0);
  for (auto v : in) drive([&] { return zero->insert(rec({Value::integer(v), Value::text("x")})); });
  (void)drain(*zero);
  EXPECT_EQ(zero->run_count(), in.size());
}

TEST(Sorter, EqualKeysInMemoryKeepInsertionOrderAndAcrossRunsTakeTheLaterRunFirst) {
  auto mem = make({key()}, 1 << 20);
  for (const char* t : {"a", "b", "c"})
    drive([&] { return mem->insert(rec({Value::integer(1), Value::text(t)})); });
  EXPECT_EQ(drain(*mem), (std::vector<std::string>{"1/'a'", "1/'b'", "1/'c'"}));
  // Descending too: the direction orders the keys, never the equal ones.
  auto desc = make({key(types::SortOrder::Desc)}, 1 << 20);
  const std::vector<std::pair<int, const char*>> rows = {
      {1, "a"}, {2, "b"}, {1, "c"}, {2, "d"}, {3, "e"}};
  for (const auto& row : rows)
    drive([&] { return desc->insert(rec({Value::integer(row.first), Value::text(row.second)})); });
  EXPECT_EQ(drain(*desc), (std::vector<std::string>{"3/'e'", "2/'b'", "2/'d'", "1/'a'", "1/'c'"}));

  auto runs = make({key()}, 0);
  for (const char* t : {"a", "b", "c"})
    drive([&] { return runs->insert(rec({Value::integer(1), Value::text(t)})); });
  EXPECT_EQ(drain(*runs), (std::vector<std::string>{"1/'c'", "1/'b'", "1/'a'"}));
}

TEST(Sorter, DirectionNullPlacementAndCollation) {
  struct Case {
    KeyInfo k;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {key(), {"NULL", "1", "2"}},
      {key(types::SortOrder::Desc), {"2", "1", "NULL"}},
      {key(types::SortOrder::Desc, types::NullsOrder::First), {"NULL", "2", "1"}},
      {key(types::SortOrder::Asc, types::NullsOrder::Last), {"1", "2", "NULL"}},
  };
  for (const Case& c : cases) {
    for (std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
      auto s = make({c.k}, budget);
      for (Value v : {Value::integer(2), Value::null(), Value::integer(1)})
        drive([&] { return s->insert(rec({v})); });
      EXPECT_EQ(drain(*s), c.want) << "budget " << budget;
    }
  }
  auto nocase = make({key(types::SortOrder::Asc, std::nullopt, types::CollationSeq::nocase())}, 0);
  for (const char* t : {"abd", "ABC", "abc"})
    drive([&] { return nocase->insert(rec({Value::text(t)})); });
  // ABC and abc are equal: the later run first.
  EXPECT_EQ(drain(*nocase), (std::vector<std::string>{"'abc'", "'ABC'", "'abd'"}));
}

// Texts under the binary collation compare by bytes, a shorter text that
// is a prefix first, and bytes as unsigned; beside numbers, NULLs and blobs
// the type order holds (NULL, numbers, text, blob), as the stock engine
// orders them.
TEST(Sorter, TextKeysInByteOrderAmongOtherTypes) {
  const std::vector<Value> in = {
      Value::text("b"),  Value::text(""),          Value::text("ab"),
      Value::text("a"),  Value::text("a\xc3\xa9"), Value::text("B"),
      Value::integer(7), Value::blob({0x78}),      Value::null(),
      Value::text("a "), Value::from_f64(2.5),     Value::text("abc"),
  };
  const std::vector<std::string> asc = {"NULL", "2.5",  "7",     "''",          "'B'", "'a'",
                                        "'a '", "'ab'", "'abc'", "'a\xc3\xa9'", "'b'", "blob"};
  std::vector<std::string> desc(asc.rbegin(), asc.rend());
  struct Case {
    types::SortOrder order;
    const std::vector<std::string>* want;
  };
  for (const Case& c : {Case{types::SortOrder::Asc, &asc}, Case{types::SortOrder::Desc, &desc}}) {
    for (std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
      auto s = make({key(c.order)}, budget);
      for (const Value& v : in) drive([&] { return s->insert(rec({v})); });
      auto got = drain(*s);
      for (auto& g : got) {
        if (g.rfind("'", 0) != 0 && g != "NULL" &&
            g.find_first_not_of("0123456789.") != std::string::npos) {
          g = "blob";
        }
      }
      EXPECT_EQ(got, *c.want) << "budget " << budget;
    }
  }
}

// The tags of drained "key/'tag'" lines, unquoted.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const std::size_t at = l.rfind("/'");
    out.push_back(l.substr(at + 2, l.size() - at - 3));
  }
  return out;
}

// First keys of one class (all numbers, or all texts under byte order) in
// the orders the stock engine gives for the same values: integers beside
// reals compared by value (2^53 as an integer and as a real are equal and
// keep insertion order, as -0.0 and 0 do), texts that share their first
// eight bytes or differ only by a trailing zero byte, and a second key that
// orders the equal first keys.
TEST(Sorter, KeysOfOneClassInTheStockOrder) {
  struct Row {
    Value k;
    const char* tag;
  };
  struct Case {
    const char* what;
    std::vector<KeyInfo> keys;
    std::vector<Row> rows;
    std::vector<std::string> want;
  };
  const std::vector<Row> numbers = {
      {Value::integer(9007199254740993), "i2^53+1"},
      {Value::from_f64(9007199254740992.0), "r2^53"},
      {Value::integer(9007199254740992), "i2^53"},
      {Value::from_f64(-0.0), "r-0"},
      {Value::integer(0), "i0"},
      {Value::integer(-1), "i-1"},
      {Value::from_f64(-1.5), "r-1.5"},
      {Value::integer(INT64_MIN), "imin"},
      {Value::from_f64(1e300), "r1e300"},
      {Value::integer(INT64_MAX), "imax"},
      {Value::from_f64(9223372036854775808.0), "r2^63"},
  };
  const std::vector<Row> texts = {
      {Value::text("abcdefgh2"), "h2"}, {Value::text("abcdefgh1"), "h1"},
      {Value::text("abcdefgh"), "h"},   {Value::text(std::string("ab\0", 3)), "ab0"},
      {Value::text("ab"), "ab"},        {Value::text("abcdefg\xc3\xbf"), "g255"},
      {Value::text("abc"), "abc"},      {Value::text(""), "empty"},
  };
  const std::vector<std::string> num_asc = {"imin",  "r-1.5",   "i-1",  "r-0",   "i0",    "r2^53",
                                            "i2^53", "i2^53+1", "imax", "r2^63", "r1e300"};
  const std::vector<std::string> num_desc = {"r1e300", "r2^63", "imax", "i2^53+1", "r2^53", "i2^53",
                                             "r-0",    "i0",    "i-1",  "r-1.5",   "imin"};
  const std::vector<std::string> text_asc = {"empty", "ab", "ab0", "abc", "h", "h1", "h2", "g255"};
  const Case cases[] = {
      {"numbers", {key()}, numbers, num_asc},
      {"numbers descending", {key(types::SortOrder::Desc)}, numbers, num_desc},
      {"texts", {key()}, texts, text_asc},
      {"texts descending",
       {key(types::SortOrder::Desc)},
       texts,
       std::vector<std::string>(text_asc.rbegin(), text_asc.rend())},
      {"reals only",
       {key()},
       {{Value::from_f64(2.5), "a"},
        {Value::from_f64(-0.0), "b"},
        {Value::from_f64(0.0), "c"},
        {Value::from_f64(-2.5), "d"}},
       {"d", "b", "c", "a"}},
      {"an integer key, then a text key descending",
       {key(), key(types::SortOrder::Desc)},
       {{Value::integer(2), "a"},
        {Value::integer(1), "b"},
        {Value::integer(2), "c"},
        {Value::integer(1), "a"}},
       {"b", "a", "c", "a"}},
      {"a text key sharing eight bytes, then a second text key",
       {key(), key()},
       {{Value::text("abcdefghZ"), "z"},
        {Value::text("abcdefghA"), "y"},
        {Value::text("abcdefghA"), "x"}},
       {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    // In memory, where equal keys keep insertion order.
    auto s = make(c.keys, std::size_t{1} << 20);
    for (const Row& r : c.rows) drive([&] { return s->insert(rec({r.k, Value::text(r.tag)})); });
    EXPECT_EQ(tags(drain(*s)), c.want) << c.what;
  }
}

// Many records of one key class, with many equal keys: the order must be
// the key order with equal keys in insertion order, checked against a
// stable sort of the same keys. Keys that differ only in some bytes, or
// only past the first eight bytes of a text, are among them.
TEST(Sorter, ManyKeysOfOneClassSortStably) {
  struct Case {
    const char* what;
    types::SortOrder order;
    std::function<Value(int)> key_of;
    std::function<bool(const Value&, const Value&)> less;  // ascending key order
  };
  const auto by_int = [](const Value& a, const Value& b) {
    return a.as_numeric().as_integer() < b.as_numeric().as_integer();
  };
  const auto by_real = [](const Value& a, const Value& b) {
    return a.as_numeric().to_f64() < b.as_numeric().to_f64();
  };
  const auto by_bytes = [](const Value& a, const Value& b) {
    return a.as_text().value() < b.as_text().value();
  };
  const std::vector<Case> cases = {
      {"small integers", types::SortOrder::Asc, [](int i) { return Value::integer(i * 7 % 100); },
       by_int},
      {"small integers descending", types::SortOrder::Desc,
       [](int i) { return Value::integer(i * 7 % 100); }, by_int},
      {"integers of every size and sign", types::SortOrder::Asc,
       [](int i) {
         const std::int64_t big[] = {INT64_MIN, -4294967296, -256, -1, 0, 255, 65536, INT64_MAX};
         return Value::integer(big[i % 8] < 0 ? big[i % 8] + i % 3 : big[i % 8] - i % 3);
       },
       by_int},
      {"reals with both zeros", types::SortOrder::Asc,
       [](int i) {
         const double r[] = {-0.0, 0.0, -1.5, 2.25, 1e300, -1e-300, 3.0};
         return Value::from_f64(r[i % 7]);
       },
       by_real},
      {"texts sharing their first eight bytes", types::SortOrder::Asc,
       [](int i) {
         const char* words[] = {"abcdefgh", "abcdefghz", "abcdefgha", "abc", "b", ""};
         return Value::text(std::string(words[i % 6]) + std::string(i % 4, 'x'));
       },
       by_bytes},
      {"texts descending", types::SortOrder::Desc,
       [](int i) { return Value::text(std::to_string(i * 37 % 251)); }, by_bytes},
  };
  constexpr int kRows = 1000;
  for (const Case& c : cases) {
    std::vector<std::pair<Value, int>> want;
    for (int i = 0; i < kRows; ++i) want.emplace_back(c.key_of(i), i);
    std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
      return c.order == types::SortOrder::Desc ? c.less(b.first, a.first)
                                               : c.less(a.first, b.first);
    });
    std::vector<std::string> want_tags;
    for (const auto& [k, i] : want) want_tags.push_back(std::to_string(i));
    auto s = make({key(c.order)}, std::size_t{1} << 22);
    for (int i = 0; i < kRows; ++i) {
      drive([&] { return s->insert(rec({c.key_of(i), Value::text(std::to_string(i))})); });
    }
    EXPECT_EQ(tags(drain(*s)), want_tags) << c.what;
  }
}

// A record refused for want of key columns leaves the buffered ones as
// they were, and later records are sorted with them.
TEST(Sorter, ARefusedRecordLeavesTheBufferedOnesWhole) {
  auto s = make({key(), key()}, 1 << 20);
  drive([&] { return s->insert(rec({Value::text("m"), Value::integer(2)})); });
  ASSERT_FALSE(s->insert(rec({Value::text("z")})).ok());
  drive([&] { return s->insert(rec({Value::text("c"), Value::integer(1)})); });
  ASSERT_FALSE(s->insert(rec({Value::text("a")})).ok());
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"'c'/1", "'m'/2"}));
}

TEST(Sorter, ARecordLargerThanTheBudgetAndTheRunBuffer) {
  auto s = make({key()}, 100);
  const std::string big(5000, 'z');
  drive([&] { return s->insert(rec({Value::integer(3), Value::text("small")})); });
  drive([&] { return s->insert(rec({Value::integer(1), Value::text(big)})); });
  drive([&] { return s->insert(rec({Value::integer(2), Value::text("small")})); });
  auto out = drain(*s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "1/'" + big + "'");
  EXPECT_EQ(out[1], "2/'small'");
  EXPECT_EQ(out[2], "3/'small'");
  EXPECT_GE(s->run_count(), 2u);
}

// Thousands of records fill several of the buffer's blocks; oversized
// ones (larger than a quarter block) sit between them. In memory, with a
// few runs and with a run per handful of records, the walk gives every
// record whole and in key order (the keys are distinct), and a second fill
// of the same sorter gives the same again.
TEST(Sorter, ManyRecordsAcrossBlocksAndOversizedOnes) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (std::int64_t i = 0; i < 3000; ++i) {
    const std::int64_t k = (i * 7919) % 3000;
    const std::size_t len = i % 500 == 0 ? 20000 + static_cast<std::size_t>(i) : 60 + i % 90;
    rows.emplace_back(k, std::string(len, static_cast<char>('a' + i % 26)));
  }
  auto want = rows;
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t budget : {std::size_t{1} << 30, std::size_t{100000}, std::size_t{3000}}) {
    auto s = make({key()}, budget);
    for (int round = 0; round < 2; ++round) {
      for (const auto& row : rows) {
        drive([&] { return s->insert(rec({Value::integer(row.first), Value::text(row.second)})); });
      }
      drive([&] { return s->sort(); });
      std::size_t n = 0;
      while (s->has_current() && n < want.size()) {
        auto v = s->current()->get_values().value();
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0].to_owned().as_integer(), want[n].first) << "budget " << budget << " #" << n;
        EXPECT_EQ(v[1].text_view(), want[n].second) << "budget " << budget << " #" << n;
        ++n;
        drive([&] { return s->next(); });
      }
      EXPECT_EQ(n, want.size()) << "budget " << budget;
      EXPECT_FALSE(s->has_current());
      if (budget == std::size_t{1} << 30) EXPECT_EQ(s->run_count(), 0u);
      if (budget == 3000) EXPECT_GT(s->run_count(), 20u);
      // A walk to the end of an in-memory sort leaves it ready for the
      // next fill; runs are dropped by a reset, as the VM's own does.
      if (s->run_count() > 0) s->reset();
    }
  }
}

TEST(Sorter, ARecordWithFewerColumnsThanKeysIsCorrupt) {
  auto s = make({key(), key()}, 1 << 20);
  auto r = s->insert(rec({Value::integer(1)}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("Not enough columns in record"), std::string::npos)
      << r.error().to_string();
  EXPECT_TRUE(s->empty());
}

TEST(Sorter, ResetForgetsRecordsAndRuns) {
  auto s = make({key()}, 0);
  for (int v : {2, 1}) drive([&] { return s->insert(rec({Value::integer(v)})); });
  s->reset();
  EXPECT_TRUE(s->empty());
  drive([&] { return s->insert(rec({Value::integer(7)})); });
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"7"}));
}

}  // namespace
}  // namespace qorda_core::vdbe

namespace qorda_core::vdbe {
namespace {

// A run whose first record no longer reads back (a reserved serial type in
// its key) fails the merge with Corrupt; it is never ordered by a guess.
TEST(Sorter, ARunRecordThatDoesNotReadBackFailsTheMerge) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("sorter_tmp_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto mem = std::make_shared<io::MemoryIO>();
  {
    Sorter s({key()}, 2, 0, 64, mem, io::TempStore::Default);
    for (int i : {5, 3, 9, 1}) {
      drive([&] { return s.insert(rec({Value::integer(i), Value::text("row")})); });
    }
    ASSERT_GE(s.run_count(), 2u);
    std::string path;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      path = (e.path() / io::kTempFileName).string();
    }
    ASSERT_FALSE(path.empty());
    auto file = mem->open_file(path, io::OpenFlags::None, false);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    // Byte 0: the record's length; 1: its header length; 2: the key's
    // serial type, made the reserved type 10.
    auto buf = io::Buffer::create(std::vector<std::uint8_t>{10});
    auto w = file.value()->pwrite(2, buf, io::Completion::new_write(nullptr));
    ASSERT_TRUE(w.ok());
    io::MemoryIO driver;
    VResult<void> merged = io::block(driver, [&] { return s.sort(); });
    while (merged.ok() && s.has_current()) merged = io::block(driver, [&] { return s.next(); });
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind(), VarloError::Kind::Corrupt) << merged.error().to_string();
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace qorda_core::vdbe
