#include "engine/core/storage/shared_wal_coordination.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/core/io/unix.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/tests/storage_test_support.h"
#include "engine/core/storage/tests/wal_test_util.h"
#include "engine/core/storage/wal_internal.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::uint32_t u32_at(const std::uint8_t* base, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, base + off, 4);
  return v;
}

// Runs `child` in a forked process; its exit status is the result.
int run_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A pipe used to make one process wait for a step of another.
struct Gate {
  int fds[2];
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  ~Gate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void open() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void wait() {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
  }
};

TEST(SharedCoordinationFile, NewFileLayout) {
  TempDir dir;
  io::UnixIO io;
  const std::string path = dir.file("a.db-qshm");
  auto m = MappedSharedWalCoordination::create_or_open(io, path);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m.value()->open_mode(), SharedWalCoordinationOpenMode::Exclusive);
  EXPECT_EQ(fs::file_size(path), 86016u);
  const std::uint8_t* b = m.value()->header_bytes();
  EXPECT_EQ(std::memcmp(b, "QSHMWAL\0", 8), 0);
  const std::uint32_t want[] = {1, 64, 1, 4096, 8192, 64, 1, 262144, 0, 0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(u32_at(b, 8 + 4 * i), want[i]) << i;
  std::uint64_t bitmap;
  std::memcpy(&bitmap, b + 192, 8);
  EXPECT_EQ(bitmap, ~std::uint64_t{0});
  EXPECT_FALSE(m.value()->read_authority().is_live());
  EXPECT_EQ(m.value()->owner_record().pid(), static_cast<std::uint32_t>(::getpid()));

  // One open per file and process, whatever path names it.
  auto dup = MappedSharedWalCoordination::create_or_open(io, dir.file("./a.db-qshm"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(),
            "Internal error: duplicate same-process shared WAL coordination open for '" +
                dir.file("./a.db-qshm") +
                "' is unsupported; callers must reuse the existing Database/authority");
  m.value().reset();
  EXPECT_TRUE(MappedSharedWalCoordination::create_or_open(io, path).ok());
  EXPECT_FALSE(MappedSharedWalCoordination::open_existing(io, dir.file("none-qshm")).value());
}

// Another opener holds the presence byte: nothing is rebuilt and a broken
// file is an error. Alone, the same file is rebuilt.
TEST(SharedCoordinationFile, ValidationDependsOnOtherOpeners) {
  TempDir dir;
  io::UnixIO io;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"tiny", [](auto& b) { b.resize(100); },
       "Corrupt database: shared WAL coordination file is smaller than the coordination header: "
       "got "
       "100, minimum 4096"},
      {"magic", [](auto& b) { b[0] = 'X'; },
       "Corrupt database: shared WAL coordination map magic mismatch"},
      {"blocks", [](auto& b) { b[32] = 2; },
       "Corrupt database: shared WAL coordination file has unexpected size: got 86016, expected "
       "167936"},
      {"version", [](auto& b) { b[8] = 7; },
       "Corrupt database: unsupported shared WAL coordination map version: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + "-qshm");
    { ASSERT_TRUE(MappedSharedWalCoordination::create_or_open(io, path).ok()); }
    std::vector<std::uint8_t> bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(bytes);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    auto other = io.open_file(path, io::OpenFlags::NoLock, false).value();
    ASSERT_TRUE(other->shared_wal_lock_byte(0, false, io::SharedWalOwnershipMode::LinuxOfd).ok());
    auto multi = MappedSharedWalCoordination::create_or_open(io, path);
    ASSERT_FALSE(multi.ok());
    EXPECT_EQ(multi.error().to_string(), c.error);
    EXPECT_EQ(fs::file_size(path), bytes.size());  // untouched
    ASSERT_TRUE(other->shared_wal_unlock_byte(0, io::SharedWalOwnershipMode::LinuxOfd).ok());
    auto alone = MappedSharedWalCoordination::create_or_open(io, path);
    ASSERT_TRUE(alone.ok()) << alone.error().to_string();
    EXPECT_EQ(fs::file_size(path), 86016u);
  }
}

