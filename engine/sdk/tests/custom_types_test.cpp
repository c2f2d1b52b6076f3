// Custom types kept in a file: the catalogue gets them back at open from the
// internal types table, PRAGMA list_types shows them, and ALTER TABLE ...
// ADD COLUMN resolves a column's type through them (domains only on STRICT
// tables, a type's DEFAULT for a column without one, a domain's CHECKs
// proven against the rows already there).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

void run_ok(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  ASSERT_FALSE(o.error) << e.name() << ": " << sql << ": " << *o.error;
}

std::string error_of(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  return o.error ? *o.error : "no error";
}

// One statement and the error it must give (a part of the text), or
// nullptr when it must succeed.
struct TypeCase {
  const char* sql;
  const char* error;
};

void expect_type_outcomes(SqlEngine& e, const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) {
    const std::string got = error_of(e, c.sql);
    if (c.error) {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.sql << ": " << got;
    } else {
      EXPECT_EQ(got, "no error") << c.sql;
    }
  }
}

// A file whose types table another writer filled: a type over a base
// class with every clause, a struct, and two domains, one on the other.
std::string file_with_types(const std::string& dir) {
  std::string path = fresh_dir(dir) + "/m.db";
  auto stock = make_sqlite_engine(path);
  run_ok(*stock, "CREATE TABLE __qorda_internal_types(name TEXT PRIMARY KEY, sql TEXT)");
  const std::vector<std::pair<const char*, const char*>> types = {
      {"money",
       "CREATE TYPE Money(prec integer, scale) BASE integer ENCODE value * 100 DECODE value / 100 "
       "DEFAULT 0 OPERATOR '+' money_add"},
      {"point", "CREATE TYPE point AS STRUCT(x REAL, y REAL)"},
      {"posint", "CREATE DOMAIN posint AS INTEGER CHECK (value > 0)"},
      {"small", "CREATE DOMAIN small AS posint DEFAULT 3 CONSTRAINT under_ten CHECK (value < 10)"},
  };
  for (const auto& [name, sql] : types) {
    std::string quoted;
    for (const char* p = sql; *p; ++p)
      quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
    run_ok(*stock, std::string("INSERT INTO __qorda_internal_types VALUES ('") + name + "', '" +
                       quoted + "')");
  }
  run_ok(*stock, "CREATE TABLE s(a INTEGER) STRICT");
  run_ok(*stock, "INSERT INTO s VALUES (1)");
  run_ok(*stock, "CREATE TABLE e(a INTEGER) STRICT");
  run_ok(*stock, "CREATE TABLE loose(a)");
  return path;
}

TEST(CustomTypes, TypesOfTheFileAreListedAfterTheBuiltInOnes) {
  const std::string path = file_with_types("custom_types_listed");
  auto ours = make_our_engine(path);
  // A row too long for a line is split into adjacent literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  EXPECT_EQ(rows_of(*ours, "PRAGMA list_types"),
            (std::vector<std::string>{
                "'INTEGER' | NULL | NULL | NULL | NULL | NULL",
                "'REAL' | NULL | NULL | NULL | NULL | NULL",
                "'TEXT' | NULL | NULL | NULL | NULL | NULL",
                "'BLOB' | NULL | NULL | NULL | NULL | NULL",
                "'ANY' | NULL | NULL | NULL | NULL | NULL",
                std::string("'Money(prec integer, scale)' | 'integer' | 'value * 100' | ") +
                    "'value / 100' | '0' | '''+'' money_add'",
                "'point' | 'blob' | NULL | NULL | NULL | NULL",
                "'posint' | 'blob' | NULL | NULL | NULL | NULL",
                "'small' | 'blob' | NULL | NULL | NULL | NULL",
            }));
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

