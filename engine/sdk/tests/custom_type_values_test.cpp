// Values of custom types: a STRICT table's column of a custom type keeps
// the type's stored form (what the stock library reads from the same file)
// and shows the decoded form; CAST applies a type's ENCODE and a domain's
// checks; the operators a type names call their functions over stored
// forms; array columns are encoded element by element.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

// Statements too long for a line are split into adjacent literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)

const std::string kCtvFeatures = "custom_types";

void ctv_run_all(SqlEngine& e, const std::vector<std::string>& script) {
  const auto failed = first_error(e, script);
  ASSERT_FALSE(failed) << *failed;
}

// One query and the rows it must give (an "error ..." line for a failure;
// a leading "~" asks only that the error text contain the rest).
struct CtvQuery {
  std::string sql;
  std::vector<std::string> rows;
};

void ctv_expect(SqlEngine& e, const std::vector<CtvQuery>& queries) {
  for (const auto& q : queries) {
    const auto got = rows_of(e, q.sql);
    if (q.rows.size() == 1 && q.rows[0].starts_with("~")) {
      ASSERT_EQ(got.size(), 1u) << q.sql;
      EXPECT_NE(got[0].find(q.rows[0].substr(1)), std::string::npos) << q.sql << ": " << got[0];
      continue;
    }
    EXPECT_EQ(got, q.rows) << q.sql;
  }
}

// money keeps cents; scaled multiplies by its first type argument; cents
// is a domain over money, so its chain is [cents, money].
const std::vector<std::string> kCtvTypes = {
    "CREATE TYPE money BASE integer ENCODE value * 100 DECODE value / 100",
    "CREATE TYPE scaled(value integer, p integer, q integer) BASE integer ENCODE value * p "
    "DECODE value / p",
    "CREATE DOMAIN cents AS money CHECK (value < 1000)",
};

// The stock library refuses a STRICT table of an unknown type; with the
// declared types rewritten to INTEGER it reads the stored values.
std::string ctv_stock_stored(const std::string& path, const std::string& table,
                             const std::string& query) {
  stock_shell(path,
              "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = "
              "replace(replace(replace(replace(sql, 'scaled(5)', 'integer'), 'scaled (5)', "
              "'integer'), 'money', 'integer'), 'cents', 'integer') WHERE name = '" +
                  table + "'");
  return stock_shell(path, query);
}

TEST(CustomTypeValues, StrictColumnsStoreTheEncodedForm) {
  const std::string path = fresh_dir("ctv_stored") + "/t.db";
  {
    auto ours = make_our_engine(path, kCtvFeatures);
    ctv_run_all(*ours, kCtvTypes);
    ctv_run_all(*ours, {
                           "CREATE TABLE s(id INTEGER PRIMARY KEY, m money, d cents, k scaled(5)) "
                           "STRICT",
                           "CREATE TABLE loose(id INTEGER PRIMARY KEY, m money)",
                           "INSERT INTO s VALUES (1, 5, 9, 2), (2, NULL, NULL, NULL)",
                           "INSERT INTO loose VALUES (1, 7)",
                           "UPDATE s SET m = m + 1 WHERE id = 1",
                       });
    ctv_expect(*ours,
               {
                   {"SELECT m, d, k FROM s ORDER BY id", {"6 | 9 | 2", "NULL | NULL | NULL"}},
                   {"SELECT typeof(m) FROM s WHERE m = 6", {"'integer'"}},
                   {"SELECT m FROM loose", {"7"}},
               });
  }
  // The type argument 5 is p; a non-STRICT table stores values as given.
  EXPECT_EQ(ctv_stock_stored(path, "s", "SELECT m, d, k FROM s ORDER BY id"),
            "600,900,10\nNULL,NULL,NULL\n");
  EXPECT_EQ(stock_shell(path, "SELECT m FROM loose"), "7\n");
}

