// Our engine's side of scripts/file-differential: runs a job of statements
// on database files and writes what each statement produced, so the script
// can compare it with the stock library and cross-open the files. Without
// OMBRY_FILE_DIFF_JOB the test has nothing to do and skips.
//
// The job file has one command a line:
//
//   open <path>        opens our engine on the file (closing the one open),
//                      with auto_vacuum, VACUUM and WITHOUT ROWID switched on
//   sql <statement>    runs one statement (the statement is on one line)
//   copy <from> <to>   copies the file and its -wal while it is open
//   close              closes the open file
//
// OMBRY_FILE_DIFF_OUT names the output: for each sql command a line "@@"
// followed by its outcome in the SQL case files' expectation lines.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

namespace fs = std::filesystem;

// The file and the side files a reader needs to see its last commits.
void copy_database(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal"}) {
    const fs::path src(from + suffix);
    const fs::path dst(to + suffix);
    fs::remove(dst);
    if (fs::exists(src)) fs::copy_file(src, dst);
  }
}

TEST(FileDifferentialDriver, RunsTheJobTheEnvironmentNames) {
  const char* job_path = std::getenv("OMBRY_FILE_DIFF_JOB");
  const char* out_path = std::getenv("OMBRY_FILE_DIFF_OUT");
  if (job_path == nullptr || out_path == nullptr) GTEST_SKIP() << "no job given";
  std::ifstream job(job_path);
  ASSERT_TRUE(job) << job_path;
  std::ofstream out(out_path);
  ASSERT_TRUE(out) << out_path;
  std::unique_ptr<SqlEngine> engine;
  std::string line;
  while (std::getline(job, line)) {
    if (line.starts_with("open ")) {
      engine.reset();
      // The switches of the file layouts the workloads write.
      engine = make_our_engine(line.substr(5), "autovacuum,vacuum,without_rowid");
    } else if (line == "close") {
      engine.reset();
    } else if (line.starts_with("copy ")) {
      const std::string rest = line.substr(5);
      const std::size_t space = rest.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      copy_database(rest.substr(0, space), rest.substr(space + 1));
    } else if (line.starts_with("sql ")) {
      out << "@@\n";
      if (!engine) {
        out << "error no database open\n";
        continue;
      }
      for (const std::string& l : outcome_lines(engine->run(line.substr(4), {}))) out << l << "\n";
    } else if (!line.empty()) {
      FAIL() << "unknown job line: " << line;
    }
    out.flush();
  }
  engine.reset();
}

}  // namespace
}  // namespace qorda_sdk::testing
