// CREATE TYPE, CREATE DOMAIN, DROP TYPE and DROP DOMAIN on a database opened
// with custom types: what is refused and with which text, the one stored
// text of each definition, the schema cookie, and the definitions coming
// back after a reopen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

const std::string kTypeDdlFeatures = "custom_types";

// One statement and its error text, or "" when it must succeed.
struct TypeDdlCase {
  const char* sql;
  std::string error;
};

void type_ddl_expect(SqlEngine& e, const std::vector<TypeDdlCase>& cases) {
  for (const auto& c : cases) {
    Outcome o = e.run(c.sql, {});
    if (c.error.empty()) {
      EXPECT_FALSE(o.error) << c.sql << ": " << *o.error;
    } else {
      ASSERT_TRUE(o.error) << c.sql;
      EXPECT_EQ(*o.error, "Parse error: " + c.error) << c.sql;
    }
  }
}

TEST(TypeDdl, CreateRefusalsAndAcceptances) {
  auto e = make_our_engine(fresh_dir("type_ddl_create") + "/t.db", kTypeDdlFeatures);
  type_ddl_expect(
      *e, {
              {"CREATE TYPE Integer BASE text",
               "cannot create type \"integer\": name is a built-in type"},
              {"CREATE TYPE IF NOT EXISTS ANY BASE text",
               "cannot create type \"any\": name is a built-in type"},
              {"CREATE DOMAIN Real AS integer",
               "cannot create domain \"real\": name is a built-in type"},
              {"CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100", ""},
              {"CREATE TYPE Money BASE integer", "type money already exists"},
              {"CREATE TYPE IF NOT EXISTS money BASE text", ""},
              {"CREATE DOMAIN money AS integer", "type money already exists"},
              {"CREATE DOMAIN d AS ANY", "base type \"ANY\" does not exist"},
              {"CREATE DOMAIN d AS nosuch", "base type \"nosuch\" does not exist"},
              {"CREATE TYPE t1 BASE integer ENCODE value + random()",
               "non-deterministic functions prohibited in ENCODE expressions: random"},
              {"CREATE TYPE t1 BASE integer ENCODE count(*)",
               "aggregate functions prohibited in ENCODE expressions: count"},
              {"CREATE TYPE t1 BASE integer ENCODE sum(value)",
               "aggregate functions prohibited in ENCODE expressions: sum"},
              {"CREATE TYPE t1 BASE integer ENCODE row_number() OVER ()",
               "window functions prohibited in ENCODE expressions"},
              {"CREATE TYPE t1 BASE integer DECODE (SELECT 1)",
               "subqueries prohibited in DECODE expressions"},
              {"CREATE TYPE t1 BASE integer DECODE value IN (SELECT 1)",
               "subqueries prohibited in DECODE expressions"},
              {"CREATE TYPE t1 BASE integer ENCODE abs(value, 2)",
               "wrong number of arguments to function abs()"},
              {"CREATE DOMAIN d AS integer CHECK (EXISTS (SELECT 1))",
               "subqueries prohibited in domain CHECK expressions"},
              {"CREATE DOMAIN d AS integer DEFAULT random()",
               "non-deterministic functions prohibited in domain DEFAULT expressions: random"},
              // A function neither built in nor registered passes; so does a
              // type's DEFAULT, which is not validated.
              {"CREATE DOMAIN d AS integer CHECK (no_such_fn(value))", ""},
              {"CREATE TYPE t2 BASE integer DEFAULT random()", ""},
              {"CREATE DOMAIN d2 AS money CHECK (value > 0)", ""},
          });
}

