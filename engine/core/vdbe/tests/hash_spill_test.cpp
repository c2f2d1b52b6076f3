// Spilled hash tables: the byte form of a spilled row and its chunks, the
// partition count chosen at the switch, partitions read back (in write
// order, evicting under the budget), probe rows set aside and replayed by
// the grace passes, DISTINCT past the budget, and the spill files' removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/vdbe/hash_spill_record.h"
#include "engine/core/vdbe/hash_table.h"

namespace qorda_core::vdbe {
namespace spill_test {

using types::Value;
using Bytes = std::vector<std::uint8_t>;

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

Bytes encode(const HashEntry& e) {
  Bytes out(serialized_size(e));
  EXPECT_EQ(serialize_to_slice(e, out), out.size());
  return out;
}

HashEntry entry(std::vector<Value> keys, std::vector<Value> payload, std::uint64_t hash = 0,
                std::int64_t rowid = 0) {
  HashEntry e;
  e.key_values = std::move(keys);
  e.payload_values = std::move(payload);
  e.hash = hash;
  e.rowid = rowid;
  return e;
}

TEST(HashSpillRecord, LayoutOfRecordsAndValues) {
  // hash 258, rowid 5, key 42, payload ('ab', NULL).
  EXPECT_EQ(encode(entry({I(42)}, {T("ab"), Value::null()}, 258, 5)),
            (Bytes{0x02, 0x01, 0,    0, 0, 0, 0, 0, 0x05, 0, 0,    0,    0,    0,    0,    0,
                   0x01, 0x01, 0x2A, 0, 0, 0, 0, 0, 0,    0, 0x02, 0x03, 0x02, 0x61, 0x62, 0x00}));
  EXPECT_EQ(encode(entry({}, {})).size(), 18u);
  struct ValueCase {
    const char* name;
    Value v;
    Bytes prefix;  // the encoded value starts with these bytes
    std::size_t size;
  };
  const ValueCase cases[] = {
      {"empty text", T(""), {0x03, 0x00}, 2},
      {"empty blob", Value::blob({}), {0x04, 0x00}, 2},
      {"text of 200 bytes", T(std::string(200, 'x')), {0x03, 0x81, 0x48, 'x'}, 203},
      {"minus one", I(-1), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 9},
      {"float 1.5", Value::from_f64(1.5), {0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, 9},
      {"NULL", Value::null(), {0x00}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(256);
    const std::size_t n = serialize_value_to_slice(c.v, out);
    ASSERT_EQ(n, c.size);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), out.begin()));
    Bytes exact(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = deserialize_value(exact);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value().second, n);
    EXPECT_EQ(back.value().first.debug(), c.v.debug());
  }
  // A chunk item is the record's size as a varint, then the record.
  const HashEntry e = entry({I(42)}, {T("ab"), Value::null()}, 258, 5);
  const Bytes chunk = serialize_chunk(std::vector<HashEntry>{e});
  ASSERT_EQ(chunk.size(), 33u);
  EXPECT_EQ(chunk[0], 0x20);
}

TEST(HashSpillRecord, ANanFloatReadsBackAsNull) {
  Bytes b{0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};  // a quiet NaN
  auto v = deserialize_value(b);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.value().first.is_null());
}

