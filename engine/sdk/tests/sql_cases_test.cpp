// Runs the SQL case files in engine/sdk/tests/cases/*.txt (the case-file
// format of common/testing/case_file.h) on the stock SQLite library and on
// ours. A case's input is a script; its expectation lines are what the
// script's statements produce, in order:
//
//   cols a | count(*)          result column names of a statement with columns
//   row 1 | 'x' | 2.5 | NULL   one result row, values as SQL literals
//   changes 2 rowid 7          after INSERT/UPDATE/DELETE: change count, last rowid
//   error <text>               the statement failed (the script stops there)
//
// Statements that give nothing of these (CREATE, BEGIN, ...) give no line.
// A line "-- bind 1 | 'x'" binds ?1, ?2 of the next statement; a line
// "-- go on" lets the next statement's failure not end the script. Error texts
// are our engine's own; on the stock library only the failure itself is
// compared. A case whose title ends in "[ours]" is this dialect's own and
// runs on ours only. Set OMBRY_SQL_CASES_OUT=<dir> to write each case file
// back into <dir> with what our engine produces, for review.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/case_file.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using ombry::testing::Case;

// A case by reference: the parameter of every test of the suite, so
// registering two tests per case copies no script text.
struct SqlCaseRef {
  const Case* c;
};

void PrintTo(const SqlCaseRef& r, std::ostream* os) {
  *os << r.c->file << ":" << r.c->line << " " << r.c->title;
}

std::vector<SqlCaseRef> sql_case_refs() {
  std::vector<SqlCaseRef> refs;
  for (const Case& c : sql_file_cases()) refs.push_back({&c});
  return refs;
}

bool ours_only(const Case& c) { return c.title.size() >= 6 && c.title.ends_with("[ours]"); }

// The lines a script produces on one engine; the first error ends it.
std::vector<std::string> run_script(SqlEngine& e, const std::string& script, bool* unsupported) {
  std::vector<std::string> out;
  for (const ScriptStatement& s : split_script(script)) {
    Outcome o = e.run(s.sql, s.binds);
    if (o.error && is_not_built_refusal(*o.error)) *unsupported = true;
    for (auto& l : outcome_lines(o)) out.push_back(std::move(l));
    if (o.error && !s.go_on_after_error) break;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines, bool error_texts) {
  std::ostringstream o;
  for (const auto& l : lines) o << (!error_texts && l.rfind("error", 0) == 0 ? "error" : l) << "\n";
  return o.str();
}

class SqlCases : public ::testing::TestWithParam<SqlCaseRef> {};

TEST_P(SqlCases, StockLibraryAgreesWithTheCase) {
  const Case& c = *GetParam().c;
  if (ours_only(c)) GTEST_SKIP() << "this dialect's own case";
  auto engine = make_sqlite_engine(fresh_dir("sqlcase") + "/t.db");
  bool unsupported = false;
  EXPECT_EQ(joined(c.expect, false), joined(run_script(*engine, c.input, &unsupported), false))
      << c.file << ":" << c.line << " " << c.title;
}

TEST_P(SqlCases, OurEngineGivesTheCase) {
  const Case& c = *GetParam().c;
  // Materialized views and custom types are this dialect's own and need
  // their switches; VACUUM in place needs its switch too.
  auto engine = make_our_engine(fresh_dir("sqlcase") + "/t.db", "views,custom_types,vacuum");
  bool unsupported = false;
  std::vector<std::string> got = run_script(*engine, c.input, &unsupported);
  if (const char* out_dir = std::getenv("OMBRY_SQL_CASES_OUT")) {
    std::ofstream o(std::filesystem::path(out_dir) / (c.file + "." + std::to_string(c.line)));
    o << "=== " << c.title << "\n" << c.raw << "\n---\n" << joined(got, true);
  }
  if (unsupported) GTEST_SKIP() << "a path of this case is not supported yet";
  EXPECT_EQ(joined(c.expect, true), joined(got, true)) << c.file << ":" << c.line << " " << c.title;
}

std::string case_name(const ::testing::TestParamInfo<SqlCaseRef>& info) {
  const Case& c = *info.param.c;
  std::string n = c.file.substr(0, c.file.find('.')) + "_L" + std::to_string(c.line);
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Files, SqlCases, ::testing::ValuesIn(sql_case_refs()), case_name);

}  // namespace
}  // namespace qorda_sdk::testing