TEST(CustomTypes, AddColumnResolvesTheTypeThroughTheCatalogue) {
  const std::string path = file_with_types("custom_types_add_column");
  auto ours = make_our_engine(path);
  const std::vector<TypeCase> cases = {
      {"ALTER TABLE loose ADD COLUMN p posint",
       "domain type columns require STRICT tables: loose.p"},
      {"ALTER TABLE loose ADD COLUMN m money", nullptr},
      {"ALTER TABLE s ADD COLUMN q nosuch", "unknown datatype for s.q: \"nosuch\""},
      // The domain's CHECK, with the DEFAULT in the column's place, fails on
      // a table that has rows; its text names the column.
      {"ALTER TABLE s ADD COLUMN p posint DEFAULT 0", "CHECK constraint failed: p > 0"},
      // Both domains of the chain are checked, the outer one's by its name.
      {"ALTER TABLE s ADD COLUMN p small DEFAULT 12", "CHECK constraint failed: under_ten"},
      {"ALTER TABLE s ADD COLUMN p small DEFAULT -1", "CHECK constraint failed: p > 0"},
      {"ALTER TABLE e ADD COLUMN p posint DEFAULT 0", nullptr},
      {"ALTER TABLE s ADD COLUMN p small", nullptr},
      {"ALTER TABLE s ADD COLUMN m Money", nullptr},
  };
  expect_type_outcomes(*ours, cases);
  // A column without a DEFAULT takes the first one along its type's chain.
  EXPECT_EQ(rows_of(*ours, "SELECT a, p, m FROM s"), std::vector<std::string>{"1 | 3 | 0"});
  EXPECT_EQ(rows_of(*ours, "PRAGMA table_info(s)"),
            (std::vector<std::string>{"0 | 'a' | 'INTEGER' | 0 | NULL | 0",
                                      "1 | 'p' | 'small' | 0 | '3' | 0",
                                      "2 | 'm' | 'Money' | 0 | '0' | 0"}));
  ours.reset();
  auto again = make_our_engine(path);
  EXPECT_EQ(rows_of(*again, "SELECT a, p, m FROM s"), std::vector<std::string>{"1 | 3 | 0"});
}

TEST(CustomTypes, IndexKeysOverCustomTypedColumnsMustOrder) {
  const std::string path = file_with_types("custom_types_index");
  auto ours = make_our_engine(path);
  run_ok(*ours, "ALTER TABLE e ADD COLUMN p point");
  run_ok(*ours, "ALTER TABLE e ADD COLUMN m money");
  const std::vector<TypeCase> cases = {
      {"CREATE INDEX e_p ON e(p)", "cannot create index on STRUCT/UNION column 'p'"},
      // money decodes its stored form but declares only '+'.
      {"CREATE INDEX e_m ON e(m)",
       "cannot create index on column 'm' of type 'Money': type does not declare OPERATOR '<'"},
      {"CREATE INDEX e_am ON e(a, m DESC)",
       "cannot create index on column 'm' of type 'Money': type does not declare OPERATOR '<'"},
      // An expression over such a column is not looked at (one the type
      // has no operator for: its '+' names a function that does not exist).
      {"CREATE INDEX e_mx ON e(m * 1)", nullptr},
      {"CREATE INDEX e_a ON e(a)", nullptr},
  };
  expect_type_outcomes(*ours, cases);
}

// INSERT ... VALUES writes its values without binding them: the switch is
// checked there too, and nothing is written.
TEST(CustomTypes, InsertedValuesNeedTheCustomTypesSwitch) {
  auto ours = make_our_engine(fresh_dir("ctswitch") + "/t.db");
  run_ok(*ours, "CREATE TABLE t(a, b)");
  const std::vector<TypeCase> cases = {
      {"INSERT INTO t VALUES (1, array(1, 2))",
       "Array features require --experimental-custom-types flag"},
      {"INSERT INTO t VALUES (1, ARRAY[1, 2])",
       "Array features require --experimental-custom-types flag"},
      {"INSERT INTO t VALUES (1, 2), (3, array_length('{1}'))",
       "Array features require --experimental-custom-types flag"},
      {"INSERT INTO t VALUES (1, abs(struct_pack(1, 2)))",
       "Struct features require --experimental-custom-types flag"},
      {"INSERT INTO t(a) VALUES (union_value('x', 1))",
       "Union features require --experimental-custom-types flag"},
      {"INSERT INTO t VALUES (1, 2)", nullptr},
  };
  expect_type_outcomes(*ours, cases);
  EXPECT_EQ(rows_of(*ours, "SELECT a, b FROM t"), std::vector<std::string>{"1 | 2"});
}

}  // namespace
}  // namespace qorda_sdk::testing