TEST(HashSpillRecord, BadBytesAreCorrupt) {
  const Bytes head(16, 0);
  auto with = [&](Bytes tail) {
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct BadCase {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  const BadCase cases[] = {
      {"fifteen bytes", Bytes(15, 0), "HashEntry: buffer too small for header"},
      {"no key count", with({}), "Invalid varint"},
      {"unknown tag", with({0x01, 0x07}), "HashEntry: unknown value type 7"},
      {"short integer", with({0x01, 0x01, 0, 0}), "HashEntry: buffer too small for integer"},
      {"short float", with({0x01, 0x02, 0}), "HashEntry: buffer too small for float"},
      {"short text", with({0x01, 0x03, 0x05, 'a'}), "HashEntry: buffer too small for text"},
      {"short blob", with({0x01, 0x04, 0x02}), "HashEntry: buffer too small for blob"},
      {"count beyond the bytes", with({0x7F, 0x00}), "HashEntry: unexpected end of buffer"},
      {"nine-byte count below 2^56", with({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "Invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
    EXPECT_EQ(r.error().to_string(), std::string("Corrupt database: ") + c.text);
  }
}

TEST(HashSpillRecord, ChunksCutMidRecord) {
  std::vector<HashEntry> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(entry({I(i)}, {T("row")}, 7, i));
  const Bytes chunk = serialize_chunk(rows);
  const Bytes cut(chunk.begin(), chunk.end() - 3);
  // A build partition keeps the cut record for the next read.
  auto part = parse_build_chunk_bytes(cut);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part.value().entries.size(), 2u);
  EXPECT_EQ(part.value().consumed, chunk.size() - chunk.size() / 3);
  // A probe chunk is read whole: a cut is an internal error.
  auto probe = parse_probe_chunk(cut, 3);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().to_string(), "Internal error: truncated grace probe spill chunk payload");
  auto header = parse_probe_chunk(Bytes{0x80}, 1);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().to_string(), "Internal error: truncated grace probe spill chunk header");
  auto count = parse_probe_chunk(chunk, 4);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().to_string(),
            "Internal error: grace probe spill chunk entry count mismatch: expected 4, got 3");
  auto whole = parse_probe_chunk(chunk, 3);
  ASSERT_TRUE(whole.ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(whole.value()[i].rowid, i);
    EXPECT_EQ(whole.value()[i].payload_values[0].debug(), T("row").debug());
  }
}

TEST(HashTable, PartitionCountAtTheSwitch) {
  struct CountCase {
    std::size_t entries, used, budget, size, want;
  };
  const CountCase cases[] = {
      {1000, 100000, 100000, 100, 16},  // per 500: 3 raised to 16
      {1000, 24000, 24010, 1000, 128},  // avg 1000, per 12: 84 rounded up
      {0, 0, 10, 5000, 16},
      {1000, 24000, 24010, 100000, 128},  // one row per partition: 1001 lowered to 128
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_partition_count(c.entries, c.used, c.budget, c.size), c.want)
        << c.entries << " rows of " << c.used << " bytes, budget " << c.budget;
  }
  for (std::size_t bad : {0u, 24u}) {
    HashTableConfig cfg;
    cfg.partition_count = bad;
    EXPECT_FALSE(HashTable::create(cfg).ok()) << bad;
  }
}

// A table of integer keys `key_of(i)` with rowid i, under a budget small
// enough to spill many times.
struct Spilled {
  std::shared_ptr<io::MemoryIO> io;
  HashTable t;
};

Spilled spilled(std::size_t rows, std::size_t budget, bool track,
                std::int64_t (*key_of)(std::int64_t)) {
  HashTableConfig c;
  c.num_keys = 1;
  c.mem_budget = budget;
  c.track_matched = track;
  auto mem = std::make_shared<io::MemoryIO>();
  Spilled s{mem, std::move(HashTable::create(c, mem)).value()};
  for (std::size_t i = 0; i < rows; ++i) {
    const auto r = static_cast<std::int64_t>(i);
    EXPECT_TRUE(s.t.insert({I(key_of(r))}, {T("p" + std::to_string(r))}, r).ok());
  }
  EXPECT_TRUE(io::block(*s.io, [&] { return s.t.finalize_build(); }).ok());
  return s;
}

std::int64_t mod7(std::int64_t i) { return i % 7; }
std::int64_t mod500(std::int64_t i) { return i % 500; }

std::vector<std::int64_t> matches(Spilled& s, std::int64_t key) {
  const std::size_t p = s.t.partition_index(s.t.key_hash(std::vector<Value>{I(key)}));
  EXPECT_TRUE(io::block(*s.io, [&] { return s.t.load_spilled_partition(p); }).ok());
  std::vector<std::int64_t> out;
  for (auto e = s.t.probe({I(key)}); e.ok() && e.value(); e = s.t.next_match()) {
    out.push_back(e.value()->rowid);
    EXPECT_EQ(e.value()->payload_values[0].debug(),
              T("p" + std::to_string(e.value()->rowid)).debug());
  }
  return out;
}

