// CREATE TABLE refuses a CHECK constraint that names anything but the
// table's own columns, as the stock library does (a black-box peer): a
// stored definition that cannot compile would fail every later write and
// every integrity check of the database. Accepted forms still are.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

struct CheckNamesCase {
  const char* create;
  std::optional<std::string> error;  // ours' text; none: accepted
};

TEST(CheckNames, CreateTableResolvesCheckNamesLikeTheStockLibrary) {
  const CheckNamesCase cases[] = {
      {"CREATE TABLE t(a CHECK (nocol > 1))", "no such column: nocol"},
      {"CREATE TABLE t(a INTEGER CHECK (typeo / f(a) = 'integer'), b)", "no such column: typeo"},
      {"CREATE TABLE t(a, b, CHECK (a < c))", "no such column: c"},
      {"CREATE TABLE t(a, CHECK (u.a > 0))", "no such column: u.a"},
      {"CREATE TABLE t(a, CHECK (t.b > 0))", "no such column: b"},
      {"CREATE TABLE t(a, b, CHECK (t.a < b))", std::nullopt},
      {"CREATE TABLE t(a CHECK (A > 0 AND rowid > 0))", std::nullopt},
      {"CREATE TABLE t(a CHECK (a <> \"none\"))", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stock = make_sqlite_engine(fresh_dir("check_names_stock") + "/t.db");
    auto ours = make_our_engine(fresh_dir("check_names_ours") + "/t.db");
    const Outcome s = stock->run(c.create, {});
    const Outcome o = ours->run(c.create, {});
    EXPECT_EQ(s.error.has_value(), c.error.has_value()) << "stock: " << c.create;
    if (c.error) {
      ASSERT_TRUE(o.error) << c.create;
      EXPECT_NE(o.error->find(*c.error), std::string::npos) << c.create << ": " << *o.error;
      // Nothing of the refused table is left behind.
      EXPECT_EQ(rows_of(*ours, "SELECT count(*) FROM sqlite_schema"), std::vector<std::string>{"0"})
          << c.create;
    } else {
      EXPECT_FALSE(o.error) << c.create << ": " << *o.error;
      EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), std::vector<std::string>{"'ok'"})
          << c.create;
    }
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