TEST(CustomTypeValues, WrittenRowsAreShownDecoded) {
  auto ours = make_our_engine(fresh_dir("ctv_dml") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours, kCtvTypes);
  ctv_run_all(*ours, {
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, m money UNIQUE) STRICT",
                         "INSERT INTO t VALUES (1, 5)",
                     });
  ctv_expect(*ours,
             {
                 {"INSERT INTO t VALUES (2, 8) RETURNING m, id", {"8 | 2"}},
                 // excluded and the stored row are read decoded: 5 + 5.
                 {"INSERT INTO t VALUES (3, 5) ON CONFLICT(m) DO UPDATE SET m = excluded.m + m "
                  "RETURNING id, m",
                  {"1 | 10"}},
                 {"UPDATE t SET m = 4 WHERE id = 2 RETURNING m", {"4"}},
                 {"DELETE FROM t WHERE id = 1 RETURNING m", {"10"}},
                 {"SELECT id, m FROM t", {"2 | 4"}},
             });
}

TEST(CustomTypeValues, ColumnAddedWithADefaultReadsTheDefault) {
  auto ours = make_our_engine(fresh_dir("ctv_default") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours, kCtvTypes);
  ctv_run_all(*ours, {
                         "CREATE TABLE w(x INTEGER) STRICT",
                         "INSERT INTO w VALUES (1)",
                         "ALTER TABLE w ADD COLUMN m money DEFAULT 7",
                         "INSERT INTO w(x) VALUES (2)",
                     });
  // The row stored before the column existed has no field for it.
  ctv_expect(*ours, {{"SELECT x, m FROM w ORDER BY x", {"1 | 7", "2 | 7"}}});
}

TEST(CustomTypeValues, CastToTypesAndDomains) {
  auto ours = make_our_engine(fresh_dir("ctv_cast") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours, kCtvTypes);
  ctv_run_all(*ours, {
                         "CREATE DOMAIN posint AS INTEGER NOT NULL CHECK (value > 0)",
                         "CREATE DOMAIN small AS posint CHECK (value < 10) CHECK (value <> 7)",
                         "CREATE DOMAIN named AS INTEGER CONSTRAINT even CHECK (value % 2 = 0)",
                     });
  ctv_expect(
      *ours,
      {
          {"SELECT CAST(3 AS money), CAST(2 AS scaled(4, 1))", {"300 | 8"}},
          // A constant operand is converted at every evaluation, not once.
          {"SELECT CAST(2 AS money) FROM (VALUES (1), (2))", {"200", "200"}},
          // Three user parameters, two arguments: the type name's affinity.
          {"SELECT CAST('12' AS scaled(4))", {"12"}},
          {"SELECT CAST(5 AS posint), CAST(4 AS small), CAST(NULL AS named)", {"5 | 4 | NULL"}},
          {"SELECT CAST(0 AS posint)",
           {"~value for domain posint violates check constraint \"posint_0\""}},
          {"SELECT CAST(NULL AS small)", {"~domain small does not allow null values"}},
          // The second unnamed CHECK of small is small_1.
          {"SELECT CAST(7 AS small)", {"~violates check constraint \"small_1\""}},
          {"SELECT CAST(12 AS small)", {"~violates check constraint \"small_0\""}},
          {"SELECT CAST(3 AS named)",
           {"~value for domain named violates check constraint \"even\""}},
          // The domain's chain is encoded first: 9 becomes 900, 10 becomes 1000.
          {"SELECT CAST(9 AS cents) / 100", {"9"}},
          {"SELECT CAST(10 AS cents)", {"~value for domain cents violates check constraint"}},
          {"SELECT CAST(5 AS cents) / 100", {"5"}},
      });
}