// Two processes opening a missing file at the same moment: exactly one
// builds it and believes it is alone.
TEST(SharedCoordinationFile, SimultaneousOpenersNeverBothInitialise) {
  for (int round = 0; round < 25; ++round) {
    TempDir dir;
    const std::string path = dir.file("race-qshm");
    Gate go1, go2, ready, finish;
    auto opener = [&](Gate& go) {
      return [&] {
        io::UnixIO io;
        go.wait();
        auto m = MappedSharedWalCoordination::create_or_open(io, path);
        if (!m.ok()) return 2;
        ready.open();
        finish.wait();
        return m.value()->open_mode() == SharedWalCoordinationOpenMode::Exclusive ? 10 : 11;
      };
    };
    const pid_t a = ::fork();
    if (a == 0) ::_exit(opener(go1)());
    const pid_t b = ::fork();
    if (b == 0) ::_exit(opener(go2)());
    go1.open();
    go2.open();
    ready.wait();
    ready.wait();
    finish.open();
    finish.open();
    int sa = 0, sb = 0;
    ::waitpid(a, &sa, 0);
    ::waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
    const int ea = WEXITSTATUS(sa), eb = WEXITSTATUS(sb);
    EXPECT_EQ(ea + eb, 21) << "round " << round << ": " << ea << " " << eb;
    EXPECT_EQ(fs::file_size(path), 86016u);
  }
}

TEST(SharedFrameIndex, GrowsRollsBackAndOverflows) {
  TempDir dir;
  io::UnixIO io;
  const std::string path = dir.file("idx-qshm");
  auto m = MappedSharedWalCoordination::create_or_open(io, path).value();
  // Page 7 in frames 3, 9, 12 among others.
  for (std::uint64_t f = 1; f <= 12; ++f)
    m->record_frame(f == 3 || f == 9 || f == 12 ? 7 : f + 100, f);
  EXPECT_EQ(m->find_frame(7, 0, 12), 12u);
  EXPECT_EQ(m->find_frame(7, 0, 11), 9u);
  EXPECT_EQ(m->find_frame(7, 10, 11), std::nullopt);
  auto within = m->iter_latest_frames(5, 10);
  EXPECT_NE(std::find(within.begin(), within.end(), std::pair<std::uint64_t, std::uint64_t>{7, 9}),
            within.end());
  auto late = m->iter_latest_frames(10, 11);
  for (const auto& [p, f] : late) EXPECT_NE(p, 7u);
  m->rollback_frames(20);
  EXPECT_EQ(m->frame_index_len(), 12u);
  m->rollback_frames(8);
  EXPECT_EQ(m->frame_index_len(), 8u);
  EXPECT_EQ(m->find_frame(7, 0, 12), 3u);
  m->rollback_frames(0);
  EXPECT_EQ(m->frame_index_len(), 0u);

  // Frame 1 of a new generation restarts the index.
  m->record_frame(5, 1);
  m->record_frame(6, 2);
  m->record_frame(5, 1);
  EXPECT_EQ(m->frame_index_len(), 1u);

  // The 4097th entry needs a second block; past 262144 the index overflows.
  m->rollback_frames(0);
  for (std::uint64_t f = 1; f <= 4097; ++f) m->record_frame(f % 300 + 1, f);
  EXPECT_EQ(fs::file_size(path), 167936u);
  EXPECT_EQ(m->find_frame(4097 % 300 + 1, 0, 4097), 4097u);
  EXPECT_EQ(m->find_frame(1, 0, 4097), 3900u);
  for (std::uint64_t f = 4098; f <= 262145; ++f) m->record_frame(f % 1000 + 1, f);
  EXPECT_TRUE(m->frame_index_overflowed());
  EXPECT_EQ(m->frame_index_len(), 262144u);
  EXPECT_EQ(fs::file_size(path), 4096u + 64u * 81920u);
  // Rolling back into an earlier block keeps lookups right.
  m->rollback_frames(5000);
  EXPECT_EQ(m->find_frame(999, 0, 262145), 4998u);  // block 1
  EXPECT_EQ(m->find_frame(2, 0, 262145), 3901u);    // block 0
  EXPECT_EQ(m->find_frame(2, 4000, 262145), std::nullopt);
}