TEST(HashTable, ASpilledBuildReadsBackEveryRowInWriteOrder) {
  // 3000 rows of 7 keys: each key's rows spread over several chunks.
  Spilled s = spilled(3000, 4000, false, mod7);
  ASSERT_TRUE(s.t.partitioned());
  EXPECT_EQ(s.t.num_partitions(), 16u);
  EXPECT_GT(s.t.stats().build_chunks_written, 16u);
  EXPECT_GT(s.t.stats().max_chunks_per_partition, 1u);
  for (std::int64_t k = 0; k < 7; ++k) {
    SCOPED_TRACE(k);
    std::vector<std::int64_t> want;
    for (std::int64_t i = k; i < 3000; i += 7) want.push_back(i);
    EXPECT_EQ(matches(s, k), want);
  }
  EXPECT_TRUE(matches(s, 7).empty());
}

TEST(HashTable, ReloadsStayInTheBudgetByEvictingTheLeastRecentlyUsed) {
  const std::size_t budget = 30000;
  Spilled s = spilled(4000, budget, true, mod500);
  std::size_t on_disk = 0;
  for (std::size_t p = 0; p < s.t.num_partitions(); ++p) {
    if (s.t.partition_on_disk(p)) ++on_disk;
  }
  ASSERT_GT(on_disk, 2u);
  for (std::int64_t k = 0; k < 500; ++k) {
    ASSERT_EQ(matches(s, k).size(), 8u) << k;
    // Marked rows keep their flags across evictions and reloads.
    if (k % 2 == 0) {
      ASSERT_TRUE(s.t.probe({I(k)}).value() != nullptr);
      for (const HashEntry* e = s.t.probe({I(k)}).value(); e; e = s.t.next_match().value()) {
        ASSERT_TRUE(s.t.mark_current_matched().ok());
      }
    }
    // Only one partition read back beyond what the budget holds.
    EXPECT_LE(s.t.mem_used() + s.t.loaded_mem(), budget + budget / 2) << k;
  }
  // Partitions went and came back.
  EXPECT_GT(s.t.stats().bytes_read, s.t.stats().build_bytes_written);
  s.t.start_unmatched_scan();
  std::map<std::int64_t, int> left;
  for (;;) {
    auto u = io::block(*s.io, [&] { return s.t.next_unmatched(); });
    ASSERT_TRUE(u.ok());
    if (!u.value()) break;
    ++left[u.value()->rowid % 500];
  }
  ASSERT_EQ(left.size(), 250u);
  for (const auto& [k, n] : left) {
    EXPECT_EQ(k % 2, 1);
    EXPECT_EQ(n, 8);
  }
}

TEST(HashTable, GracePassesReplayEverySetAsideProbeRowOnce) {
  Spilled s = spilled(3000, 3000, false, mod500);
  // The first pass: resident partitions answer, the others set rows aside.
  std::map<std::int64_t, std::vector<std::int64_t>> got;  // probe rowid -> build rowids
  std::size_t set_aside = 0;
  for (std::int64_t r = 0; r < 1200; ++r) {
    const std::int64_t key = r % 600;  // keys 500..599 match nothing
    const std::size_t p = s.t.partition_index(s.t.key_hash(std::vector<Value>{I(key)}));
    if (!s.t.partition_resident(p)) {
      ASSERT_TRUE(s.t.buffer_probe_row({I(key)}, r).ok());
      ++set_aside;
      continue;
    }
    for (auto e = s.t.probe({I(key)}); e.ok() && e.value(); e = s.t.next_match())
      got[r].push_back(e.value()->rowid);
  }
  ASSERT_GT(set_aside, 0u);
  EXPECT_EQ(s.t.stats().probe_rows_buffered, set_aside);
  EXPECT_GT(s.t.stats().probe_chunks_written, 0u);  // half the budget is small
  auto init = io::block(*s.io, [&] { return s.t.grace_init(); });
  ASSERT_TRUE(init.ok() && init.value());
  EXPECT_EQ(s.t.state(), HashTableState::GraceProcessing);
  std::size_t replayed = 0;
  for (;;) {
    auto loaded = io::block(*s.io, [&] { return s.t.grace_load_partition(); });
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    if (!loaded.value()) break;
    for (;;) {
      auto row = io::block(*s.io, [&] { return s.t.grace_next_probe(); });
      ASSERT_TRUE(row.ok()) << row.error().to_string();
      if (!row.value()) break;
      ++replayed;
      const std::int64_t r = row.value()->rowid;
      const Value key = row.value()->key_values[0];
      EXPECT_FALSE(got.count(r)) << r;
      for (auto e = s.t.probe({key}); e.ok() && e.value(); e = s.t.next_match())
        got[r].push_back(e.value()->rowid);
    }
    auto more = s.t.grace_advance_partition();
    ASSERT_TRUE(more.ok());
    if (!more.value()) break;
  }
  EXPECT_EQ(replayed, set_aside);
  EXPECT_EQ(s.t.state(), HashTableState::Probing);
  for (std::int64_t r = 0; r < 1200; ++r) {
    const std::int64_t key = r % 600;
    std::vector<std::int64_t> want;
    for (std::int64_t i = key; key < 500 && i < 3000; i += 500) want.push_back(i);
    EXPECT_EQ(got[r], want) << r;
  }
}

