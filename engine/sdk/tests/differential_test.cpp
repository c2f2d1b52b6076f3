// The same scripts on the stock SQLite library (a black-box peer) and on
// ours, statement by statement: column names, rows, change counts,
// last_insert_rowid and whether an error occurs must agree. Error texts are
// not compared here (ours follow our own texts; the case files pin them).
// The scripts are the case files' (except this dialect's own cases) and a
// generated one over the statements of the first road.
#include <cctype>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/case_file.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct Divergence {
  bool unsupported = false;
  std::string report;  // empty when both agree
};

std::string without_error_text(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (l.rfind("error", 0) == 0 ? std::string("error") : l) + "\n";
  return s;
}

Divergence compare(const std::vector<ScriptStatement>& script) {
  Divergence d;
  const std::string dir = fresh_dir("differential");
  auto stock = make_sqlite_engine(dir + "/stock.db");
  // VACUUM in place needs its switch.
  auto ours = make_our_engine(dir + "/ours.db", "vacuum");
  for (const ScriptStatement& s : script) {
    Outcome a = stock->run(s.sql, s.binds);
    Outcome b = ours->run(s.sql, s.binds);
    if (b.error && is_not_built_refusal(*b.error)) {
      d.unsupported = true;
      return d;
    }
    const std::string wa = without_error_text(outcome_lines(a));
    const std::string wb = without_error_text(outcome_lines(b));
    if (wa != wb) {
      d.report = s.sql + "\n--- stock\n" + wa + "--- ours\n" + wb +
                 (b.error ? "(ours: " + *b.error + ")\n" : "");
      return d;
    }
  }
  return d;
}

// One test per case file, so the scripts spread over the binary's shards.
class DifferentialFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(DifferentialFiles, CaseFileScriptsAgree) {
  const std::string& file = GetParam();
  int unsupported = 0;
  for (const auto& c : sql_file_cases()) {
    if (c.file != file || c.title.ends_with("[ours]")) continue;
    Divergence d = compare(split_script(c.input));
    if (d.unsupported) {
      ++unsupported;
      continue;
    }
    EXPECT_EQ(d.report, "") << c.file << ":" << c.line << " " << c.title;
  }
  if (unsupported > 0) GTEST_SKIP() << unsupported << " scripts meet a path not supported yet";
}

std::string differential_file_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param.substr(0, info.param.find('.'));
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Differential, DifferentialFiles,
                         ::testing::ValuesIn(sql_case_file_names()), differential_file_name);

TEST(Differential, CaseFilesAreFound) { ASSERT_FALSE(sql_file_cases().empty()); }

// A script of the first road's statements with values from a fixed seed.
std::vector<ScriptStatement> generated_script(unsigned seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<ScriptStatement> s;
  s.push_back(
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER NOT NULL, c TEXT UNIQUE, d DEFAULT 7)",
       {}});
  s.push_back({"CREATE INDEX t_b ON t(b)", {}});
  s.push_back({"CREATE TABLE u(x, y)", {}});
  for (int i = 0; i < 60; ++i) {
    const int b = pick(20);
    const std::string c = pick(4) == 0 ? "NULL" : literal_of_text("c" + std::to_string(pick(80)));
    switch (pick(6)) {
      case 0:
        s.push_back({"INSERT INTO t(b, c) VALUES (?1, ?2)", {std::to_string(b), c}});
        break;
      case 1:
        s.push_back({"INSERT INTO t(b, c, d) VALUES (?1, ?2, ?1)", {std::to_string(b), c}});
        break;
      case 2:
        s.push_back({"INSERT INTO t VALUES (" + std::to_string(1 + pick(100)) + ", " +
                         std::to_string(b) + ", " + c + ", 1), (NULL, " + std::to_string(b + 1) +
                         ", NULL, 2)",
                     {}});
        break;
      case 3:
        s.push_back({"INSERT INTO t(b) VALUES (NULL)", {}});
        break;
      case 4:
        s.push_back({"INSERT INTO u SELECT a, b FROM t WHERE b = " + std::to_string(b), {}});
        break;
      default:
        s.push_back({"INSERT INTO u VALUES (?1, ?1)", {std::to_string(pick(50))}});
        break;
    }
    if (i % 10 == 5) {
      s.push_back({"BEGIN", {}});
      s.push_back({"INSERT INTO t(b) VALUES (" + std::to_string(pick(20)) + ")", {}});
      s.push_back({pick(2) ? "COMMIT" : "ROLLBACK", {}});
    }
  }
  const std::string k = std::to_string(pick(20));
  for (const char* q :
       {"SELECT a, b, c, d FROM t", "SELECT * FROM t WHERE a = 5",
        "SELECT a FROM t WHERE b = ", "SELECT a, c FROM t WHERE b * 2 + 1 > ",
        "SELECT a, b FROM t ORDER BY b, a", "SELECT a FROM t ORDER BY a DESC LIMIT 5 OFFSET 2",
        "SELECT count(*), min(b), max(b), sum(b) FROM t", "SELECT max(a) FROM t WHERE 0",
        "SELECT x, y FROM u ORDER BY x, y", "BEGIN", "BEGIN", "COMMIT", "COMMIT", "ROLLBACK"}) {
    std::string sql = q;
    if (sql.ends_with(" ")) sql += k;
    s.push_back({sql, {}});
  }
  return s;
}

TEST(Differential, GeneratedScriptsAgree) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Divergence d = compare(generated_script(seed));
    if (d.unsupported) GTEST_SKIP() << "a statement of the script is not supported yet";
    EXPECT_EQ(d.report, "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
