// Commits killed part-way: on a simulated disk that loses power after each
// write, sync or truncate in turn, and in a child process killed at a
// random moment. Reopening recovers exactly the commits that returned,
// plus at most the one in flight, never part of one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "engine/core/io/unix.h"
#include "engine/core/mvcc/database/recovery.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

using testing::LoggedStore;

// Transaction i writes key i % 8 (an update) and key 100 + i (a new row),
// both to i; every third one also deletes key 100 + i - 2.
void crash_tx_writes(LoggedStore& s, std::uint64_t tx, std::int64_t i) {
  s.put(tx, i % 8, i);  // LoggedStore::put inserts; delete first to update
  s.put(tx, 100 + i, i);
  if (i % 3 == 2) s.del(tx, 100 + i - 2);
}

void crash_write_tx(LoggedStore& s, std::uint64_t tx, std::int64_t i) {
  s.del(tx, i % 8);
  crash_tx_writes(s, tx, i);
}

// The state after the first `m` transactions.
std::map<std::int64_t, std::int64_t> crash_model(std::int64_t m) {
  std::map<std::int64_t, std::int64_t> st;
  for (std::int64_t i = 0; i < m; ++i) {
    st[i % 8] = i;
    st[100 + i] = i;
    if (i % 3 == 2) st.erase(100 + i - 2);
  }
  return st;
}

std::map<std::int64_t, std::int64_t> crash_contents(LoggedStore& s, std::int64_t n) {
  const auto tx = s.store->begin_tx().value();
  std::map<std::int64_t, std::int64_t> out;
  for (std::int64_t k = 0; k < 100 + n; ++k) {
    const auto v = s.get(tx, k);
    if (v >= 0) out[k] = v;
  }
  s.store->rollback_tx(tx);
  return out;
}

VResult<void> crash_recover(LoggedStore& s, io::IO& io) {
  LogRecovery rec(*s.store, 0);
  for (;;) {
    auto r = rec.step();
    if (!r.ok()) return ombry::err(r.error());
    if (r.value().is_done()) return {};
    TRY(r.value().io().wait(io));
  }
}

// How many transactions the recovered store holds: the state must be that
// of a prefix of them.
std::int64_t matching_prefix(const std::map<std::int64_t, std::int64_t>& got, std::int64_t lo,
                             std::int64_t hi) {
  for (std::int64_t m = lo; m <= hi; ++m) {
    if (crash_model(m) == got) return m;
  }
  return -1;
}

// A store over `io`, its log sealed under `enc` when given.
std::unique_ptr<LoggedStore> crash_store(const std::shared_ptr<io::SimIO>& io,
                                         const std::optional<io::EncryptionContext>& enc) {
  auto s = std::make_unique<LoggedStore>(io);
  if (enc) {
    s->storage = std::make_shared<Storage>(testing::open_log(*io), io, enc);
    s->store->storage = s->storage;
  }
  return s;
}

