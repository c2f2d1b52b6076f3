// Several connections of one database on a real file: each compiles against
// its own schema, and must see what the others committed once it is outside
// a transaction, without ever seeing the schema move inside one.
#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

class SchemaFreshness : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("t.db");
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), path_);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = db.value();
    one_ = db_->connect().value();
    // Made before any table exists.
    two_ = db_->connect().value();
  }
  void TearDown() override {
    one_.reset();
    two_.reset();
    db_.reset();
  }

  static std::string run(Connection& c, const std::string& sql) { return lib_test::run_on(c, sql); }
  // The first column of the first row, or the error text.
  static std::string value(Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    if (!s.ok()) return s.error().to_string();
    return first(*s.value());
  }
  static std::string first(Statement& s) {
    auto rows = s.run_collect_rows();
    if (!rows.ok()) return rows.error().to_string();
    if (rows.value().empty()) return "(no row)";
    return rows.value()[0][0].display();
  }

  lib_test::ScratchDir dir_{"freshness"};
  std::string path_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> one_;
  std::shared_ptr<Connection> two_;
};

TEST_F(SchemaFreshness, AConnectionSeesTablesMadeAfterIt) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"), "");
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM t"), "2");
  ASSERT_EQ(run(*two_, "CREATE INDEX t_a ON t(a); INSERT INTO t VALUES (3)"), "");
  EXPECT_EQ(value(*one_, "SELECT count(*) FROM t WHERE a > 1"), "2");
  EXPECT_EQ(value(*one_, "SELECT count(*) FROM sqlite_schema"), "2");
}

TEST_F(SchemaFreshness, AStatementPreparedBeforeAChangeIsPreparedAgain) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");
  auto stmt = two_->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(stmt.ok()) << stmt.error().to_string();
  EXPECT_EQ(first(*stmt.value()), "1");
  // The cookie moves under the prepared program.
  ASSERT_EQ(run(*one_, "CREATE TABLE u(b); INSERT INTO t VALUES (2)"), "");
  ASSERT_TRUE(stmt.value()->reset().ok());
  EXPECT_EQ(first(*stmt.value()), "2");
  // The same statement after the table it reads was dropped and made again.
  ASSERT_EQ(run(*one_, "DROP TABLE t; CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2)"), "");
  ASSERT_TRUE(stmt.value()->reset().ok());
  EXPECT_EQ(first(*stmt.value()), "1");
}

TEST_F(SchemaFreshness, ATransactionKeepsItsSchemaUntilItEnds) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a)"), "");
  ASSERT_EQ(run(*two_, "BEGIN; SELECT count(*) FROM t"), "");
  ASSERT_EQ(run(*one_, "CREATE TABLE u(b); INSERT INTO u VALUES (7)"), "");
  // Its snapshot is older than the new table: it is not there.
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM u"), "Parse error: no such table: u");
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM t"), "0");
  ASSERT_EQ(run(*two_, "COMMIT"), "");
  EXPECT_EQ(value(*two_, "SELECT b FROM u"), "7");
}

TEST_F(SchemaFreshness, OwnUncommittedChangesAreNotReplacedByOthers) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a)"), "");
  ASSERT_EQ(run(*two_, "BEGIN; CREATE TABLE mine(x); INSERT INTO mine VALUES (1)"), "");
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM mine"), "1");
  EXPECT_EQ(value(*one_, "SELECT count(*) FROM mine"), "Parse error: no such table: mine");
  ASSERT_EQ(run(*two_, "ROLLBACK"), "");
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM mine"), "Parse error: no such table: mine");
  EXPECT_EQ(value(*two_, "SELECT count(*) FROM t"), "0");
}

TEST_F(SchemaFreshness, AStaleCommittedSchemaIsRebuiltFromTheFile) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a); INSERT INTO t VALUES (5)"), "");
  const std::uint32_t version = db_->committed_schema()->schema_version;
  ASSERT_GT(version, 0u);
  // As if the file had been changed behind this database's back: what it
  // holds is the schema of an empty file.
  db_->set_committed_schema(schema::Schema::with_options(false));
  auto three = db_->connect().value();
  EXPECT_EQ(value(*three, "SELECT a FROM t"), "5");
  EXPECT_EQ(db_->committed_schema()->schema_version, version);
  EXPECT_TRUE(db_->committed_schema()->get_table("t").has_value());
  // The cookie as the connection reads it.
  auto cookie = three->read_current_schema_cookie();
  ASSERT_TRUE(cookie.ok());
  EXPECT_EQ(cookie.value(), version);
}

TEST_F(SchemaFreshness, AnOlderRebuildDoesNotReplaceANewerCommittedSchema) {
  ASSERT_EQ(run(*one_, "CREATE TABLE t(a); CREATE TABLE u(b)"), "");
  auto newer = db_->committed_schema();
  auto older = schema::Schema::with_options(false);
  older->schema_version = newer->schema_version - 1;
  db_->update_schema_if_newer(older);
  EXPECT_EQ(db_->committed_schema(), newer);
  auto newest = schema::Schema::with_options(false);
  newest->schema_version = newer->schema_version + 1;
  db_->update_schema_if_newer(newest);
  EXPECT_EQ(db_->committed_schema(), newest);
}

}  // namespace
}  // namespace qorda_core
