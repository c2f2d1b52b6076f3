#include "engine/core/storage/wal_scan.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/tests/wal_test_util.h"

namespace qorda_core::storage {
namespace {

using test::WalBytes;

std::vector<std::uint64_t> frames_of(const WalFileShared& s, std::uint64_t page) {
  std::lock_guard g(s.cache_lock);
  const auto* f = s.frame_cache.frames_of(page);
  return f ? *f : std::vector<std::uint64_t>{};
}

WalFileSharedRef scan(io::IO& io, const std::vector<std::uint8_t>& bytes) {
  test::write_file(io, "scan.db-wal", bytes);
  auto r = open_shared_if_exists(io, "scan.db-wal", io::OpenFlags::Create);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : nullptr;
}

TEST(WalScan, ShortFilesHoldNoLog) {
  io::MemoryIO io;
  const auto full = WalBytes().bytes();
  for (std::size_t n = 0; n < 32; ++n) {
    auto s = scan(io, std::vector<std::uint8_t>(full.begin(), full.begin() + n));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->loaded.load());
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->max_frame.load(), 0u);
    EXPECT_FALSE(s->initialized.load());
  }
  // A header alone: an empty, initialised log seeded by the header.
  WalBytes w;
  auto s = scan(io, w.bytes());
  EXPECT_EQ(s->max_frame.load(), 0u);
  EXPECT_TRUE(s->initialized.load());
  EXPECT_EQ(s->last_checksum, w.header().checksum());
  EXPECT_EQ(s->header_copy(), w.header());
}

// The committed log is the longest run of valid frames, cut back to its
// last commit frame.
TEST(WalScan, StopsAtTheLastCommitBeforeTheFirstBadFrame) {
  struct Case {
    const char* name;
    WalBytes bytes;
    std::uint64_t max_frame;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"commits at 3 and 5, then a bad checksum",
       WalBytes().frame(2).frame(3).frame(4, 9).frame(5).frame(6, 9).frame(7).frame(8, 9).corrupt(
           6),
       5});
  cases.push_back(
      {"commit only at 3", WalBytes().frame(2).frame(3).frame(4, 9).frame(5).frame(6), 3});
  cases.push_back({"page number 0", WalBytes().frame(2, 9).frame(0, 9).frame(3, 9), 1});
  cases.push_back({"older generation", WalBytes().frame(2).frame(3, 9).foreign_frame(4, 9), 2});
  cases.push_back({"no commit at all", WalBytes().frame(2).frame(3), 0});
  cases.push_back(
      {"big-endian words", WalBytes(512, WAL_MAGIC_BE).frame(2).frame(3, 3).frame(4, 4), 3});
  io::MemoryIO io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(io, c.bytes.bytes());
    EXPECT_EQ(s->max_frame.load(), c.max_frame);
    EXPECT_EQ(s->last_checksum, c.bytes.checksum_after(c.max_frame));
    EXPECT_EQ(s->nbackfills.load(), 0u);
    EXPECT_TRUE(s->initialized.load());
    // Nothing past the committed end is indexed.
    std::lock_guard g(s->cache_lock);
    s->frame_cache.for_each([&](std::uint64_t, const std::vector<std::uint64_t>& frames) {
      for (auto f : frames) EXPECT_LE(f, c.max_frame);
    });
    EXPECT_EQ(s->frame_cache_coverage.valid, c.max_frame != 0);
  }
}

TEST(WalScan, IndexesEveryFrameOfAPageAndIgnoresAPartialTail) {
  io::MemoryIO io;
  WalBytes w;
  w.frame(1).frame(2).frame(3).frame(2, 3);
  auto bytes = w.bytes();
  bytes.resize(bytes.size() + 300, 0xAB);  // a torn fifth frame
  auto s = scan(io, bytes);
  EXPECT_EQ(s->max_frame.load(), 4u);
  EXPECT_EQ(frames_of(*s, 2), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(frames_of(*s, 1), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s->max_cached_frame.load(), 4u);
}

TEST(WalScan, ManyChunksGiveTheSameResultAsOne) {
  // 65536-byte pages: 257 frames exceed one 16 MiB chunk.
  io::MemoryIO io;
  WalBytes w(65536);
  for (std::uint32_t i = 1; i <= 300; ++i) w.frame(i % 7 + 1, i % 50 == 0 ? 7 : 0);
  auto s = scan(io, w.bytes());
  EXPECT_EQ(s->max_frame.load(), 300u);
  EXPECT_EQ(s->last_checksum, w.checksum_after(300));
  EXPECT_EQ(frames_of(*s, 1).size(), 300u / 7);
}

TEST(WalScan, ReadOnlyOpenOfAMissingLogHasNoLog) {
  io::MemoryIO io;
  auto s = open_shared_if_exists(io, "missing.db-wal", io::OpenFlags::ReadOnly);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s.value()->enabled);
  EXPECT_TRUE(s.value()->loaded.load());
  EXPECT_FALSE(s.value()->file);
  auto e = open_shared_if_exists(io, "missing.db-wal", io::OpenFlags::None);
  EXPECT_FALSE(e.ok());
}

