// The log shared by several processes through the coordination file, with
// real files and forked processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/core/io/unix.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/shared_wal_coordination.h"
#include "engine/core/storage/tests/storage_test_support.h"
#include "engine/core/storage/tests/wal_test_util.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {
namespace {

namespace fs = std::filesystem;
using test::make_page;
using test::read_via_wal;
using test::run_checkpoint;
using test::write_tx;

constexpr std::uint32_t kPage = 512;

// One process's open of the database: the coordination file, the shared
// WAL state reconciled with it (the open path's part), and connections.
struct ShmDb {
  std::shared_ptr<io::UnixIO> io = std::make_shared<io::UnixIO>();
  std::string wal_path;
  std::shared_ptr<MappedSharedWalCoordination> map;
  WalFileSharedRef shared;
  std::shared_ptr<BufferPool> pool;
  io::FileRef db_file;
  std::unique_ptr<DatabaseFile> storage;
  std::unique_ptr<test::FileTarget> target;

  explicit ShmDb(const fs::path& dir) : wal_path((dir / "s.db-wal").string()) {
    pool = BufferPool::begin_init(io, 65536);
    (void)pool->finalize_with_page_size(kPage);
    db_file =
        io->open_file((dir / "s.db").string(), io::OpenFlags::Create | io::OpenFlags::NoLock, false)
            .value();
    storage = std::make_unique<DatabaseFile>(db_file);
    // Page 1 starts with a database header, as the open path of a backfilled
    // log checks it.
    if (db_file->size().value() == 0) {
      std::vector<std::uint8_t> header(kPage, 0);
      std::memcpy(header.data(), "SQLite format 3", 16);
      auto c = db_file->pwrite(0, io::Buffer::create(header),
                               io::Completion::new_write([](io::CompletionResult) {}));
      EXPECT_TRUE(c.ok() && io->wait_for_completion(c.value()).ok());
    }
    target = std::make_unique<test::FileTarget>(*io, db_file, kPage);
    auto opened = open_process_shared_wal(*io, wal_path, io::OpenFlags::Create, *storage).value();
    map = opened.coordination;
    shared = opened.shared;
  }
  std::shared_ptr<WalFile> conn() {
    return WalFile::create_with_coordination(io, std::make_shared<ShmWalCoordination>(shared, map),
                                             shared->last_checksum, shared->max_frame.load(), pool);
  }
};

using test::TempDir;

// One process signals, the other waits. After the fork the waiting side
// drops its write end, so a signaller that dies ends the wait with false
// instead of hanging the test.
struct Gate {
  int fds[2];
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  ~Gate() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void waiter_side() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  void open() { (void)!::write(fds[1], "x", 1); }
  bool wait() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int join(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Child checks return distinct codes so a failure names its step.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) return code;   \
  } while (0)

TEST(ShmWal, CommitsOfOneProcessAreReadByAnother) {
  TempDir dir;
  ShmDb db(dir.path());
  auto w = db.conn();
  ASSERT_TRUE(
      write_tx(*db.io, *w, {make_page(1, kPage, 0x10), make_page(2, kPage, 0x20)}, 2, kPage).ok());
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(2, kPage, 0x21)}, 2, kPage).ok());
  Gate reading, committed, checked;
  const pid_t child = spawn([&] {
    committed.waiter_side();
    ShmDb mine(dir.path());
    CHILD_CHECK(mine.map->open_mode() == SharedWalCoordinationOpenMode::MultiProcess, 1);
    CHILD_CHECK(!mine.shared->loaded_from_disk_scan, 2);  // adopted the published state
    auto r = mine.conn();
    CHILD_CHECK(r->begin_read_tx().ok(), 3);
    CHILD_CHECK(read_via_wal(*mine.io, *r, 1, *mine.pool) == 0x10, 4);
    CHILD_CHECK(read_via_wal(*mine.io, *r, 2, *mine.pool) == 0x21, 5);
    reading.open();
    committed.wait();
    // The snapshot holds; a new transaction sees the parent's commit.
    CHILD_CHECK(read_via_wal(*mine.io, *r, 2, *mine.pool) == 0x21, 6);
    r->end_read_tx();
    CHILD_CHECK(r->begin_read_tx().value(), 7);
    CHILD_CHECK(read_via_wal(*mine.io, *r, 2, *mine.pool) == 0x22, 8);
    r->end_read_tx();
    // And this process can write too.
    CHILD_CHECK(write_tx(*mine.io, *r, {make_page(3, kPage, 0x30)}, 3, kPage).ok(), 9);
    checked.open();
    return 0;
  });
  reading.waiter_side();
  checked.waiter_side();
  ASSERT_TRUE(reading.wait()) << join(child);
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(2, kPage, 0x22)}, 2, kPage).ok());
  committed.open();
  EXPECT_TRUE(checked.wait());
  EXPECT_EQ(join(child), 0);
  ASSERT_TRUE(w->begin_read_tx().value());
  EXPECT_EQ(read_via_wal(*db.io, *w, 3, *db.pool), 0x30);
  EXPECT_EQ(w->get_max_frame(), 5u);
  w->end_read_tx();
}

