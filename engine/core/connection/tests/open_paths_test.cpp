// Which paths open an in-memory database: only the empty path, ":memory:"
// and "file::memory:" (with or without a query). A name that merely begins
// with ":memory:" is an ordinary file in the current directory.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;

TEST(OpenPaths, OnlyTheExactInMemoryNamesAreInMemory) {
  struct Case {
    const char* path;
    bool in_memory;
  };
  const Case cases[] = {
      {"", true},
      {":memory:", true},
      {"file::memory:", true},
      {"file::memory:?cache=shared", true},
      {":memory:x", false},
      {":memory:/t.db", false},
      {"file::memory:x", false},
      {"file::memory", false},
      {":MEMORY:", false},
      {"t.db", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_in_memory_path(c.path), c.in_memory) << "'" << c.path << "'";
    EXPECT_EQ(get_database_canonical_path(c.path).empty(), c.in_memory) << "'" << c.path << "'";
  }
}

// Changes into a fresh directory for the test's span.
class InDirectory {
 public:
  InDirectory() {
    dir_ = fs::temp_directory_path() / ("open_paths_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~InDirectory() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path old_;
};

TEST(OpenPaths, ANameBeginningWithMemoryIsAFileThatKeepsItsRows) {
  InDirectory here;
  io::IORef io = std::make_shared<io::UnixIO>();
  {
    auto db = Database::open_file(io, ":memory:x");
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto conn = db.value()->connect();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.value()->execute("CREATE TABLE t(a); INSERT INTO t VALUES (42);").ok());
    ASSERT_TRUE(conn.value()->close().ok());
  }
  EXPECT_TRUE(fs::exists(here.dir() / ":memory:x"));
  // Closing its last connection checkpoints it like any file: the log is
  // left empty.
  const fs::path wal = here.dir() / ":memory:x-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  auto again = Database::open_file(io, ":memory:x");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  auto conn = again.value()->connect();
  ASSERT_TRUE(conn.ok());
  auto rows = conn.value()->prepare("SELECT a FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  auto all = rows.value()->run_collect_rows();
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all.value().size(), 1u);
  EXPECT_EQ(all.value()[0][0].display(), "42");
}

TEST(OpenPaths, TheInMemoryNamesLeaveNoFile) {
  InDirectory here;
  io::IORef io = std::make_shared<io::UnixIO>();
  for (const char* path : {":memory:", "file::memory:", "file::memory:?mode=memory"}) {
    auto db = Database::open_file(io, path);
    ASSERT_TRUE(db.ok()) << path << ": " << db.error().to_string();
    auto conn = db.value()->connect();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.value()->execute("CREATE TABLE t(a)").ok());
  }
  EXPECT_TRUE(fs::is_empty(here.dir()));
}

}  // namespace
}  // namespace qorda_core
