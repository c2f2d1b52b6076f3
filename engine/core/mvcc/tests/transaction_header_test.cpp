// The database header a new transaction starts from: a fresh store has
// none (zeros), so the first begin over a pager reads page 1 of the file,
// making it first in an empty file; a store that holds a header keeps it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/mvcc/checkpoint/tests/checkpoint_fixture.h"
#include "engine/core/mvcc/skiplist/epoch.h"

namespace qorda_core::mvcc::transaction_header_tests {
namespace {

namespace fs = std::filesystem;
using namespace checkpoint_testing;  // NOLINT(google-build-using-namespace): the shared fixture

std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::vector<std::uint8_t> file_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b(100);
  in.read(reinterpret_cast<char*>(b.data()), 100);
  return in.gcount() == 100 ? b : std::vector<std::uint8_t>{};
}

// The stock library's answer to one integer pragma.
std::int64_t stock_pragma(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
  std::int64_t v = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return v;
}

struct Dir {
  fs::path dir;
  explicit Dir(const std::string& name)
      : dir(fs::path(::testing::TempDir()) / (name + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Dir() { fs::remove_all(dir); }
  std::string file(const char* n) const { return (dir / n).string(); }
};

TEST(MvccTransactionHeader, FirstBeginLoadsPageOne) {
  const Dir dir("mvcc_header_");
  struct Case {
    const char* name;
    const char* stock_sql;  // made by the stock library first; none: an empty file
  };
  const Case cases[] = {
      {"empty file", nullptr},
      {"stock file, two tables", "CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1);"},
      {"stock file, a dropped index",
       "PRAGMA user_version = 77; CREATE TABLE a(x); CREATE INDEX ax ON a(x); DROP INDEX ax;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name[0] == 'e' ? "empty.db" : "stock.db");
    fs::remove(path);
    fs::remove(path + "-wal");
    std::vector<std::uint8_t> want;
    std::int64_t want_cookie = 0;
    if (c.stock_sql != nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.stock_sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      want = file_head(path);
      want_cookie = stock_pragma(path, "PRAGMA schema_version");
      ASSERT_GT(want_cookie, 0);
    }
    Db d(path);
    auto store = std::make_shared<MvStore>();
    ASSERT_FALSE(store->global_header[0] == 'S');
    ASSERT_TRUE(d.pager->begin_read_tx().ok());
    const auto id = store->begin_tx(std::nullopt, d.pager.get());
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    std::vector<std::uint8_t> global;
    {
      std::shared_lock hl(store->global_header_mu);
      global = store->global_header;
    }
    ASSERT_EQ(global.size(), 100u);
    EXPECT_EQ(std::string(global.begin(), global.begin() + 16),
              std::string("SQLite format 3\0", 16));
    if (c.stock_sql != nullptr) {
      EXPECT_EQ(global, want);
    } else {
      // The page made for an empty file: the default page size, no schema.
      EXPECT_EQ((global[16] << 8) | global[17], 4096);
      EXPECT_TRUE(d.pager->db_initialized());
    }
    EXPECT_EQ(be32_at(global, 40), static_cast<std::uint32_t>(want_cookie));
    EXPECT_EQ(d.pager->cached_schema_cookie(), static_cast<std::uint32_t>(want_cookie));
    // The transaction's own copy is the header it began with.
    EXPECT_EQ(store->get_tx(id.value())->header, global);
    store->rollback_tx(id.value());
    d.pager->end_read_tx();
  }
  epoch::flush();
}

// A begin over a pager with a write-ahead log reads the B-trees as of the
// log's committed frames; without a pager every position is readable.
TEST(MvccTransactionHeader, BeginTakesTheLogPosition) {
  const Dir dir("mvcc_header_wal_");
  const std::string path = dir.file("t.db");
  Db d(path);
  create_schema(d);
  // The frames the commit appended, counted from the file: a 32-byte
  // header, then frames of a 24-byte header and one 4096-byte page.
  const auto wal_size = fs::file_size(path + "-wal");
  ASSERT_GT(wal_size, 32u);
  const std::uint64_t frames = (wal_size - 32) / (24 + 4096);
  auto store = std::make_shared<MvStore>();
  ASSERT_TRUE(d.pager->begin_read_tx().ok());
  const auto with = store->begin_tx(std::nullopt, d.pager.get());
  const auto without = store->begin_tx();
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(store->get_tx(with.value())->begin_wal_pos.frame, frames);
  EXPECT_EQ(store->get_tx(without.value())->begin_wal_pos, WalPos::all_ones());
  store->rollback_tx(with.value());
  store->rollback_tx(without.value());
  d.pager->end_read_tx();
  epoch::flush();
}

TEST(MvccTransactionHeader, AHeldHeaderIsNotReadAgain) {
  const Dir dir("mvcc_header_held_");
  const std::string path = dir.file("t.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE a(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::vector<std::uint8_t> held = file_head(path);
  ASSERT_EQ(held.size(), 100u);
  // A header the store already holds (say, one a replayed commit wrote)
  // names a later schema than the file.
  held[43] = 9;
  Db d(path);
  auto store = std::make_shared<MvStore>();
  store->global_header = held;
  ASSERT_TRUE(d.pager->begin_read_tx().ok());
  const auto first = store->begin_tx(std::nullopt, d.pager.get());
  const auto second = store->begin_tx(std::nullopt, d.pager.get());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(store->global_header, held);
  EXPECT_EQ(store->get_tx(first.value())->header, held);
  EXPECT_EQ(store->get_tx(second.value())->header, held);
  // Without a pager the begin takes the store's header as it is.
  const auto third = store->begin_tx();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(store->get_tx(third.value())->header, held);
  for (auto id : {first.value(), second.value(), third.value()}) store->rollback_tx(id);
  d.pager->end_read_tx();
  EXPECT_EQ(store->txs.len(), 0u);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc::transaction_header_tests