// A reader in another process pins its snapshot: a checkpoint here copies
// nothing beyond it, whether it reads frames or only the database file.
TEST(ShmWal, ReadersElsewhereHoldCheckpointsBack) {
  for (bool fully_backfilled : {false, true}) {
    SCOPED_TRACE(fully_backfilled ? "reader on mark 0" : "reader on a frame mark");
    TempDir dir;
    ShmDb db(dir.path());
    auto w = db.conn();
    for (std::uint8_t v = 2; v <= 4; ++v)
      ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 10, kPage).ok());
    if (fully_backfilled) {
      auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
      ASSERT_TRUE(r.ok());
      r->release_guard();
      w->publish_backfill(3);
    }
    Gate reading, done;
    const pid_t child = spawn([&] {
      done.waiter_side();
      ShmDb mine(dir.path());
      auto r = mine.conn();
      CHILD_CHECK(r->begin_read_tx().ok(), 1);
      CHILD_CHECK(r->read_lock_index() == (fully_backfilled ? 0u : 1u), 2);
      reading.open();
      done.wait();
      r->end_read_tx();
      return 0;
    });
    reading.waiter_side();
    ASSERT_TRUE(reading.wait()) << join(child);
    for (std::uint8_t v = 5; v <= 7; ++v)
      ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 10, kPage).ok());
    EXPECT_EQ(w->min_pinned_read_frame(), 3u);
    auto held = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->wal_total_backfilled, 3u);
    EXPECT_EQ(db.target->pages_written.size(), 3u);  // pages 2..4, never 5..7
    held->release_guard();
    auto restart = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::restart());
    ASSERT_FALSE(restart.ok());
    EXPECT_EQ(restart.error().kind(), VarloError::Kind::Busy);
    done.open();
    EXPECT_EQ(join(child), 0);
    auto all = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::passive());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->wal_total_backfilled, 6u);
  }
}

TEST(ShmWal, AReaderThatDiesIsReclaimed) {
  TempDir dir;
  ShmDb db(dir.path());
  auto w = db.conn();
  for (std::uint8_t v = 1; v <= 2; ++v)
    ASSERT_TRUE(write_tx(*db.io, *w, {make_page(v, kPage, v)}, 2, kPage).ok());
  EXPECT_EQ(join(spawn([&] {
              ShmDb mine(dir.path());
              auto r = mine.conn();
              CHILD_CHECK(r->begin_read_tx().ok(), 1);
              return 0;  // exits inside its read transaction
            })),
            0);
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(3, kPage, 3)}, 3, kPage).ok());
  auto r = run_checkpoint(*db.io, *w, *db.target, CheckpointMode::restart());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(w->coordination()->load_snapshot().max_frame, 0u);
}

TEST(ShmWal, WritersOfTwoProcessesExcludeEachOther) {
  TempDir dir;
  ShmDb db(dir.path());
  auto w = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(1, kPage, 1)}, 1, kPage).ok());
  ASSERT_TRUE(w->begin_read_tx().ok());
  ASSERT_TRUE(w->begin_write_tx(0).ok());
  EXPECT_EQ(join(spawn([&] {
              ShmDb mine(dir.path());
              auto c = mine.conn();
              CHILD_CHECK(c->begin_read_tx().ok(), 1);
              auto busy = c->begin_write_tx(0);
              CHILD_CHECK(!busy.ok() && busy.error().kind() == VarloError::Kind::Busy, 2);
              auto g = c->coordination()->acquire_checkpoint_guard(CheckpointMode::full());
              CHILD_CHECK(!g.ok(), 3);
              c->end_read_tx();
              CHILD_CHECK(!c->should_checkpoint_on_close(), 4);
              return 0;
            })),
            0);
  w->end_write_tx();
  w->end_read_tx();
  EXPECT_TRUE(w->should_checkpoint_on_close());
}

TEST(ShmWal, ConnectionsOfOneProcessShareASlotPerSnapshot) {
  TempDir dir;
  ShmDb db(dir.path());
  auto w = db.conn();
  ASSERT_TRUE(write_tx(*db.io, *w, {make_page(1, kPage, 1)}, 1, kPage).ok());
  auto a = db.conn();
  auto b = db.conn();
  ASSERT_TRUE(a->begin_read_tx().ok());
  ASSERT_TRUE(b->begin_read_tx().ok());
  std::uint64_t bitmap;
  std::memcpy(&bitmap, db.map->header_bytes() + 192, 8);
  EXPECT_EQ(__builtin_popcountll(~bitmap), 1);
  a->end_read_tx();
  EXPECT_EQ(db.map->min_active_reader_frame(), 1u);
  b->end_read_tx();
  EXPECT_EQ(db.map->min_active_reader_frame(), std::nullopt);
}

TEST(ShmWal, ReopenAfterAllProcessesCloseScansOrAdopts) {
  TempDir dir;
  {
    ShmDb db(dir.path());
    auto w = db.conn();
    ASSERT_TRUE(
        write_tx(*db.io, *w, {make_page(1, kPage, 1), make_page(2, kPage, 2)}, 2, kPage).ok());
  }
  ShmDb again(dir.path());
  EXPECT_EQ(again.map->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
  EXPECT_EQ(again.shared->max_frame.load(), 2u);
  auto r = again.conn();
  ASSERT_TRUE(r->begin_read_tx().ok());
  EXPECT_EQ(read_via_wal(*again.io, *r, 2, *again.pool), 2);
  r->end_read_tx();
}

}  // namespace
}  // namespace qorda_core::storage
