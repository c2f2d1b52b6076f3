// Two engines behind one face for the SQL tests: the stock SQLite library
// (a black-box peer) and ours through the native handle API. Each runs one
// statement at a time on its own database file and reports what came out
// in one comparable form: column names, rows as SQL-literal texts, the
// error text if any, and for INSERT/UPDATE/DELETE the change count and the
// last inserted rowid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/case_file.h"

namespace qorda_sdk::testing {

struct Outcome {
  std::vector<std::string> cols;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> error;
  bool is_dml = false;
  std::int64_t changes = 0;
  std::int64_t last_insert_rowid = 0;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  virtual const char* name() const = 0;
  // Runs one statement to its end with `binds` (SQL literals) as ?1, ?2, ...
  virtual Outcome run(const std::string& sql, const std::vector<std::string>& binds) = 0;
};

// Both on a new file at `path` with 4096-byte pages, WAL, synchronous FULL.
std::unique_ptr<SqlEngine> make_sqlite_engine(const std::string& path);
// `features`: the experimental features ours opens with ("custom_types").
std::unique_ptr<SqlEngine> make_our_engine(const std::string& path,
                                           const std::optional<std::string>& features = {});

// A new empty directory for one test's files. It lies in memory
// (/dev/shm) when the machine has it and TEST_TMPDIR names no other place:
// the files live for one test, and a disk's syncs would cost the SQL tests
// more wall time than their statements.
std::string fresh_dir(const std::string& name);

// Every case of the SQL case files (engine/sdk/tests/cases/*.txt, files in
// name order), read once per process; an unknown macro is a test failure.
// Tests take them by reference, so each shard's start costs one read.
const std::vector<ombry::testing::Case>& sql_file_cases();
// The case files' names, in the order of sql_file_cases().
std::vector<std::string> sql_case_file_names();

// The rows `sql` gives on `e`, each row's literals joined by " | "; a
// failure gives the one line "error <text>".
std::vector<std::string> rows_of(SqlEngine& e, const std::string& sql);
// Runs the statements in order; the first failure as "<sql>: <error>",
// none when all succeed.
std::optional<std::string> first_error(SqlEngine& e, const std::vector<std::string>& script);
// What the stock sqlite3 shell prints for `sql` on the file at `path`
// (values in its quote mode, one line per row), its error output included.
std::string stock_shell(const std::string& path, const std::string& sql);

// "1", "2.5", "'it''s'", "NULL", "x'0aff'": the literal form of a value.
std::string literal_of_int(std::int64_t v);
std::string literal_of_real(double v);
std::string literal_of_text(std::string_view v);
std::string literal_of_blob(std::string_view bytes);

// The statements of a script, split where the stock library sees a
// complete statement; "-- bind a | b" lines give the next statement's
// parameters; a "-- go on" line lets the next statement fail without ending
// the script (to show what a failed statement left behind).
struct ScriptStatement {
  std::string sql;
  std::vector<std::string> binds;
  bool go_on_after_error = false;
};
std::vector<ScriptStatement> split_script(const std::string& script);

// The outcome of one statement in the case files' expectation lines.
std::vector<std::string> outcome_lines(const Outcome& o);

// True when the statement begins with INSERT, UPDATE, DELETE or REPLACE.
bool is_dml_text(const std::string& sql);

// True when the error is our engine's refusal of a path it does not build
// yet: a script that meets one is skipped on ours instead of failing.
bool is_not_built_refusal(const std::string& error);

}  // namespace qorda_sdk::testing
