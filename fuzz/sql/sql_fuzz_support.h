// What the SQL fuzz targets share: a database on an in-memory back-end,
// statements stepped to their end under a row cap and a time budget, and
// the record of what failed. A statement that runs past its budget is
// interrupted (a recursive query may run forever by design). Crashes,
// sanitizer reports, leaks and hangs are the findings; with
// OMBRY_SQL_FUZZ_LOG set, each internal error's text is printed once, for
// a person to judge whether bad input reached a state the engine should
// have refused earlier.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/io/memory.h"

namespace sql_fuzz {

struct Opened {
  std::shared_ptr<qorda_core::Database> db;
  std::shared_ptr<qorda_core::Connection> conn;
};

// Opens `path` on `io` (created when missing) with the features named in
// `features` ("views,without_rowid"); none when the open fails, which is
// an answer like any other for a damaged file.
std::optional<Opened> open_database(const std::shared_ptr<qorda_core::io::MemoryIO>& io,
                                    const std::string& path, std::string_view features);

// Puts `bytes` into `path` on `io` as the whole file.
bool put_file(qorda_core::io::MemoryIO& io, const std::string& path, const std::uint8_t* data,
              std::size_t size);
// The whole file `path` on `io`; empty when it cannot be read.
std::string read_file(qorda_core::io::MemoryIO& io, const std::string& path);

struct RunOutcome {
  bool prepared = false;  // false: the text did not compile
  bool ok = false;        // stepped to its end (or to the row cap) without an error
  std::size_t consumed = 0;
  std::optional<qorda_core::VarloError> error;
  std::vector<std::vector<std::string>> rows;  // display forms, when asked to keep them
};

// Prepares the first statement of `sql` and steps it to its end, at most
// `max_rows` rows, reading every value of every row. The connection is
// interrupted when the statement is still running after `budget` (zero:
// never, so that a statement that cannot end is the fuzzer's timeout).
RunOutcome run_first(qorda_core::Connection& conn, std::string_view sql, std::size_t max_rows,
                     std::chrono::milliseconds budget, bool keep_rows = false);

// Prints an internal error's text the first time it is seen (see above).
void note_error(const qorda_core::VarloError& e, std::string_view sql);

}  // namespace sql_fuzz
