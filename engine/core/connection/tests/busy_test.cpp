// A busy database: the back-off table of the busy handler, two connections
// of one process contending for the write side (with and without a busy
// timeout), and two processes contending for one file.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"

extern char** environ;

namespace qorda_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

io::MonotonicInstant at_ms(std::int64_t ms) {
  return io::MonotonicInstant{static_cast<unsigned __int128>(ms) * 1000000};
}

std::int64_t ms_of(io::MonotonicInstant t) { return static_cast<std::int64_t>(t.nanos / 1000000); }

TEST(BusyBackOff, WaitsGrowAlongTheTableUntilTheTimeoutIsSpent) {
  struct Case {
    std::int64_t timeout_ms;
    std::vector<std::int64_t> waits_ms;
  };
  const Case cases[] = {
      {10, {1, 2, 5, 2}},
      {1, {1}},
      {8, {1, 2, 5}},
      {300, {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 72}},
      {530, {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100, 100, 100, 2}},
  };
  for (const Case& c : cases) {
    BusyHandler handler{std::chrono::milliseconds(c.timeout_ms)};
    BusyHandlerState state;
    std::int64_t now = 1000;
    std::vector<std::int64_t> waits;
    while (state.invoke(handler, at_ms(now))) {
      waits.push_back(ms_of(state.deadline) - now);
      now = ms_of(state.deadline);
      ASSERT_LT(waits.size(), 100u);
    }
    EXPECT_EQ(waits, c.waits_ms) << "timeout " << c.timeout_ms;
  }
  BusyHandlerState none;
  EXPECT_FALSE(none.invoke(BusyHandler{}, at_ms(0)));
}

class BusyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("busy_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string run(Connection& c, const std::string& sql) {
    auto r = c.execute(sql);
    return r.ok() ? "" : r.error().to_string();
  }
  static std::int64_t count(Connection& c) {
    auto s = c.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return -1;
    auto rows = s.value()->run_collect_rows();
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    if (!rows.ok()) return -1;
    return rows.value()[0][0].as_integer().value_or(-1);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(BusyFile, ASecondWriterIsBusyAtOnceWithoutAHandler) {
  auto db = Database::open_file(std::make_shared<io::UnixIO>(), path_).value();
  auto a = db->connect().value();
  ASSERT_EQ(run(*a, "CREATE TABLE t(x)"), "");
  // Made after the table, so its schema has it.
  auto b = db->connect().value();
  ASSERT_EQ(run(*a, "BEGIN IMMEDIATE"), "");
  ASSERT_EQ(run(*a, "INSERT INTO t VALUES (1)"), "");

  auto ins = b->prepare("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(ins.ok());
  auto step = ins.value()->step();
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_EQ(step.value(), StepResult::Busy);
  EXPECT_EQ(run(*b, "BEGIN IMMEDIATE"), "Database is busy");
  // The reader sees the last commit, not the writer's row.
  EXPECT_EQ(count(*b), 0);

  ASSERT_EQ(run(*a, "COMMIT"), "");
  // Stepping the same statement again runs its program again.
  ASSERT_TRUE(ins.value()->reset().ok());
  step = ins.value()->step();
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_EQ(step.value(), StepResult::Done);
  EXPECT_EQ(count(*a), 2);
}

TEST_F(BusyFile, ABusyTimeoutWaitsForTheOtherWriterToCommit) {
  auto db = Database::open_file(std::make_shared<io::UnixIO>(), path_).value();
  auto a = db->connect().value();
  ASSERT_EQ(run(*a, "CREATE TABLE t(x)"), "");
  // Made after the table, so its schema has it.
  auto b = db->connect().value();
  ASSERT_EQ(run(*a, "BEGIN IMMEDIATE"), "");
  ASSERT_EQ(run(*a, "INSERT INTO t VALUES (1)"), "");

  // A short timeout gives up while the writer holds on.
  b->set_busy_timeout(5ms);
  EXPECT_EQ(run(*b, "INSERT INTO t VALUES (2)"), "Database is busy");

  // A long one outlasts a writer that commits a little later.
  b->set_busy_timeout(20s);
  std::thread committer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(run(*a, "COMMIT"), "");
  });
  EXPECT_EQ(run(*b, "INSERT INTO t VALUES (3)"), "");
  committer.join();
  EXPECT_EQ(count(*a), 2);
  EXPECT_EQ(count(*b), 2);
}

// The child process of TwoProcessesTakeTurnsOnOneFile: opens the file the
// parent holds, which must be refused, tells the parent, waits for the
// parent to let go, then writes its row.
TEST(BusyChild, RunsOnlyAsTheOtherProcess) {
  const char* path = std::getenv("OMBRY_BUSY_CHILD_DB");
  if (!path) GTEST_SKIP() << "runs as the second process of a two-process test";
  const std::string p = path;
  io::IORef io = std::make_shared<io::UnixIO>();
  auto held = Database::open_file(io, p);
  ASSERT_FALSE(held.ok()) << "the file is open in the other process";
  EXPECT_EQ(held.error().kind(), VarloError::Kind::LockingError) << held.error().to_string();
  { std::ofstream(p + ".refused") << "1"; }
  std::shared_ptr<Database> db;
  for (int i = 0; i < 2000 && !db; ++i) {
    auto r = Database::open_file(io, p);
    if (r.ok()) {
      db = r.value();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(db) << "the other process never let go of the file";
  auto c = db->connect().value();
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(c->close().ok());
}

TEST_F(BusyFile, TwoProcessesTakeTurnsOnOneFile) {
  io::IORef io = std::make_shared<io::UnixIO>();
  auto db = Database::open_file(io, path_).value();
  auto a = db->connect().value();
  ASSERT_EQ(run(*a, "CREATE TABLE t(x)"), "");
  ASSERT_EQ(run(*a, "INSERT INTO t VALUES (1)"), "");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=BusyChild.RunsOnlyAsTheOtherProcess";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  std::vector<std::string> env_text;
  // The child runs one named test: a shard setting inherited from the test
  // runner could give that test to another shard and run nothing.
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GTEST_SHARD_INDEX=") || v.starts_with("GTEST_TOTAL_SHARDS=") ||
        v.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    env_text.emplace_back(*e);
  }
  env_text.push_back("OMBRY_BUSY_CHILD_DB=" + path_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

  // Hold the file until the child has been refused.
  for (int i = 0; i < 2000 && !fs::exists(path_ + ".refused"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(path_ + ".refused"));
  ASSERT_TRUE(a->close().ok());
  a.reset();
  db.reset();

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto again = Database::open_file(io, path_).value();
  auto c = again->connect().value();
  EXPECT_EQ(count(*c), 2);
}

}  // namespace
}  // namespace qorda_core