TEST(WalScan, DeferredCompletionsAndReadErrors) {
  WalBytes w;
  w.frame(1).frame(2, 2).frame(3, 3);
  {
    auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 3, .defer = true});
    sim->set_file("d.db-wal", w.bytes());
    auto s = open_shared_if_exists(*sim, "d.db-wal", io::OpenFlags::None);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value()->max_frame.load(), 3u);
  }
  {
    auto sim = std::make_shared<io::SimIO>();
    sim->set_file("e.db-wal", w.bytes());
    sim->add_fault(
        {.path_suffix = "e.db-wal", .ops = io::SimOp::Read, .skip = 1, .fault = io::SimFault::Eio});
    auto s = open_shared_if_exists(*sim, "e.db-wal", io::OpenFlags::None);
    EXPECT_FALSE(s.ok());  // an I/O error is an error, never an empty log
  }
}

// ---------------------------------------------------------------------------
// Logs of the stock library.

struct RefLog {
  std::vector<std::uint8_t> wal;
  std::uint32_t page_size = 0;
  std::vector<std::uint64_t> commit_frames;  // in file order
};

RefLog make_reference_log(int transactions) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("wal_scan_ref_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "ref.db").string();
  sqlite3* conn = nullptr;
  RefLog out;
  EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  const char* setup =
      "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB);";
  EXPECT_EQ(sqlite3_exec(conn, setup, nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < transactions; ++i) {
    const std::string sql =
        "BEGIN; INSERT INTO t(b) VALUES (randomblob(" + std::to_string(200 + 150 * (i % 5)) +
        ")); UPDATE t SET b = randomblob(30) WHERE a = " + std::to_string(i / 2 + 1) + "; COMMIT;";
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::ifstream in(db + "-wal", std::ios::binary);
  out.wal.assign(std::istreambuf_iterator<char>(in), {});
  sqlite3_close(conn);
  std::filesystem::remove_all(dir);
  auto h = validate_wal_header(out.wal);
  EXPECT_TRUE(h.has_value());
  out.page_size = h->page_size;
  const std::size_t fs = out.page_size + WAL_FRAME_HEADER_SIZE;
  for (std::size_t off = 32, n = 1; off + fs <= out.wal.size(); off += fs, ++n)
    if (parse_wal_frame_header(std::span(out.wal).subspan(off, fs)).first.is_commit_frame())
      out.commit_frames.push_back(n);
  return out;
}

TEST(WalScanInterop, ReadsLogsOfTheReferenceLibrary) {
  const RefLog ref = make_reference_log(12);
  ASSERT_FALSE(ref.commit_frames.empty());
  const std::size_t fs = ref.page_size + WAL_FRAME_HEADER_SIZE;
  const std::uint64_t frames = (ref.wal.size() - 32) / fs;
  io::MemoryIO io;
  auto s = scan(io, ref.wal);
  EXPECT_EQ(s->max_frame.load(), ref.commit_frames.back());
  EXPECT_EQ(s->max_frame.load(), frames);  // the library's last frame commits
  EXPECT_EQ(s->header_copy().page_size, ref.page_size);
  // Every frame is indexed under the page its header names.
  std::uint64_t indexed = 0;
  {
    std::lock_guard g(s->cache_lock);
    s->frame_cache.for_each(
        [&](std::uint64_t, const std::vector<std::uint64_t>& f) { indexed += f.size(); });
  }
  EXPECT_EQ(indexed, frames);
}

// Cut the log at every frame boundary and one byte either side: recovery
// ends at the last whole commit before the cut.
TEST(WalScanInterop, RecoveryStopsAtTheLastWholeCommitWhereverTheLogIsCut) {
  const RefLog ref = make_reference_log(6);
  const std::size_t fs = ref.page_size + WAL_FRAME_HEADER_SIZE;
  const std::uint64_t frames = (ref.wal.size() - 32) / fs;
  io::MemoryIO io;
  for (std::uint64_t k = 0; k <= frames; ++k) {
    for (int delta : {-1, 0, 1}) {
      const std::int64_t cut = 32 + static_cast<std::int64_t>(k * fs) + delta;
      if (cut < 0 || cut > static_cast<std::int64_t>(ref.wal.size())) continue;
      const std::uint64_t whole = cut < 32 ? 0 : (static_cast<std::uint64_t>(cut) - 32) / fs;
      std::uint64_t expect = 0;
      for (auto c : ref.commit_frames)
        if (c <= whole) expect = c;
      auto s = scan(io, std::vector<std::uint8_t>(ref.wal.begin(), ref.wal.begin() + cut));
      ASSERT_TRUE(s);
      EXPECT_EQ(s->max_frame.load(), expect) << "cut=" << cut;
      EXPECT_EQ(s->initialized.load(), cut >= 32) << "cut=" << cut;
    }
  }
}

TEST(WalScanInterop, SyscallBackEnd) {
  const RefLog ref = make_reference_log(4);
  const auto dir =
      std::filesystem::temp_directory_path() / ("wal_scan_unix_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "x.db-wal").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(ref.wal.data()),
              static_cast<std::streamsize>(ref.wal.size()));
  }
  io::UnixIO io;
  auto s = open_shared_if_exists(io, path, io::OpenFlags::None);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s.value()->max_frame.load(), ref.commit_frames.back());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qorda_core::storage
