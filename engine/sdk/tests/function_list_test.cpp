// PRAGMA function_list lists every built-in function once per argument
// count, with the flags word the stock library gives the same function;
// PRAGMA module_list has its header and, with no module registered, no rows.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

std::vector<std::string> rows_named(const Outcome& o, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& r : o.rows) {
    if (r.empty() || std::find(names.begin(), names.end(), r[0]) == names.end()) continue;
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += (i ? " | " : "") + r[i];
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FunctionList, ScalarsMatchTheStockLibrarysRows) {
  // Functions both engines have, with fixed, ranged and open argument
  // counts, deterministic or not. (The date family is left out: the stock
  // library flags it deterministic, this catalogue does not, since 'now'
  // reads the clock.)
  const std::vector<std::string> names = {"'abs'",     "'substr'", "'coalesce'", "'random'",
                                          "'changes'", "'printf'", "'round'",    "'instr'",
                                          "'typeof'",  "'hex'"};
  auto stock = make_sqlite_engine(fresh_dir("function_list_stock") + "/s.db");
  auto ours = make_our_engine(fresh_dir("function_list_ours") + "/o.db");
  Outcome want = stock->run("SELECT * FROM pragma_function_list", {});
  Outcome got = ours->run("PRAGMA function_list", {});
  ASSERT_FALSE(want.error) << *want.error;
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.cols,
            (std::vector<std::string>{"name", "builtin", "type", "enc", "narg", "flags"}));
  EXPECT_EQ(rows_named(got, names), rows_named(want, names));
}

TEST(FunctionList, AggregatesAndVectorFunctionsAreListed) {
  auto ours = make_our_engine(fresh_dir("function_list_more") + "/o.db");
  Outcome got = ours->run("PRAGMA function_list", {});
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(rows_named(got, {"'count'", "'group_concat'", "'vector_distance_cos'"}),
            (std::vector<std::string>{
                "'count' | 1 | 'a' | 'utf8' | 0 | 2097152",
                "'count' | 1 | 'a' | 'utf8' | 1 | 2097152",
                "'group_concat' | 1 | 'a' | 'utf8' | 1 | 2097152",
                "'group_concat' | 1 | 'a' | 'utf8' | 2 | 2097152",
                "'vector_distance_cos' | 1 | 's' | 'utf8' | -1 | 2099200",
            }));
  Outcome modules = ours->run("PRAGMA module_list", {});
  ASSERT_FALSE(modules.error) << *modules.error;
  EXPECT_TRUE(modules.rows.empty());
}

// The built-in extension set is there on every new connection, its scalars
// with the argument count -1 they are registered with (their bodies check
// the count), its aggregates with theirs; the aliases are not.
TEST(FunctionList, TheExtensionSetIsListed) {
  auto ours = make_our_engine(fresh_dir("function_list_ext") + "/o.db");
  Outcome got = ours->run("PRAGMA function_list", {});
  ASSERT_FALSE(got.error) << *got.error;
  const std::vector<std::string> names = {"'uuid4_str'", "'time_now'", "'dur_ms'", "'median'",
                                          "'stddev'",    "'regexp'",   "'now'",    "'date_trunc'"};
  std::vector<std::string> listed;
  for (const auto& r : got.rows) {
    if (r.size() < 5 || std::find(names.begin(), names.end(), r[0]) == names.end()) continue;
    listed.push_back(r[0] + " " + r[2] + " " + r[4]);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"'dur_ms' 's' -1", "'median' 'a' 1",
                                              "'regexp' 's' -1", "'stddev' 'a' 1",
                                              "'time_now' 's' -1", "'uuid4_str' 's' -1"}));
}

}  // namespace
}  // namespace qorda_sdk::testing
