// The files the pager writes open in the stock sqlite3 shell, and the files
// the stock library writes read back through the pager, page for page.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/io/unix.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/tests/storage_test_support.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_format.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string shell(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

bool have_shell() { return std::system("sqlite3 -version >/dev/null 2>&1") == 0; }

// A database opened through our own storage stack.
struct OurDb {
  std::shared_ptr<io::IO> io = std::make_shared<io::UnixIO>();
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<DatabaseFile> db;
  std::shared_ptr<InitPage1> init;
  WalFileSharedRef shared;
  std::shared_ptr<WalFile> wal;
  std::unique_ptr<Pager> pager;
  ConnectionState conn;

  explicit OurDb(const std::string& path) {
    pool = BufferPool::begin_init(io, 1 << 22);
    auto file = io->open_file(path, io::OpenFlags::Create | io::OpenFlags::NoLock, false);
    EXPECT_TRUE(file.ok()) << file.error().to_string();
    db = std::make_shared<DatabaseFile>(file.value());
    std::uint32_t page_size = 4096;
    const bool fresh = file.value()->size().value() == 0;
    if (!fresh) {
      auto head = slurp(path);
      page_size = DatabaseHeader::view(head).page_size.get();
      EXPECT_TRUE(pool->finalize_with_page_size(page_size).ok());
    }
    init = std::make_shared<InitPage1>(fresh ? default_page1() : nullptr);
    auto s =
        open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create | io::OpenFlags::NoLock);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    shared = s.value();
    wal = WalFile::create(io, shared, shared->last_checksum, shared->max_frame.load(), pool);
    Pager::Options o;
    o.db_file = db;
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = init;
    pager = std::make_unique<Pager>(std::move(o));
    pager->set_page_size_cache(page_size);
  }

  template <class F>
  auto run(F&& op) {
    return io::block(*io, std::forward<F>(op));
  }

  void begin_write() {
    ASSERT_TRUE(pager->begin_read_tx().ok());
    ASSERT_TRUE(run([&] { return pager->maybe_allocate_page1(); }).ok());
    ASSERT_TRUE(pager->begin_write_tx(0).ok());
    conn.tx_state.store(TransactionState::write(false).encode());
  }
  void commit() {
    auto r = run([&] { return pager->commit_tx(conn, true); });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  DatabaseHeader header() {
    return run([&] { return pager->with_header([](const DatabaseHeader& h) { return h; }); })
        .value();
  }
  std::vector<std::uint8_t> page_bytes(std::size_t n) {
    auto r = run([&] { return pager->read_page(static_cast<std::int64_t>(n)); });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (r.value().completion) {
      EXPECT_TRUE(io->wait_for_completion(r.value().completion).ok());
    }
    auto b = r.value().page->get().as_ptr();
    return {b.begin(), b.end()};
  }
};

std::uint32_t run_schema_cookie(OurDb& ours) {
  ours.pager->set_schema_cookie(std::nullopt);
  return ours.run([&] { return ours.pager->get_schema_cookie(); }).value();
}

