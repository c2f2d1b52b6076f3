// Other processes on one memory file: a second process's open is refused by
// the engine's file lock, and a writer killed at random points during
// add_batch leaves a file that passes both integrity checks, with every
// batch it reported committed present and no batch partly written.
//
// The other process is this test binary run again on one of the "Child"
// tests below, which do their work only when the parent set their
// environment variable.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "store/tests/store_fixture.h"

extern char** environ;

namespace ombry_store {
namespace {

using testing::dump;
using testing::open_ok;
using testing::read_file;
using testing::StoreDir;

constexpr const char* kChildOpen = "OMBRY_STORE_CHILD_OPEN";
constexpr const char* kChildWrite = "OMBRY_STORE_CHILD_WRITE";

// Runs this binary on one test with `env` added; its pid.
pid_t spawn_self(const std::string& filter, const std::string& env) {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};
  std::vector<std::string> env_text;
  // The child runs its one test whole: no shard of the parent's run.
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("GTEST_SHARD") || v.starts_with("GTEST_TOTAL_SHARDS")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The child side of the lock test: writes what its open answered.
TEST(StoreProcessChild, Open) {
  const char* target = std::getenv(kChildOpen);
  if (!target) GTEST_SKIP() << "run by StoreProcess.SecondProcessIsRefusedByTheFileLock";
  auto r = Ombry::open_internal(target, std::nullopt, TelemetryMode::Off);
  std::ofstream(std::string(target) + ".answer") << (r.ok() ? "opened" : r.error().message());
}

// The child side of the kill test: batches of ten facts, each reported
// after its commit, until killed.
TEST(StoreProcessChild, Write) {
  const char* spec = std::getenv(kChildWrite);
  if (!spec) GTEST_SKIP() << "run by StoreProcess.KilledWriterLeavesWholeBatches";
  const std::string text(spec);
  const auto bar = text.find('|');
  const std::string path = text.substr(0, bar);
  const std::string round = text.substr(bar + 1);
  Ombry h = open_ok(path);
  const int report =
      ::open((path + ".report" + round).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  for (int i = 0;; ++i) {
    std::vector<ombry_core::types::Fact> facts;
    for (int j = 0; j < 10; ++j) {
      facts.push_back(testing::fact("r" + round + "b" + std::to_string(i), "item",
                                    "thing " + std::to_string(j), 1700000000000 + i * 10 + j));
    }
    std::vector<const AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    ASSERT_TRUE(h.add_batch_inner(batch).ok());
    const std::string line = std::to_string(i) + "\n";
    ASSERT_EQ(::write(report, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(StoreProcess, SecondProcessIsRefusedByTheFileLock) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry h = open_ok(path);
    ASSERT_TRUE(h.add(testing::fact("alice", "likes", "tea")).ok());
    const pid_t pid = spawn_self("StoreProcessChild.Open", std::string(kChildOpen) + "=" + path);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    const std::string answer = read_file(path + ".answer");
    EXPECT_TRUE(answer.starts_with("STO-E001: storage error: ")) << answer;
    EXPECT_NE(answer.find("locked by another process"), std::string::npos) << answer;
  }
  // Once this process lets go, the other process opens it.
  const pid_t pid = spawn_self("StoreProcessChild.Open", std::string(kChildOpen) + "=" + path);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(read_file(path + ".answer"), "opened");
}

TEST(StoreProcess, KilledWriterLeavesWholeBatches) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 800);
  std::vector<std::pair<std::string, int>> reported;  // (round, batches reported)
  for (int round = 0; round < 3; ++round) {
    const std::string r = std::to_string(round);
    const pid_t pid =
        spawn_self("StoreProcessChild.Write", std::string(kChildWrite) + "=" + path + "|" + r);
    ASSERT_GT(pid, 0);
    // The kill comes a random time after the child's first reported commit,
    // so a slow machine still kills it mid-stream rather than before it wrote.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(path + ".report" + r).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int ms = delay_ms(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), -SIGKILL) << "round " << round;
    const std::string report = read_file(path + ".report" + r);
    reported.emplace_back(r, static_cast<int>(std::count(report.begin(), report.end(), '\n')));
  }
  // At least one round was killed after some commits, or the test shows
  // nothing.
  int total = 0;
  for (const auto& [round, n] : reported) total += n;
  EXPECT_GT(total, 0);
  {
    Ombry h = open_ok(path);
    EXPECT_EQ(dump(h.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    for (const auto& [round, n] : reported) {
      // Batch sizes by subject: every batch whole, every reported one there.
      auto sizes = dump(h.db(),
                        "SELECT t.term, count(*) FROM grains g JOIN terms t ON t.id = g.s "
                        "WHERE t.term LIKE 'r" +
                            round + "b%' GROUP BY t.term");
      for (const std::string& line : sizes) {
        EXPECT_TRUE(line.ends_with("|10")) << line;
      }
      EXPECT_GE(static_cast<int>(sizes.size()), n) << "round " << round;
      EXPECT_LE(static_cast<int>(sizes.size()), n + 1) << "round " << round;
      for (int i = 0; i < n; ++i) {
        const std::string key = "r" + round + "b" + std::to_string(i) + "|10";
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), key), sizes.end()) << key;
      }
    }
    // Every oplog row names a stored grain; the stock shell agrees the file
    // is sound.
    EXPECT_EQ(dump(h.db(),
                   "SELECT count(*) FROM oplog o LEFT JOIN grains g ON g.hash = o.hash "
                   "WHERE g.seq IS NULL"),
              std::vector<std::string>{"0"});
  }
  const std::string cmd = "/usr/bin/sqlite3 -readonly '" + path + "' 'PRAGMA integrity_check' 2>&1";
  FILE* shell = ::popen(cmd.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, shell)) out += buf;
  EXPECT_EQ(::pclose(shell), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace ombry_store
