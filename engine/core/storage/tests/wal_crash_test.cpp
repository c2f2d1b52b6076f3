// Power loss and killed writers: recovery always lands on a whole commit,
// and a commit acknowledged after a log sync survives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/core/io/sim.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/tests/wal_test_util.h"

namespace qorda_core::storage {
namespace {

using test::make_page;

using test::kPage;

// Transaction t (1-based) writes pages 1..(t % 3 + 1) filled with t; each
// commit ends at a known frame.
std::vector<PageRef> tx_pages(int t) {
  std::vector<PageRef> pages;
  for (int p = 1; p <= t % 3 + 1; ++p)
    pages.push_back(make_page(p, kPage, static_cast<std::uint8_t>(t)));
  return pages;
}

std::vector<std::uint64_t> commit_ends(int transactions) {
  std::vector<std::uint64_t> ends = {0};
  for (int t = 1; t <= transactions; ++t) ends.push_back(ends.back() + t % 3 + 1);
  return ends;
}

// Commits with a log sync after each, as at synchronous=FULL; answers how
// many were acknowledged.
int run_workload(io::IO& io, const std::string& path, int transactions,
                 const std::function<void(int)>& acknowledged = nullptr) {
  auto pool = BufferPool::begin_init(nullptr, 65536);
  auto shared = open_shared_if_exists(io, path, io::OpenFlags::Create);
  if (!shared.ok()) return 0;
  std::shared_ptr<io::IO> alias(&io, [](io::IO*) {});
  auto wal = WalFile::create(alias, shared.value(), shared.value()->last_checksum,
                             shared.value()->max_frame.load(), pool);
  int done = 0;
  for (int t = 1; t <= transactions; ++t) {
    if (!wal->begin_read_tx().ok()) break;
    if (!wal->begin_write_tx(0).ok()) {
      wal->end_read_tx();
      break;
    }
    auto c = test::commit_pages(io, *wal, tx_pages(t), 3, kPage, /*sync=*/true);
    wal->end_write_tx();
    wal->end_read_tx();
    if (!c.ok()) break;
    done = t;
    if (acknowledged) acknowledged(t);
  }
  return done;
}

// The recovered log ends exactly at a commit, at or after the last
// acknowledged one, and every page holds the value of that commit.
void check_recovered(io::IO& io, const std::string& path, int acknowledged, int attempted) {
  const auto ends = commit_ends(attempted);
  auto s = open_shared_if_exists(io, path, io::OpenFlags::None);
  ASSERT_TRUE(s.ok());
  const std::uint64_t max = s.value()->max_frame.load();
  auto it = std::find(ends.begin(), ends.end(), max);
  ASSERT_NE(it, ends.end()) << "recovered max_frame " << max << " is not a commit boundary";
  const int t = static_cast<int>(it - ends.begin());
  EXPECT_GE(t, acknowledged);
  if (t == 0) return;
  auto pool = BufferPool::begin_init(nullptr, 65536);
  std::shared_ptr<io::IO> alias(&io, [](io::IO*) {});
  auto wal = WalFile::create(alias, s.value(), s.value()->last_checksum, max, pool);
  ASSERT_TRUE(wal->begin_read_tx().ok());
  // Page 1 is written by every transaction.
  EXPECT_EQ(test::read_via_wal(io, *wal, 1, *pool), static_cast<std::uint8_t>(t));
  wal->end_read_tx();
}

TEST(WalCrash, PowerLossAfterAnyWriteOrSync) {
  constexpr int kTx = 8;
  int reached_end = 0;
  for (std::uint64_t k = 1; k < 200 && !reached_end; ++k) {
    auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = k, .defer = k % 2 == 0});
    sim->crash_after(k);
    const int acknowledged = run_workload(*sim, "c.db-wal", kTx);
    if (!sim->powered_off()) reached_end = 1;
    sim->crash();
    SCOPED_TRACE("crash after operation " + std::to_string(k));
    check_recovered(*sim, "c.db-wal", acknowledged, kTx);
  }
  EXPECT_TRUE(reached_end);
}

// A writer process killed at a random moment: the file on disk recovers to
// a whole commit no older than the last one it reported.
TEST(WalCrash, KilledWriterProcess) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("wal_crash_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "k.db-wal").string();
  constexpr int kTx = 400;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(path);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      io::UnixIO io;
      run_workload(io, path, kTx, [&](int t) { (void)!::write(fds[1], &t, sizeof t); });
      ::_exit(0);
    }
    ::close(fds[1]);
    int last = 0, got = 0;
    const int kill_after = 20 + 60 * round;
    while (::read(fds[0], &got, sizeof got) == sizeof got) {
      last = got;
      if (last == kill_after) ::kill(child, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    io::UnixIO io;
    SCOPED_TRACE("round " + std::to_string(round));
    check_recovered(io, path, last, kTx);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qorda_core::storage