TEST(SharedBackfillProof, ValidationAndExclusiveSanitising) {
  TempDir dir;
  io::UnixIO io;
  const std::string path = dir.file("proof-qshm");
  SharedWalCoordinationHeader h;
  h.max_frame = 10;
  h.nbackfills = 6;
  h.page_size = 4096;
  h.checkpoint_seq = 2;
  h.salt_1 = 5;
  h.checksum_1 = 9;
  const DatabaseIdentity id{12, 0xABCDEF01u};
  {
    auto m = MappedSharedWalCoordination::create_or_open(io, path).value();
    m->install_proof(6, h, id);
    EXPECT_TRUE(m->validate_backfill_proof(h, id));
    EXPECT_FALSE(m->validate_backfill_proof(h, DatabaseIdentity{13, id.header_crc32c}));
    auto other = h;
    other.salt_2 = 1;
    EXPECT_FALSE(m->validate_backfill_proof(other, id));
    EXPECT_FALSE(m->sanitize_backfill_proof_for_exclusive_open());  // valid: kept
    m->header_bytes()[150] ^= 1;                                    // breaks the CRC
    EXPECT_FALSE(m->validate_backfill_proof(h, id));
  }
  {
    auto m = MappedSharedWalCoordination::create_or_open(io, path).value();
    EXPECT_EQ(u32_at(m->header_bytes(), 116), 0u);  // cleared by the exclusive open
    auto zero = h;
    zero.nbackfills = 0;
    m->install_proof(0, zero, id);
    EXPECT_FALSE(m->validate_backfill_proof(zero, id));
  }
}

