// Opens arbitrary bytes as a database file (the seeds are small valid files,
// so mutations damage a real layout): loads the schema, runs the integrity
// check, reads every table and index through a few SELECTs, then makes one
// write (a row in, a few rows out, in one transaction) and opens the file
// once more. Every outcome must be success or a coded error: no crash, no
// sanitizer report, no leak, no hang.
//
// Input: the database file's bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/quote.h"
#include "fuzz/sql/sql_fuzz_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDbFileMaxInput = 1 << 17;
constexpr std::size_t kDbFileMaxObjects = 8;
constexpr std::size_t kDbFileMaxRows = 2000;
// Nothing on a file this small may take long: a statement that does not
// end (a page cycle walked forever) is a finding, caught as a timeout.
constexpr auto kDbFileNoBudget = 0ms;

// A name as a quoted identifier.
std::string db_file_quoted(const std::string& name) { return ombry::quote::sql(name, '"'); }

void db_file_read_and_write(qorda_core::Connection& conn) {
  auto schema = sql_fuzz::run_first(
      conn, "SELECT type, name, tbl_name FROM sqlite_schema WHERE type IN ('table', 'index')",
      kDbFileMaxObjects * 4, kDbFileNoBudget, true);
  (void)sql_fuzz::run_first(conn, "PRAGMA integrity_check", 100, kDbFileNoBudget);
  (void)sql_fuzz::run_first(conn, "PRAGMA quick_check", 100, kDbFileNoBudget);

  std::vector<std::string> tables;
  std::size_t objects = 0;
  for (const auto& row : schema.rows) {
    if (row.size() != 3 || ++objects > kDbFileMaxObjects) break;
    const std::string table = db_file_quoted(row[2]);
    if (row[0] == "table") {
      tables.push_back(table);
      (void)sql_fuzz::run_first(conn, "SELECT * FROM " + table, kDbFileMaxRows, kDbFileNoBudget);
      (void)sql_fuzz::run_first(conn, "SELECT count(*) FROM " + table, 1, kDbFileNoBudget);
      (void)sql_fuzz::run_first(conn, "SELECT * FROM " + table + " ORDER BY rowid DESC LIMIT 5",
                                kDbFileMaxRows, kDbFileNoBudget);
    } else {
      // The index walked in its own order.
      (void)sql_fuzz::run_first(conn,
                                "SELECT * FROM " + table + " INDEXED BY " + db_file_quoted(row[1]),
                                kDbFileMaxRows, kDbFileNoBudget);
    }
  }
  if (tables.empty()) tables.push_back("fuzz_new");
  const std::string& t = tables.front();
  (void)sql_fuzz::run_first(conn, "BEGIN", 1, kDbFileNoBudget);
  (void)sql_fuzz::run_first(conn, "CREATE TABLE IF NOT EXISTS fuzz_new(x)", 1, kDbFileNoBudget);
  (void)sql_fuzz::run_first(conn, "INSERT INTO " + t + " DEFAULT VALUES", 1, kDbFileNoBudget);
  (void)sql_fuzz::run_first(
      conn, "DELETE FROM " + t + " WHERE rowid IN (SELECT rowid FROM " + t + " LIMIT 3)", 1,
      kDbFileNoBudget);
  (void)sql_fuzz::run_first(conn, "COMMIT", 1, kDbFileNoBudget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kDbFileMaxInput) return 0;
  auto io = std::make_shared<qorda_core::io::MemoryIO>();
  const std::string path = "db_file.db";
  if (!sql_fuzz::put_file(*io, path, data, size)) return 0;
  {
    auto opened = sql_fuzz::open_database(io, path, "views,without_rowid,generated_columns");
    if (!opened) return 0;
    db_file_read_and_write(*opened->conn);
    (void)opened->conn->close();
  }
  // What the write left must open, and the schema must load, or be refused
  // with a coded error.
  auto again = sql_fuzz::open_database(io, path, "views,without_rowid,generated_columns");
  if (again)
    (void)sql_fuzz::run_first(*again->conn, "PRAGMA integrity_check", 100, kDbFileNoBudget);
  return 0;
}