// A STRICT column declared with a domain answers to the NOT NULL and CHECK
// constraints of every domain of its chain on INSERT and UPDATE, also after
// the file is opened again (the types load after the tables).
TEST(CustomTypeValues, DomainConstraintsGuardWrites) {
  const std::string path = fresh_dir("ctv_domain_writes") + "/t.db";
  const std::vector<CtvQuery> checks = {
      {"INSERT INTO d(id, q) VALUES (10, 0)", {"~CHECK constraint failed: posint_0"}},
      {"INSERT INTO d(id, q) VALUES (10, NULL)", {"~NOT NULL constraint failed: d.q"}},
      // small is built on posint: both domains' checks and posint's NOT NULL.
      {"INSERT INTO d(id, q, s) VALUES (10, 1, 7)", {"~CHECK constraint failed: small_1"}},
      {"INSERT INTO d(id, q, s) VALUES (10, 1, 12)", {"~CHECK constraint failed: small_0"}},
      {"INSERT INTO d(id, q, s) VALUES (10, 1, -1)", {"~CHECK constraint failed: posint_0"}},
      {"INSERT INTO d(id, q, s) VALUES (10, 1, NULL)", {"~NOT NULL constraint failed: d.s"}},
      {"INSERT INTO d(id, q, s, e) VALUES (10, 1, 1, 3)", {"~CHECK constraint failed: even"}},
      {"UPDATE d SET q = -5 WHERE id = 1", {"~CHECK constraint failed: posint_0"}},
      {"UPDATE d SET s = 7", {"~CHECK constraint failed: small_1"}},
      // The check of cents sees the value written, not money's stored form.
      {"INSERT INTO d(id, q, s, c) VALUES (10, 1, 1, 1000)", {"~CHECK constraint failed: cents_0"}},
      {"UPDATE d SET q = q + 1 RETURNING q, c", {"3 | 11"}},
      {"SELECT id, q, s, e, c FROM d", {"1 | 3 | 4 | 2 | 11"}},
  };
  {
    auto ours = make_our_engine(path, kCtvFeatures);
    ctv_run_all(*ours, kCtvTypes);
    ctv_run_all(*ours, {
                           "CREATE DOMAIN posint AS INTEGER NOT NULL CHECK (value > 0)",
                           "CREATE DOMAIN small AS posint CHECK (value < 10) CHECK (value <> 7)",
                           "CREATE DOMAIN named AS INTEGER CONSTRAINT even CHECK (value % 2 = 0)",
                           "CREATE TABLE d(id INTEGER PRIMARY KEY, q posint, s small DEFAULT 4, "
                           "e named DEFAULT 2, c cents) STRICT",
                           "INSERT INTO d(id, q, c) VALUES (1, 2, 11)",
                       });
    ctv_expect(*ours, checks);
    // A column added later answers to its domain at once.
    ctv_run_all(*ours, {"ALTER TABLE d ADD COLUMN z posint DEFAULT 5"});
    ctv_expect(*ours, {{"UPDATE d SET z = 0", {"~CHECK constraint failed: posint_0"}},
                       {"SELECT z FROM d", {"5"}}});
  }
  auto reopened = make_our_engine(path, kCtvFeatures);
  ctv_expect(
      *reopened,
      {
          {"INSERT INTO d(id, q) VALUES (10, 0)", {"~CHECK constraint failed: posint_0"}},
          {"INSERT INTO d(id, q, s) VALUES (10, 1, 7)", {"~CHECK constraint failed: small_1"}},
          {"UPDATE d SET q = NULL", {"~NOT NULL constraint failed: d.q"}},
          {"SELECT id, q, s, e, c FROM d", {"1 | 3 | 4 | 2 | 11"}},
      });
}

