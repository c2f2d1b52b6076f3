// A second open of a file that is open in this process: it shares the one
// open database (storage, log, schema), yet a read-only open gives
// connections that may only read, whatever the first open allowed.
#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

using lib_test::rows_of;
using lib_test::run_on;

std::shared_ptr<Database> open(const std::string& path, std::uint32_t flags) {
  auto db = Database::open_file(std::make_shared<io::UnixIO>(), path, DatabaseOpenFlags{flags});
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  return db.ok() ? db.value() : nullptr;
}

TEST(SecondOpen, AReadOnlyOpenOfAWritableFileReadsButNeverWrites) {
  lib_test::ScratchDir dir("second_open");
  const std::string path = dir.file("a.db");
  auto writer_db = open(path, DatabaseOpenFlags::CREATE);
  ASSERT_TRUE(writer_db);
  auto writer = writer_db->connect().value();
  ASSERT_EQ(run_on(*writer, "CREATE TABLE t(a); INSERT INTO t VALUES (1)"), "");

  auto reader_db = open(path, DatabaseOpenFlags::READ_ONLY);
  ASSERT_TRUE(reader_db);
  auto reader = reader_db->connect().value();
  EXPECT_TRUE(reader->read_only());
  EXPECT_FALSE(writer->read_only());
  EXPECT_EQ(rows_of(*reader, "SELECT a FROM t"), "1");
  struct Case {
    const char* sql;
  } const refused[] = {
      {"INSERT INTO t VALUES (2)"}, {"UPDATE t SET a = 5"}, {"DELETE FROM t"},
      {"CREATE TABLE u(b)"},        {"DROP TABLE t"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(run_on(*reader, c.sql), "Error: Resource is read-only") << c.sql;
  EXPECT_EQ(run_on(*reader, "BEGIN; SELECT count(*) FROM t; COMMIT"), "");

  // One open underneath: the writer's next rows and tables reach the
  // reader, and a plain reopen is the writer's own database.
  ASSERT_EQ(run_on(*writer, "INSERT INTO t VALUES (3); CREATE TABLE later(x)"), "");
  EXPECT_EQ(rows_of(*reader, "SELECT a FROM t ORDER BY a"), "1;3");
  EXPECT_EQ(rows_of(*reader, "SELECT count(*) FROM later"), "0");
  EXPECT_EQ(open(path, DatabaseOpenFlags::CREATE).get(), writer_db.get());
  EXPECT_EQ(writer_db->connection_count(), 2u);
  EXPECT_EQ(reader_db->connection_count(), 2u);

  ASSERT_TRUE(reader->close().ok());
  EXPECT_EQ(writer_db->connection_count(), 1u);
  EXPECT_EQ(run_on(*writer, "INSERT INTO t VALUES (4)"), "");
  EXPECT_EQ(rows_of(*writer, "SELECT count(*) FROM t"), "3");
  ASSERT_TRUE(writer->close().ok());
}

}  // namespace
}  // namespace qorda_core