TEST(SharedLocks, WriterAndCheckpointerAcrossProcesses) {
  TempDir dir;
  const std::string path = dir.file("locks-qshm");
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, path).value();
  ASSERT_TRUE(m->try_acquire_writer(m->owner_record()));
  EXPECT_FALSE(m->try_acquire_writer(m->owner_record()));
  EXPECT_TRUE(m->writer_or_checkpoint_lock_active());
  EXPECT_EQ(run_child([&] {
              io::UnixIO cio;
              auto c = MappedSharedWalCoordination::create_or_open(cio, path).value();
              if (c->open_mode() != SharedWalCoordinationOpenMode::MultiProcess) return 1;
              if (c->try_acquire_writer(c->owner_record())) return 2;
              if (!c->writer_or_checkpoint_lock_active()) return 3;
              if (!c->try_acquire_checkpoint(c->owner_record())) return 4;
              return 0;  // closing releases the checkpoint lock
            }),
            0);
  EXPECT_TRUE(m->try_acquire_checkpoint(m->owner_record()));
  m->release_checkpoint(m->owner_record());
  m->release_writer(m->owner_record());
  // A handle closed while it holds the writer lock frees it.
  EXPECT_EQ(run_child([&] {
              io::UnixIO cio;
              auto c = MappedSharedWalCoordination::create_or_open(cio, path).value();
              return c->try_acquire_writer(c->owner_record()) ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(m->try_acquire_writer(m->owner_record()));
  std::uint64_t owner;
  std::memcpy(&owner, m->header_bytes() + 176, 8);
  EXPECT_EQ(owner, m->owner_record().value);
  m->release_writer(m->owner_record());
  EXPECT_TRUE(m->alone());
}

// Liveness of a reader slot is its byte lock: a slot whose reader died is
// reclaimed even when its recorded process id belongs to a live process
// (as happens across PID namespaces), and a live reader elsewhere is kept.
TEST(SharedReaderSlots, ReclaimByLockNotByProcessId) {
  TempDir dir;
  const std::string path = dir.file("slots-qshm");
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, path).value();
  Gate claimed, release;
  const pid_t reader = ::fork();
  if (reader == 0) {
    io::UnixIO cio;
    auto c = MappedSharedWalCoordination::create_or_open(cio, path).value();
    auto s = c->claim_reader_slot(40, c->owner_record());
    claimed.open();
    release.wait();
    ::_exit(s ? 0 : 1);  // dies holding the slot
  }
  claimed.wait();
  EXPECT_EQ(m->min_active_reader_frame(), 40u);
  EXPECT_TRUE(m->any_active_reader_slot(std::nullopt));
  release.open();
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(m->min_active_reader_frame(), std::nullopt);

  // A slot that names process 1 (alive) but whose lock nobody holds.
  std::uint8_t* b = m->header_bytes();
  const std::uint64_t owner = std::uint64_t{1} << 32 | 7, frame = 33,
                      bitmap = ~std::uint64_t{0} & ~(1ull << 5);
  std::memcpy(b + 200 + 8 * 5, &frame, 8);
  std::memcpy(b + 712 + 8 * 5, &owner, 8);
  std::memcpy(b + 192, &bitmap, 8);
  m->try_reclaim_dead_reader_owner(5, SharedOwnerRecord{owner});
  std::uint64_t now;
  std::memcpy(&now, b + 192, 8);
  EXPECT_EQ(now, ~std::uint64_t{0});
  EXPECT_EQ(m->min_active_reader_frame(), std::nullopt);

  // Our own reader counts as active and frees on release.
  auto mine = m->claim_reader_slot(12, m->owner_record());
  ASSERT_TRUE(mine);
  EXPECT_EQ(m->min_active_reader_frame(), 12u);
  EXPECT_FALSE(m->any_active_reader_slot(mine->slot_index));
  m->unregister_reader(*mine);
  EXPECT_EQ(m->min_active_reader_frame(), std::nullopt);
}

// Adopting the published state needs proof that it matches the log file;
// anything else scans the file.
TEST(SharedAuthorityAdoption, AdoptsOnlyAProvablyMatchingLog) {
  TempDir dir;
  io::UnixIO io;
  auto m = MappedSharedWalCoordination::create_or_open(io, dir.file("a.db-qshm")).value();
  auto db =
      io.open_file(dir.file("a.db"), io::OpenFlags::Create | io::OpenFlags::NoLock, false).value();
  DatabaseFile storage(db);
  const std::string wal = dir.file("a.db-wal");
  auto publish = [&](const WalHeader& h, std::uint64_t max_frame, WalChecksum c) {
    m->write_authority([&](auto& f) {
      f.max_frame.store(max_frame);
      f.page_size.store(h.page_size);
      f.checkpoint_seq.store(h.checkpoint_seq);
      f.salt_1.store(h.salt_1);
      f.salt_2.store(h.salt_2);
      f.checksum_1.store(c.first);
      f.checksum_2.store(c.second);
    });
  };
  auto open = [&] {
    return open_shared_from_authority_if_exists(
               io, wal, io::OpenFlags::Create | io::OpenFlags::NoLock, *m, storage)
        .value();
  };
  test::WalBytes log;
  log.frame(1).frame(2, 2).frame(3);
  const auto full = log.bytes();
  const std::size_t fs = 512 + WAL_FRAME_HEADER_SIZE;
  struct Case {
    const char* name;
    std::size_t frames_in_file;  // of `full`, 0..3; SIZE_MAX: empty file
    std::uint64_t authority_max;
    bool adopted;
    std::uint64_t max_frame;
  };
  const Case cases[] = {
      {"empty log, empty file", SIZE_MAX, 0, true, 0},
      {"empty log, a frame in the file", 1, 0, false, 0},
      {"commit frame with its checksum", 2, 2, true, 2},
      {"last frame is not a commit", 1, 1, false, 0},
      {"length differs", 3, 2, false, 2},
  };
  // The shared index covers the published frames.
  m->record_frame(1, 1);
  m->record_frame(2, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    if (c.frames_in_file != SIZE_MAX)
      bytes.assign(full.begin(), full.begin() + 32 + c.frames_in_file * fs);
    test::write_file(io, wal, bytes);
    publish(log.header(), c.authority_max, log.checksum_after(c.authority_max));
    auto s = open();
    EXPECT_EQ(!s->loaded_from_disk_scan, c.adopted);
    EXPECT_EQ(s->max_frame.load(), c.max_frame);
    EXPECT_TRUE(s->loaded.load());
  }
  // A published backfill needs a proof that matches the database header.
  test::write_file(io, wal, std::vector<std::uint8_t>(full.begin(), full.begin() + 32 + 2 * fs));
  publish(log.header(), 2, log.checksum_after(2));
  m->write_authority([](auto& f) { f.nbackfills.store(2); });
  std::vector<std::uint8_t> header(100, 0);
  std::memcpy(header.data(), "SQLite format 3", 16);
  test::write_file(io, dir.file("a.db"), header);
  // The open above was Exclusive: published backfill progress is not kept.
  EXPECT_TRUE(open()->loaded_from_disk_scan);
}

TEST(DatabaseIdentityRead, NeedsAWholeHeader) {
  TempDir dir;
  io::UnixIO io;
  auto db = io.open_file(dir.file("i.db"), io::OpenFlags::Create, false).value();
  DatabaseFile storage(db);
  std::vector<std::uint8_t> header(100, 0);
  std::memcpy(header.data(), "SQLite format 3", 16);
  header[31] = 9;
  test::write_file(io, dir.file("i.db"),
                   std::vector<std::uint8_t>(header.begin(), header.begin() + 99));
  auto none = read_database_identity_from_storage(io, storage);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  test::write_file(io, dir.file("i.db"), header);
  auto id = read_database_identity_from_storage(io, storage);
  ASSERT_TRUE(id.ok() && id->has_value());
  EXPECT_EQ((*id)->page_count, 9u);
  header[0] = 'x';
  test::write_file(io, dir.file("i.db"), header);
  auto bad = read_database_identity_from_storage(io, storage);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Corrupt database: database header magic mismatch");
}

}  // namespace
}  // namespace qorda_core::storage