TEST(CustomTypeValues, OperatorsATypeNames) {
  auto ours = make_our_engine(fresh_dir("ctv_ops") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours,
              {
                  "CREATE TYPE num(value any, precision integer, scale integer) BASE blob "
                  "ENCODE numeric_encode(value, precision, scale) DECODE numeric_decode(value) "
                  "OPERATOR '<' numeric_lt OPERATOR '=' numeric_eq OPERATOR '+' numeric_add",
                  "CREATE TYPE num2(value any, precision integer, scale integer) BASE blob "
                  "ENCODE numeric_encode(value, precision, scale) DECODE numeric_decode(value) "
                  "OPERATOR '<' numeric_lt",
                  // Its '+' is called over stored forms: the literal is encoded too.
                  "CREATE TYPE tally BASE integer ENCODE value * 100 DECODE value / 100 "
                  "OPERATOR '+' test_uint_add OPERATOR '='",
                  "CREATE TABLE n(id INTEGER PRIMARY KEY, x num(10,2), y num(10,2), z num2(10,2), "
                  "c tally) STRICT",
                  "INSERT INTO n VALUES (1, '1.50', '2.25', '9', 5), (2, '10.00', '3', '1', 7), "
                  "(3, NULL, '1', '2', NULL)",
              });
  ctv_expect(*ours,
             {
                 // Text '10.00' < '3.00' as text; numerically it is not.
                 {"SELECT id FROM n WHERE x < y ORDER BY id", {"1"}},
                 {"SELECT id FROM n WHERE x > y ORDER BY id", {"2"}},
                 {"SELECT id FROM n WHERE x >= y ORDER BY id", {"2"}},
                 {"SELECT id FROM n WHERE x <= y ORDER BY id", {"1"}},
                 {"SELECT id FROM n WHERE x != y ORDER BY id", {"1", "2"}},
                 {"SELECT id FROM n WHERE x = '10.0' ORDER BY id", {"2"}},
                 {"SELECT id, x + y FROM n ORDER BY id", {"1 | '3.75'", "2 | '13.00'", "3 | NULL"}},
                 // Different custom types compare with the built-in rules:
                 // the decoded texts '10.00' < '1.00' is false, '1.50' < '9.00' true.
                 {"SELECT id FROM n WHERE x < z ORDER BY id", {"1"}},
                 {"SELECT c + 1, c + '1', c = 5 FROM n WHERE id = 1", {"'600' | 6 | 1"}},
             });
}

TEST(CustomTypeValues, LookupsThroughAnIndexOnACustomColumn) {
  auto ours = make_our_engine(fresh_dir("ctv_index") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours,
              {
                  "CREATE TYPE num(value any, precision integer, scale integer) BASE blob "
                  "ENCODE numeric_encode(value, precision, scale) DECODE numeric_decode(value) "
                  "OPERATOR '<' numeric_lt OPERATOR '=' numeric_eq",
                  "CREATE TABLE n(id INTEGER PRIMARY KEY, x num(10,2)) STRICT",
                  "CREATE INDEX n_x ON n(x)",
                  "INSERT INTO n VALUES (1, '1.50'), (2, '10.00'), (3, '2')",
              });
  ctv_expect(*ours, {
                        {"SELECT id FROM n WHERE x = '10.00'", {"2"}},
                        {"SELECT id FROM n WHERE x > '1.75' ORDER BY id", {"2", "3"}},
                        {"PRAGMA integrity_check", {"'ok'"}},
                    });
}

TEST(CustomTypeValues, ArrayColumnsAreEncodedElementByElement) {
  auto ours = make_our_engine(fresh_dir("ctv_array") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours, kCtvTypes);
  ctv_run_all(*ours, {
                         "CREATE TABLE a(id INTEGER PRIMARY KEY, i INTEGER[], m money[], "
                         "g ANY[], d INTEGER[][]) STRICT",
                         "INSERT INTO a VALUES (1, '{1,2}', '{1,2,3}', '{x,1}', NULL)",
                         "INSERT INTO a VALUES (2, '{}', '{}', NULL, NULL)",
                     });
  std::string big = "'{";
  for (int k = 1; k <= 1025; ++k) big += (k > 1 ? "," : "") + std::to_string(k);
  big += "}'";
  std::string fits = big.substr(0, big.rfind(',')) + "}'";
  ctv_expect(
      *ours,
      {
          // The elements of money[] keep their stored form: cents.
          {"SELECT array_to_string(i, ','), array_to_string(m, ','), array_length(g), "
           "typeof(i), d FROM a WHERE id = 1",
           {"'1,2' | '100,200,300' | 2 | 'blob' | NULL"}},
          {"SELECT array_length(i), array_length(m) FROM a WHERE id = 2", {"0 | 0"}},
          {"INSERT INTO a(id, i) VALUES (3, 'nope')",
           {"error cannot store non-array value in INTEGER column a.i (19)"}},
          {"INSERT INTO a(id, i) VALUES (3, '{1,x}')", {"~cannot store TEXT value in INTEGER"}},
          {"INSERT INTO a(id, m) VALUES (4, " + fits + ") RETURNING array_length(m)", {"1024"}},
          {"INSERT INTO a(id, m) VALUES (5, " + big + ")",
           {"~array exceeds maximum element count for custom type transform (1024)"}},
          {"SELECT count(*) FROM a", {"3"}},
      });
}