class InteropTest : public testing::Test {
 protected:
  test::TempDir tmp_{"interop_pager"};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(InteropTest, OurLogOpensInTheStockShell) {
  if (!have_shell()) GTEST_SKIP() << "no sqlite3 shell";
  const std::string path = (dir_ / "ours.db").string();
  {
    OurDb ours(path);
    ours.begin_write();
    {
      auto h = ours.run([&] { return HeaderRefMut::from_pager(*ours.pager); });
      ASSERT_TRUE(h.ok());
      h.value().get().user_version.set(4242);
      h.value().get().schema_cookie.set(17);
    }
    ours.commit();
    // A second commit grows the file and leaves three pages on the freelist.
    ours.begin_write();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(ours.run([&] { return ours.pager->allocate_page(); }).ok());
    for (std::size_t p : {2, 3, 4})
      ASSERT_TRUE(ours.run([&] { return ours.pager->free_page(nullptr, p); }).ok());
    ours.commit();
  }
  // The database file still holds page 1 as first written: the committed
  // header lives only in the log.
  auto file = slurp(path);
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_EQ(DatabaseHeader::view(file).user_version.get(), 0);
  ASSERT_GT(fs::file_size(path + "-wal"), 32u);

  EXPECT_EQ(
      shell(
          path,
          "PRAGMA integrity_check; PRAGMA user_version; PRAGMA page_count; PRAGMA schema_version; "
          "PRAGMA freelist_count;"),
      "ok\n4242\n4\n17\n3\n");
}

// A log written by the stock library with automatic checkpoints off: our
// pager sees the same header and the same bytes on every page as the
// library itself after it checkpoints the same files.
TEST_F(InteropTest, StockLogReadsBackPageForPage) {
  const std::string path = (dir_ / "theirs.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (int tx = 0; tx < 5; ++tx) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < 40; ++i) {
      sql += "INSERT INTO t(b) VALUES (printf('%0*d', " + std::to_string(50 + tx * 300) + ", " +
             std::to_string(i) + "));";
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  const std::int64_t page_count = pragma("PRAGMA page_count");
  const std::int64_t cookie = pragma("PRAGMA schema_version");
  // Copy the database and its log while the library still holds them.
  fs::copy_file(path, dir_ / "copy.db");
  fs::copy_file(path + "-wal", dir_ / "copy.db-wal");
  fs::copy_file(path, dir_ / "ref.db");
  fs::copy_file(path + "-wal", dir_ / "ref.db-wal");
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(dir_ / "copy.db-wal"), 32u);

  // The reference: the library checkpoints its own copy into one file.
  sqlite3* ref = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "ref.db").c_str(), &ref), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(ref, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(ref);
  auto ref_file = slurp(dir_ / "ref.db");

  OurDb ours((dir_ / "copy.db").string());
  ASSERT_TRUE(ours.pager->begin_read_tx().ok());
  DatabaseHeader h = ours.header();
  EXPECT_EQ(h.schema_cookie.get(), static_cast<std::uint32_t>(cookie));
  EXPECT_EQ(h.database_size.get(), static_cast<std::uint32_t>(page_count));
  EXPECT_EQ(run_schema_cookie(ours), static_cast<std::uint32_t>(cookie));
  ASSERT_EQ(ref_file.size(), static_cast<std::size_t>(page_count) * 1024);
  for (std::int64_t n = 1; n <= page_count; ++n) {
    auto mine = ours.page_bytes(static_cast<std::size_t>(n));
    ASSERT_TRUE(std::equal(mine.begin(), mine.end(), ref_file.begin() + (n - 1) * 1024))
        << "page " << n;
  }
  ours.pager->end_read_tx();
}

// Cutting the library's log anywhere leaves the pager at the last whole
// commit before the cut: never a torn transaction, never an error.
TEST_F(InteropTest, CutLogsStopAtTheLastWholeCommit) {
  const std::string path = (dir_ / "cut.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "PRAGMA page_size=512; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE t(x);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (int tx = 0; tx < 4; ++tx) {
    std::string sql = "BEGIN;";
    for (int i = 0; i <= tx * 6; ++i) sql += "INSERT INTO t VALUES (zeroblob(300));";
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto db_bytes = slurp(path);
  auto wal_bytes = slurp(path + "-wal");
  sqlite3_close(db);

  // Commit frames and the database size each one commits.
  const std::uint64_t frame_size = 512 + WAL_FRAME_HEADER_SIZE;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> commits;  // (end offset, db size)
  for (std::uint64_t off = WAL_HEADER_SIZE; off + frame_size <= wal_bytes.size();
       off += frame_size) {
    auto [fh, rest] =
        parse_wal_frame_header(std::span<const std::uint8_t>(wal_bytes).subspan(off, frame_size));
    if (fh.is_commit_frame()) commits.emplace_back(off + frame_size, fh.db_size);
  }
  ASSERT_GE(commits.size(), 4u);
  ASSERT_GE(db_bytes.size(), 512u);
  const std::uint32_t file_pages = DatabaseHeader::view(db_bytes).database_size.get();

  int checked = 0;
  for (std::uint64_t boundary = WAL_HEADER_SIZE; boundary <= wal_bytes.size();
       boundary += frame_size) {
    for (std::int64_t delta : {-1, 0, 1}) {
      const std::int64_t cut = static_cast<std::int64_t>(boundary) + delta;
      if (cut < 0 || cut > static_cast<std::int64_t>(wal_bytes.size())) continue;
      const fs::path copy = dir_ / ("cut_" + std::to_string(cut) + ".db");
      spit(copy, db_bytes);
      spit(copy.string() + "-wal", {wal_bytes.begin(), wal_bytes.begin() + cut});
      std::uint32_t expected = file_pages;
      for (const auto& [end, size] : commits) {
        if (static_cast<std::int64_t>(end) <= cut) expected = size;
      }
      {
        OurDb ours(copy.string());
        ASSERT_TRUE(ours.pager->begin_read_tx().ok()) << cut;
        EXPECT_EQ(ours.header().database_size.get(), expected) << "cut at " << cut;
        ours.pager->end_read_tx();
      }
      fs::remove(copy);
      fs::remove(copy.string() + "-wal");
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
}  // namespace qorda_core::storage
