// The system tables (the schema table under any of its names, the engine's
// internal tables) refuse a user's INSERT, UPDATE and DELETE in any letter
// case, while the same statements prepared by the engine for itself pass.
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

class SystemTableGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("guard_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = Database::open_file(std::make_shared<io::UnixIO>(), (dir_ / "t.db").string()).value();
    conn_ = db_->connect().value();
    ASSERT_EQ(prepare("CREATE TABLE __qorda_internal_y(a)", PrepareOrigin::User),
              "Parse error: Object name reserved for internal use: __qorda_internal_y");
    run_internal("CREATE TABLE __qorda_internal_x(a)");
    ASSERT_TRUE(conn_->execute("CREATE TABLE plain(a)").ok());
  }
  void run_internal(const std::string& sql) {
    auto s = conn_->prepare_with_origin(sql, PrepareOrigin::Internal);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto done = s.value()->run_collect_rows();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  void TearDown() override {
    conn_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  // The error text of preparing `sql`, empty when it compiles.
  std::string prepare(const std::string& sql, PrepareOrigin origin) {
    auto s = conn_->prepare_with_origin(sql, origin);
    return s.ok() ? "" : s.error().to_string();
  }

  fs::path dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(SystemTableGuard, UserStatementsAreRefusedUnderEveryNameAndCase) {
  struct Case {
    const char* sql;
    const char* name;  // as written, as the refusal shows it
  };
  const Case cases[] = {
      {"DELETE FROM sqlite_master WHERE 0", "sqlite_master"},
      {"DELETE FROM SQLITE_SCHEMA WHERE 0", "SQLITE_SCHEMA"},
      {"UPDATE sqlite_temp_master SET name = name WHERE 0", "sqlite_temp_master"},
      {"UPDATE Sqlite_Temp_Schema SET name = name WHERE 0", "Sqlite_Temp_Schema"},
      {"INSERT INTO sqlite_schema VALUES ('table', 'x', 'x', 0, '')", "sqlite_schema"},
      {"INSERT INTO __qorda_internal_x VALUES (1)", "__qorda_internal_x"},
      {"UPDATE __QORDA_INTERNAL_X SET a = 1", "__QORDA_INTERNAL_X"},
      {"DELETE FROM __Qorda_Internal_X", "__Qorda_Internal_X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare(c.sql, PrepareOrigin::User),
              std::string("Parse error: table ") + c.name + " may not be modified")
        << c.sql;
    EXPECT_EQ(prepare(c.sql, PrepareOrigin::Internal), "") << c.sql;
  }
  // An ordinary table is nobody's system table.
  EXPECT_EQ(prepare("DELETE FROM plain", PrepareOrigin::User), "");
}

TEST_F(SystemTableGuard, AnInternalStatementWritesTheInternalTable) {
  run_internal("INSERT INTO __qorda_internal_x VALUES (7)");
  auto q = conn_->prepare("SELECT a FROM __qorda_internal_x");
  ASSERT_TRUE(q.ok());
  auto rows = q.value()->run_collect_rows();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0][0].as_integer().value_or(-1), 7);
}

}  // namespace
}  // namespace qorda_core