// Array values leave a query in their text form, element types decoded;
// inside expressions they stay arrays. A row copied through INSERT ... SELECT
// is stored once encoded, not twice.
TEST(CustomTypeValues, ArrayResultsShowTheTextForm) {
  auto ours = make_our_engine(fresh_dir("ctv_array_out") + "/t.db", kCtvFeatures);
  ctv_run_all(*ours, kCtvTypes);
  ctv_run_all(*ours, {
                         "CREATE TABLE a(id INTEGER PRIMARY KEY, i INTEGER[], m money[]) STRICT",
                         "INSERT INTO a VALUES (1, '{1,2}', '{1,2,3}'), (2, NULL, '{}')",
                         "INSERT INTO a(id, i, m) SELECT 3, i, m FROM a WHERE id = 1",
                     });
  ctv_expect(
      *ours,
      {
          {"SELECT i, m FROM a WHERE id < 3", {"'{1,2}' | '{1,2,3}'", "NULL | '{}'"}},
          {"SELECT id, m FROM a ORDER BY id DESC", {"3 | '{1,2,3}'", "2 | '{}'", "1 | '{1,2,3}'"}},
          {"SELECT array_append(i, 3), typeof(i), array_length(m) FROM a WHERE id = 1",
           {"'{1,2,3}' | 'blob' | 3"}},
          {"SELECT x FROM (SELECT m AS x FROM a WHERE id = 1)", {"'{1,2,3}'"}},
          {"SELECT array_to_string(m, ',') FROM a WHERE id = 3", {"'100,200,300'"}},
          {"SELECT count(*), i FROM a WHERE id = 1 GROUP BY i", {"1 | '{1,2}'"}},
          {"SELECT coalesce(i, m) FROM a WHERE id = 2", {"'{}'"}},
          {"UPDATE a SET i = array_append(i, 9) WHERE id = 1 RETURNING id", {"1"}},
          {"SELECT i FROM a WHERE id = 1", {"'{1,2,9}'"}},
      });
}

// A STRICT row is checked twice around ENCODE: the value written against
// the type's input type (its `value` parameter's type, else its base), and
// what ENCODE made against the primitive the type stores. An UPDATE checks
// the input of the columns it sets only.
TEST(CustomTypeValues, WritesAreCheckedBeforeAndAfterEncode) {
  const std::string path = fresh_dir("ctv_input_checks") + "/t.db";
  auto ours = make_our_engine(path, kCtvFeatures);
  ctv_run_all(*ours, {
                         "CREATE TYPE tagged(value text) BASE integer ENCODE length(value) "
                         "DECODE value",
                         "CREATE TYPE wrongly BASE integer ENCODE 'x' || value DECODE value",
                         "CREATE DOMAIN posint AS INTEGER CHECK (value > 0)",
                         "CREATE TABLE t(id INTEGER PRIMARY KEY, v tagged, w wrongly, q posint, "
                         "n INTEGER) STRICT",
                         "INSERT INTO t(id, v, q, n) VALUES (1, 'abc', 4, 1)",
                     });
  ctv_expect(*ours, {
                        {"INSERT INTO t(id, v) VALUES (2, x'01')",
                         {"~cannot store BLOB value in TEXT column t.v"}},
                        // TEXT affinity turns the number into text first.
                        {"INSERT INTO t(id, v) VALUES (3, 12345)", {}},
                        {"INSERT INTO t(id, q) VALUES (4, 'many')",
                         {"~cannot store TEXT value in INTEGER column t.q"}},
                        {"INSERT INTO t(id, w) VALUES (5, 1)",
                         {"~cannot store TEXT value in INTEGER column t.w"}},
                        {"UPDATE t SET n = n + 1 WHERE id = 1", {}},
                        {"UPDATE t SET v = x'02' WHERE id = 1",
                         {"~cannot store BLOB value in TEXT column t.v"}},
                        {"SELECT id, v, n FROM t ORDER BY id", {"1 | 3 | 2", "3 | 5 | NULL"}},
                    });
}

// NOLINTEND(bugprone-suspicious-missing-comma)

}  // namespace
}  // namespace qorda_sdk::testing