TEST(HashTable, DistinctPastTheBudgetKeepsEachKeyOnce) {
  // A small budget evicts each reloaded partition soon; a larger one keeps
  // several read back at once while new rows are written out.
  for (std::size_t budget : {2000u, 20000u}) {
    SCOPED_TRACE(budget);
    auto io = std::make_shared<io::MemoryIO>();
    HashTableConfig c;
    c.num_keys = 1;
    c.mem_budget = budget;
    HashTable t = std::move(HashTable::create(c, io)).value();
    std::size_t fresh = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::int64_t k = 0; k < 3000; ++k) {
        // Each round revisits the keys in another order.
        const std::int64_t key = (k * (round * 2 + 1) * 7919) % 3000;
        auto got =
            io::block(*io, [&] { return t.insert_distinct({T("key" + std::to_string(key))}); });
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        if (got.value()) ++fresh;
        ASSERT_EQ(got.value(), round == 0) << round << " " << key;
      }
    }
    EXPECT_TRUE(t.partitioned());
    EXPECT_EQ(fresh, 3000u);
  }
}

TEST(HashTable, MemoryTempStoreNeverSpills) {
  auto io = std::make_shared<io::MemoryIO>();
  HashTableConfig c;
  c.num_keys = 1;
  c.mem_budget = SIZE_MAX;  // what the instructions give under temp_store MEMORY
  c.temp_store = io::TempStore::Memory;
  HashTable t = std::move(HashTable::create(c, io)).value();
  for (std::int64_t i = 0; i < 20000; ++i) ASSERT_TRUE(t.insert({I(i)}, {}, i).ok());
  EXPECT_FALSE(t.partitioned());
}

// The spill files live in a fresh directory under $TMPDIR that goes with
// the table, however the table goes.
TEST(HashTable, SpillFilesGoWithTheTable) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("hash_tmp_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto dirs = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp),
                         std::filesystem::directory_iterator());
  };
  {
    Spilled s = spilled(3000, 3000, false, mod500);
    ASSERT_TRUE(s.t.buffer_probe_row({I(1)}, 1).ok());
    EXPECT_EQ(dirs(), 2);  // build side and probe side
    s.t.clear();
    EXPECT_EQ(dirs(), 0);
    for (std::int64_t i = 0; i < 3000; ++i) ASSERT_TRUE(s.t.insert({I(i)}, {}, i).ok());
    EXPECT_EQ(dirs(), 1);
    s.t.close();
    EXPECT_EQ(dirs(), 0);
    Spilled dropped = spilled(3000, 3000, false, mod500);
    EXPECT_EQ(dirs(), 1);
  }
  EXPECT_EQ(dirs(), 0);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(tmp);
}

}  // namespace spill_test
}  // namespace qorda_core::vdbe