TEST(TypeDdl, DefinitionsAreStoredAsOneCanonicalText) {
  auto e = make_our_engine(fresh_dir("type_ddl_text") + "/t.db", kTypeDdlFeatures);
  type_ddl_expect(*e, {
                          {"CREATE DOMAIN Pos AS INTEGER NOT NULL", ""},
                          {"CREATE TYPE pt AS STRUCT(x REAL, y REAL)", ""},
                          {"CREATE TYPE cash(prec integer, scale) BASE integer ENCODE value * 100 "
                           "OPERATOR '<' OPERATOR 'it''s' cash_fn",
                           ""},
                      });
  EXPECT_EQ(rows_of(*e, "SELECT name, sql FROM __qorda_internal_types ORDER BY rowid"),
            (std::vector<std::string>{
                "'pos' | 'CREATE DOMAIN pos AS INTEGER NOT NULL'",
                "'pt' | 'CREATE TYPE pt AS STRUCT(x REAL, y REAL)'",
                "'cash' | 'CREATE TYPE cash(prec integer, scale) BASE integer ENCODE value * 100 "
                "OPERATOR ''<'' OPERATOR ''it''''s'' cash_fn'"}));
  // The table came with the first definition; its row is one.
  EXPECT_EQ(rows_of(*e, "SELECT type, name, sql FROM sqlite_schema"),
            std::vector<std::string>{"'table' | '__qorda_internal_types' | 'CREATE TABLE "
                                     "__qorda_internal_types(name TEXT PRIMARY KEY, sql TEXT)'"});
  // Stored rows are the engine's own: no changes, no last inserted rowid.
  EXPECT_EQ(rows_of(*e, "SELECT total_changes(), last_insert_rowid()"),
            std::vector<std::string>{"0 | 0"});
}

TEST(TypeDdl, DropRefusalsAndTheCookie) {
  const std::string path = fresh_dir("type_ddl_drop") + "/t.db";
  {
    auto e = make_our_engine(path, kTypeDdlFeatures);
    EXPECT_EQ(rows_of(*e, "DROP TYPE money"),
              std::vector<std::string>{"error Parse error: no such type: money"});
    type_ddl_expect(*e, {
                            {"CREATE TYPE money BASE integer", ""},
                            {"CREATE DOMAIN pos AS integer CHECK (value > 0)", ""},
                            {"CREATE DOMAIN small AS pos", ""},
                            {"CREATE TYPE unused BASE text", ""},
                            {"CREATE TABLE t(m Money) STRICT", ""},
                        });
    EXPECT_EQ(rows_of(*e, "PRAGMA schema_version"), std::vector<std::string>{"5"});
    type_ddl_expect(
        *e, {
                {"DROP TYPE IF EXISTS nosuch", ""},
                {"DROP TYPE NoSuch", "no such type: nosuch"},
                {"DROP DOMAIN nosuch", "no such domain: nosuch"},
                {"DROP DOMAIN money", "money is a type, not a domain. Use DROP TYPE instead"},
                {"DROP TYPE pos", "pos is a domain, not a type. Use DROP DOMAIN instead"},
                {"DROP TYPE Integer", "cannot drop built-in type: integer"},
                {"DROP DOMAIN text", "text is a type, not a domain. Use DROP TYPE instead"},
                {"DROP TYPE money", "cannot drop type money: used by column m in table t"},
                {"DROP DOMAIN pos", "cannot drop type pos: type small depends on it"},
                {"DROP TYPE Unused", ""},
                {"DROP DOMAIN small", ""},
            });
    // One bump per definition created or dropped; the refusals changed
    // nothing.
    EXPECT_EQ(rows_of(*e, "PRAGMA schema_version"), std::vector<std::string>{"7"});
    EXPECT_EQ(rows_of(*e, "SELECT name FROM __qorda_internal_types ORDER BY name"),
              (std::vector<std::string>{"'money'", "'pos'"}));
  }
  auto again = make_our_engine(path, kTypeDdlFeatures);
  type_ddl_expect(*again,
                  {
                      {"CREATE TYPE money BASE text", "type money already exists"},
                      {"CREATE TYPE unused BASE text", ""},
                      {"DROP TYPE money", "cannot drop type money: used by column m in table t"},
                  });
}

TEST(TypeDdl, TheStatementsNeedTheFeature) {
  auto e = make_our_engine(fresh_dir("type_ddl_off") + "/t.db");
  for (const char* sql : {"CREATE TYPE money BASE integer", "CREATE DOMAIN d AS integer",
                          "DROP TYPE money", "DROP DOMAIN d"}) {
    EXPECT_EQ(rows_of(*e, sql),
              std::vector<std::string>{
                  "error Parse error: Custom types require --experimental-custom-types flag"})
        << sql;
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