TEST(MvccCrash, PowerLossAtEveryPointOfTheCommits) {
  // Sealed frames too: a torn write whose sectors landed out of order must
  // end the log, not fail the open.
  std::vector<std::uint8_t> key(32, 3);
  for (const std::optional<io::EncryptionContext>& enc :
       {std::optional<io::EncryptionContext>(),
        std::optional<io::EncryptionContext>(
            io::EncryptionContext::create(io::CipherMode::Aegis256, key, 4096).value())}) {
    SCOPED_TRACE(enc ? "sealed" : "plain");
    constexpr std::int64_t kTxs = 12;
    std::uint64_t points = 0;
    for (std::uint64_t k = 1;; ++k) {
      auto io = std::make_shared<io::SimIO>(io::SimOptions{.seed = k});
      io->crash_after(k);
      std::int64_t returned = 0;
      {
        auto owner = crash_store(io, enc);
        LoggedStore& s = *owner;
        for (std::int64_t i = 0; i < kTxs; ++i) {
          const auto tx = s.store->begin_tx().value();
          crash_write_tx(s, tx, i);
          if (!s.commit(tx).result.ok()) break;
          ++returned;
        }
      }
      const bool finished = !io->powered_off();
      io->crash();
      ++points;
      auto again_owner = crash_store(io, enc);
      LoggedStore& again = *again_owner;
      auto r = crash_recover(again, *io);
      ASSERT_TRUE(r.ok()) << "crash point " << k << ": " << r.error().to_string();
      const auto got = crash_contents(again, kTxs);
      const std::int64_t m = matching_prefix(got, returned, std::min(returned + 1, kTxs));
      ASSERT_GE(m, 0) << "crash point " << k << ": recovered a state no prefix of " << returned
                      << " or " << returned + 1 << " commits gives";
      // The reopened store goes on: one more commit survives another reopen.
      const auto tx = again.store->begin_tx().value();
      crash_write_tx(again, tx, m);
      ASSERT_TRUE(again.commit(tx).result.ok());
      auto third_owner = crash_store(io, enc);
      LoggedStore& third = *third_owner;
      ASSERT_TRUE(crash_recover(third, *io).ok());
      EXPECT_EQ(crash_contents(third, kTxs + 1), crash_model(m + 1)) << "crash point " << k;
      if (finished) break;
    }
    // Each commit's frame write and sync, at least.
    EXPECT_GE(points, 2u * kTxs);
  }
  epoch::flush();
}

// A child process commits until it is killed; each commit that returned is
// reported through a pipe before the next begins.
TEST(MvccCrash, WriterKilledAtRandomPoints) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("mvstore_killed_writer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log_path = (dir / "t.db-log").string();
  std::mt19937_64 rng(7);
  constexpr int kRounds = 6;
  std::int64_t base = 0;  // transactions committed by earlier rounds
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto uio = std::make_shared<io::UnixIO>();
      auto file = uio->open_file(log_path, io::OpenFlags::Create, false);
      if (!file.ok()) ::_exit(2);
      LoggedStore s(testing::sim());
      s.storage = std::make_shared<Storage>(file.value(), uio);
      s.store->storage = s.storage;
      LogRecovery rec(*s.store, 0);
      for (;;) {
        auto r = rec.step();
        if (!r.ok()) ::_exit(3);
        if (r.value().is_done()) break;
        if (!r.value().io().wait(*uio).ok()) ::_exit(3);
      }
      for (std::int64_t i = base;; ++i) {
        const auto tx = s.store->begin_tx().value();
        crash_write_tx(s, tx, i);
        auto m = s.store->commit_tx(tx, SYNC_FULL);
        for (;;) {
          auto st = m->step();
          if (!st.ok()) ::_exit(4);
          if (st.value().is_done()) break;
          if (!st.value().io().wait(*uio).ok()) ::_exit(4);
        }
        m.reset();
        const std::int64_t done = i + 1;
        if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(5);
      }
    }
    ::close(fds[1]);
    // Once the writer is under way, it dies at a random moment.
    std::int64_t reported = base, n = 0;
    if (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);
    auto uio = std::make_shared<io::UnixIO>();
    LoggedStore s(testing::sim());
    s.storage = std::make_shared<Storage>(
        uio->open_file(log_path, io::OpenFlags::None, false).value(), uio);
    s.store->storage = s.storage;
    LogRecovery rec(*s.store, 0);
    for (;;) {
      auto r = rec.step();
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      if (r.value().is_done()) break;
      ASSERT_TRUE(r.value().io().wait(*uio).ok());
    }
    const auto got = crash_contents(s, reported + 2);
    const std::int64_t m = matching_prefix(got, reported, reported + 1);
    ASSERT_GE(m, 0) << "round " << round << ": reported " << reported;
    ASSERT_GT(m, base);
    base = m;
  }
  std::filesystem::remove_all(dir);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
