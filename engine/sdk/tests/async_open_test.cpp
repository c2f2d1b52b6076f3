// Building a database through the asynchronous client on a simulated disk
// whose I/O finishes only when the back-end is stepped: the build answers
// pending while the open waits, and the open meets the process-wide
// registry like a blocking open does (a file already open is shared, an
// open under way makes the next one wait, a build given up frees the file).
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/core/io/sim.h"
#include "engine/sdk/client/connection.h"

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::client;
namespace fs = std::filesystem;
namespace io = qorda_core::io;

// A file the stock library wrote (in WAL-less mode, so the open also
// switches it to WAL).
std::vector<std::uint8_t> async_open_stock_bytes() {
  const fs::path p = fs::temp_directory_path() / ("async_open_" + std::to_string(getpid()) + ".db");
  fs::remove(p);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                         "INSERT INTO t VALUES (1, 'one'), (2, 'two');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(p);
  return bytes;
}

// A deferred simulated disk holding `name` with the stock file's bytes.
std::shared_ptr<io::SimIO> async_open_disk(const std::string& name) {
  auto sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 5, .defer = true});
  auto file = sim->open_file(name, io::OpenFlags::Create, false);
  EXPECT_TRUE(file.ok());
  io::Completion c = io::Completion::new_write([](io::CompletionResult) {});
  auto issued = file.value()->pwrite(0, io::Buffer::create(async_open_stock_bytes()), std::move(c));
  EXPECT_TRUE(issued.ok());
  EXPECT_TRUE(sim->wait_for_completion(std::move(issued).value()).ok());
  return sim;
}

std::string async_open_rows(const Database& db) {
  auto conn = db.connect();
  if (!conn.ok()) return conn.error().display();
  auto q = block_on(conn.value().query("SELECT a, b FROM t ORDER BY a", {}));
  if (!q.ok()) return q.error().display();
  std::string out;
  for (;;) {
    auto next = block_on(q.value().next());
    if (!next.ok()) return next.error().display();
    if (!next.value()) return out;
    const Row& row = *next.value();
    out += (out.empty() ? "" : ";") + std::to_string(row.get_value(0).value().as_integer()) + "|" +
           row.get_value(1).value().as_text();
  }
}

TEST(AsyncOpen, ABuildWaitsForTheDiskAndSharesTheOpenFile) {
  auto sim = async_open_disk("shared.db");
  PollCounts counts;
  auto first = block_on(Builder::new_local("shared.db").with_io(sim).build(), &counts);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The header read, the rewrite of page 1 and its sync each waited.
  EXPECT_GE(counts.pending, 3U);
  EXPECT_GT(counts.wakes, 0U);
  EXPECT_EQ(async_open_rows(first.value()), "1|one;2|two");

  // A second build of the live file gets the same engine database at once.
  PollCounts again;
  auto second = block_on(Builder::new_local("shared.db").with_io(sim).build(), &again);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(again.pending, 0U);
  EXPECT_EQ(second.value().native()->engine_database(), first.value().native()->engine_database());
  // A row written through one is read through the other.
  auto conn = second.value().connect().value();
  auto wrote = block_on(conn.execute("INSERT INTO t VALUES (3, 'three')", {}));
  ASSERT_TRUE(wrote.ok()) << wrote.error().display();
  EXPECT_EQ(async_open_rows(first.value()), "1|one;2|two;3|three");
}

TEST(AsyncOpen, AnOpenUnderWayMakesTheNextOneWaitForIt) {
  auto sim = async_open_disk("busy.db");
  const io::Waker waker{};
  BuildFuture first = Builder::new_local("busy.db").with_io(sim).build();
  ASSERT_FALSE(first.poll(waker).has_value());
  // The file is reserved by the first build: the second keeps answering
  // pending while the first has not finished.
  BuildFuture second = Builder::new_local("busy.db").with_io(sim).build();
  EXPECT_FALSE(second.poll(waker).has_value());
  EXPECT_FALSE(second.poll(waker).has_value());
  std::optional<ClientResult<Database>> done;
  for (int i = 0; i < 1000 && !done; ++i) done = first.poll(waker);
  ASSERT_TRUE(done && done->ok());
  std::optional<ClientResult<Database>> later;
  for (int i = 0; i < 10 && !later; ++i) later = second.poll(waker);
  ASSERT_TRUE(later && later->ok());
  EXPECT_EQ(later->value().native()->engine_database(), done->value().native()->engine_database());
}

TEST(AsyncOpen, ABuildGivenUpFreesTheFileForTheNextOpen) {
  auto sim = async_open_disk("dropped.db");
  const io::Waker waker{};
  {
    BuildFuture abandoned = Builder::new_local("dropped.db").with_io(sim).build();
    ASSERT_FALSE(abandoned.poll(waker).has_value());
  }
  // Without the reservation left behind the next build opens the file.
  auto db = block_on(Builder::new_local("dropped.db").with_io(sim).build());
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(async_open_rows(db.value()), "1|one;2|two");
}

}  // namespace
}  // namespace qorda_sdk::testing
