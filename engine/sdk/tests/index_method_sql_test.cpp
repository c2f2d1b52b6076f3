// Indexes served by an index method, end to end through SQL: the
// sparse-vector method's storage, its upkeep by row writes, the queries its
// patterns answer, and the statements that create, drop and optimise such
// an index. Expected distances are weighted Jaccard distances worked out by
// hand: 1 - (sum of per-component minima) / (sum of per-component maxima),
// a component missing from one side counting as 0.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using Rows = std::vector<std::string>;

void idxmeth_ok(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run(sql, {});
  ASSERT_FALSE(o.error) << sql << ": " << *o.error;
}

std::unique_ptr<SqlEngine> idxmeth_engine(const std::string& name) {
  return make_our_engine(fresh_dir(name) + "/t.db", std::string("index_method"));
}

// Four rows over four components; row 3 shares no component with [1,0,0,0].
void idxmeth_fill(SqlEngine& e) {
  idxmeth_ok(e, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  idxmeth_ok(e,
             "INSERT INTO t VALUES (1, vector32_sparse('[1,0,0,0]')), "
             "(2, vector32_sparse('[1,1,0,0]')), (3, vector32_sparse('[0,0,1,1]')), "
             "(4, vector32_sparse('[1,0,1,0]'))");
}

const char* const kIdxmethNearest =
    "SELECT id, vector_distance_jaccard(v, vector32_sparse('[1,0,0,0]')) AS distance FROM t "
    "ORDER BY distance LIMIT ";

TEST(IndexMethodSql, SparseIndexAnswersNearestRowsAfterCreationAndWrites) {
  auto e = idxmeth_engine("idxmeth_nearest");
  idxmeth_fill(*e);
  // Created over existing rows: the refill indexes all four.
  idxmeth_ok(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)");
  struct Case {
    std::string limit;
    Rows want;
  };
  const std::vector<Case> cases = {
      // Ties at 0.5 come out in rowid order; row 3 shares no component.
      {"10", {"1 | 0.0", "2 | 0.5", "4 | 0.5"}},
      {"2", {"1 | 0.0", "2 | 0.5"}},
      {"0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(*e, kIdxmethNearest + c.limit), c.want) << c.limit;
  // The query vector as the first argument is the second pattern.
  EXPECT_EQ(
      rows_of(*e,
              "SELECT id FROM t ORDER BY vector_distance_jaccard(vector32_sparse('[0,0,1,1]'), "
              "v) LIMIT 5"),
      (Rows{"3", "4"}));
  // Writes after creation reach the index: a new row, a deleted one.
  idxmeth_ok(*e, "INSERT INTO t VALUES (5, vector32_sparse('[2,0,0,0]'))");
  idxmeth_ok(*e, "DELETE FROM t WHERE id = 1");
  EXPECT_EQ(rows_of(*e, std::string(kIdxmethNearest) + "10"),
            (Rows{"2 | 0.5", "4 | 0.5", "5 | 0.5"}));
}

TEST(IndexMethodSql, ParametersQueriesOutsideThePatternsAndTransactions) {
  auto e = idxmeth_engine("idxmeth_params");
  idxmeth_fill(*e);
  struct Case {
    const char* with;
    Rows want;  // the nearest rows to [1,0,0,0], LIMIT 10
  };
  // A portion of 0 scans no component; an integer where a float is
  // expected is ignored and the default (everything) applies.
  const std::vector<Case> cases = {
      {"", {"1 | 0.0", "2 | 0.5", "4 | 0.5"}},
      {" WITH (scan_portion = 0.0)", {}},
      {" WITH (scan_portion = 1)", {"1 | 0.0", "2 | 0.5", "4 | 0.5"}},
      {" WITH (scan_order = 'dataset_frequency_asc', delta = 0.5)",
       {"1 | 0.0", "2 | 0.5", "4 | 0.5"}},
  };
  for (const auto& c : cases) {
    idxmeth_ok(*e, std::string("CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)") + c.with);
    EXPECT_EQ(rows_of(*e, std::string(kIdxmethNearest) + "10"), c.want) << c.with;
    idxmeth_ok(*e, "DROP INDEX tv");
  }
  idxmeth_ok(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)");
  // A query vector without stored components finds nothing through the
  // index; a WHERE term besides the pattern's shape makes the query an
  // ordinary scan, which also sees row 3.
  EXPECT_EQ(rows_of(*e,
                    "SELECT id FROM t ORDER BY vector_distance_jaccard(v, "
                    "vector32_sparse('[0,0,0,0]')) LIMIT 5"),
            Rows{});
  EXPECT_EQ(rows_of(*e,
                    "SELECT id, vector_distance_jaccard(v, vector32_sparse('[1,0,0,0]')) AS "
                    "distance FROM t WHERE id > 1 ORDER BY distance LIMIT 10"),
            (Rows{"2 | 0.5", "4 | 0.5", "3 | 1.0"}));
  // An UPDATE moves the row's postings; a rolled-back insert leaves none.
  idxmeth_ok(*e, "UPDATE t SET v = vector32_sparse('[0,0,1,1]') WHERE id = 2");
  idxmeth_ok(*e, "BEGIN");
  idxmeth_ok(*e, "INSERT INTO t VALUES (6, vector32_sparse('[1,0,0,0]'))");
  idxmeth_ok(*e, "ROLLBACK");
  EXPECT_EQ(rows_of(*e, std::string(kIdxmethNearest) + "10"), (Rows{"1 | 0.0", "4 | 0.5"}));
}

TEST(IndexMethodSql, SparseIndexStorageAndStatistics) {
  auto e = idxmeth_engine("idxmeth_storage");
  idxmeth_ok(*e, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  idxmeth_ok(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)");
  // The index keeps no B-tree of its own; its two storage indexes are
  // ordinary B-trees made through the backing method.
  EXPECT_EQ(
      rows_of(*e,
              "SELECT name, rootpage = 0, sql LIKE '%USING backing_btree%' FROM sqlite_schema "
              "WHERE type = 'index' ORDER BY name"),
      (Rows{"'tv' | 1 | 0", "'tv_inverted_index' | 0 | 1", "'tv_stats' | 0 | 1"}));
  // Two rows storing 0.5 and 2.0 at component 3; then one of them goes.
  idxmeth_ok(*e, "INSERT INTO t VALUES (1, vector32_sparse('[0,0,0,0.5]'))");
  idxmeth_ok(*e, "INSERT INTO t VALUES (2, vector32_sparse('[0,0,0,2]'))");
  // A row whose vector shares component 3 ranks both.
  EXPECT_EQ(rows_of(*e,
                    "SELECT id, vector_distance_jaccard(v, vector32_sparse('[0,0,0,1]')) AS d "
                    "FROM t ORDER BY d LIMIT 5"),
            (Rows{"1 | 0.5", "2 | 0.5"}));
  idxmeth_ok(*e, "DELETE FROM t WHERE id = 2");
  EXPECT_EQ(rows_of(*e,
                    "SELECT id FROM t ORDER BY vector_distance_jaccard(v, "
                    "vector32_sparse('[0,0,0,1]')) LIMIT 5"),
            (Rows{"1"}));
  // Dropping the index drops its storage with it.
  idxmeth_ok(*e, "DROP INDEX tv");
  EXPECT_EQ(rows_of(*e, "SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), (Rows{"0"}));
  EXPECT_EQ(rows_of(*e, "SELECT id FROM t"), (Rows{"1"}));
  EXPECT_EQ(rows_of(*e, "PRAGMA integrity_check"), (Rows{"'ok'"}));
}

TEST(IndexMethodSql, DropTableTakesTheMethodStorage) {
  auto e = idxmeth_engine("idxmeth_drop_table");
  idxmeth_fill(*e);
  idxmeth_ok(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)");
  idxmeth_ok(*e, "DROP TABLE t");
  EXPECT_EQ(rows_of(*e, "SELECT count(*) FROM sqlite_schema"), (Rows{"0"}));
  EXPECT_EQ(rows_of(*e, "PRAGMA integrity_check"), (Rows{"'ok'"}));
}

TEST(IndexMethodSql, RefusalsLeaveTheTableAsItWas) {
  auto e = idxmeth_engine("idxmeth_refusals");
  idxmeth_fill(*e);
  idxmeth_ok(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO t VALUES (9, NULL)", "error Internal error: first value must be sparse vector"},
      {"INSERT INTO t VALUES (9, 'text')",
       "error Internal error: first value must be sparse vector"},
      {"INSERT INTO t VALUES (9, vector32('[1,2]'))",
       "error Internal error: first value must be sparse vector"},
      {"REINDEX tv",
       "error Parse error: REINDEX is not supported for custom index methods without a backing "
       "btree"},
      {"SELECT id FROM t WHERE v MATCH 'x'",
       "error Parse error: unable to use function MATCH in the requested context"},
      {"CREATE INDEX bad ON t USING no_such_method (v)",
       "error Parse error: Error: unknown module name 'no_such_method'"},
      // A method answers for its key alone: no row filter, no uniqueness.
      {"CREATE INDEX bad ON t USING toy_vector_sparse_ivf (v) WHERE id > 1",
       "error Parse error: custom index module do not support partial indices"},
      {"CREATE UNIQUE INDEX bad ON t USING toy_vector_sparse_ivf (v)",
       "error Parse error: custom index module do not support UNIQUE indices"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows_of(*e, sql), Rows{want}) << sql;
  EXPECT_EQ(rows_of(*e, "SELECT count(*) FROM t"), (Rows{"4"}));
  // OPTIMIZE INDEX has nothing to do for this method and succeeds.
  EXPECT_EQ(rows_of(*e, "OPTIMIZE INDEX tv"), Rows{});
  EXPECT_EQ(rows_of(*e, std::string(kIdxmethNearest) + "1"), (Rows{"1 | 0.0"}));
}

TEST(IndexMethodSql, WithoutTheFeatureIndexMethodsAreRefused) {
  auto e = make_our_engine(fresh_dir("idxmeth_off") + "/t.db");
  idxmeth_ok(*e, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  EXPECT_EQ(rows_of(*e, "CREATE INDEX tv ON t USING toy_vector_sparse_ivf (v)"),
            (Rows{"error Parse error: index method is an experimental feature. Enable with "
                  "--experimental-index-method flag"}));
}

}  // namespace
}  // namespace qorda_sdk::testing

namespace qorda_sdk::testing {
namespace {

// A full-text index answers MATCH through SQL: over rows present at
// creation, rows written afterwards, and deleted rows left out.
TEST(IndexMethodSql, FullTextIndexAnswersMatchAfterCreationAndWrites) {
  const std::string path = fresh_dir("idxmeth_fts") + "/t.db";
  auto e = make_our_engine(path, std::string("index_method"));
  idxmeth_ok(*e, "CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)");
  idxmeth_ok(*e,
             "INSERT INTO docs VALUES (1, 'apple pie', 'sweet'), (2, 'pear tart', 'apple "
             "inside'), (3, 'plum jam', 'sour')");
  idxmeth_ok(*e, "CREATE INDEX fx ON docs USING fts (title, body)");
  EXPECT_EQ(rows_of(*e, "SELECT id FROM docs WHERE (title, body) MATCH 'apple' ORDER BY id"),
            (Rows{"1", "2"}));
  idxmeth_ok(*e, "INSERT INTO docs VALUES (4, 'apple cider', 'cold')");
  idxmeth_ok(*e, "DELETE FROM docs WHERE id = 1");
  EXPECT_EQ(rows_of(*e, "SELECT id FROM docs WHERE (title, body) MATCH 'apple' ORDER BY id"),
            (Rows{"2", "4"}));
  EXPECT_EQ(rows_of(*e, "SELECT id FROM docs WHERE (title, body) MATCH 'plum' ORDER BY id"),
            (Rows{"3"}));
  // The index's files live in the database: a reopened file answers alike.
  e.reset();
  auto again = make_our_engine(path, std::string("index_method"));
  EXPECT_EQ(rows_of(*again, "SELECT id FROM docs WHERE (title, body) MATCH 'apple' ORDER BY id"),
            (Rows{"2", "4"}));
}

}  // namespace
}  // namespace qorda_sdk::testing

namespace qorda_sdk::testing {
namespace {

using qorda_sdk::rsapi::QordaError;

// The error a statement ends with on a fresh connection to `path`, through
// the native handles, so the C status is seen as a caller sees it.
std::optional<QordaError> fts_statement_error(const std::string& path, const std::string& sql) {
  rsapi::QordaDatabaseConfig c;
  c.path = path;
  c.experimental_features = "index_method";
  auto db = rsapi::QordaDatabase::create(std::move(c));
  if (auto o = db->open(); !o.ok()) return o.error();
  auto conn = db->connect();
  if (!conn.ok()) return conn.error();
  std::optional<QordaError> err;
  {
    auto p = conn.value()->prepare_single(sql);
    if (!p.ok()) err = p.error();
    while (!err && p.ok()) {
      auto s = p.value()->step();
      if (!s.ok()) err = s.error();
      if (!s.ok() || s.value() == rsapi::StepStatus::Done) break;
    }
  }
  (void)conn.value()->close();
  return err;
}

// A MATCH query the full-text grammar refuses is the caller's parse error,
// with the byte offset where the query stops making sense; it never reads
// as an internal one, and the table answers as before.
TEST(IndexMethodSql, MalformedFullTextQueryIsAParseErrorWithItsOffset) {
  const std::string path = fresh_dir("idxmeth_fts_query") + "/t.db";
  {
    auto e = make_our_engine(path, std::string("index_method"));
    idxmeth_ok(*e, "CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, body TEXT)");
    idxmeth_ok(*e, "INSERT INTO docs VALUES (1, 'apple pie', 'sweet'), (2, 'plum jam', 'sour')");
    idxmeth_ok(*e, "CREATE INDEX fx ON docs USING fts (title, body)");
  }
  struct Case {
    const char* query;
    std::size_t offset;  // byte offset of the character that cannot be read
  };
  const Case cases[] = {
      {"apple)", 5}, {"title:(", 6}, {"caf\xc3\xa9 )", 6},  // the accented letter is two bytes
  };
  for (const Case& c : cases) {
    const std::string sql =
        std::string("SELECT id FROM docs WHERE (title, body) MATCH '") + c.query + "'";
    auto err = fts_statement_error(path, sql);
    ASSERT_TRUE(err.has_value()) << c.query;
    EXPECT_EQ(err->code(), rsapi::QORDA_ERROR) << c.query;
    EXPECT_EQ(err->capi_message().rfind("Parse error: full-text query does not parse at offset " +
                                            std::to_string(c.offset) + ":",
                                        0),
              0u)
        << err->capi_message();
  }
  auto e = make_our_engine(path, std::string("index_method"));
  EXPECT_EQ(rows_of(*e, "SELECT id FROM docs WHERE (title, body) MATCH 'plum'"), (Rows{"2"}));
}

// Damaged metadata of a full-text index, as a foreign writer or a bad disk
// might leave it: the stored index description no longer names its
// segments. A query through the index fails as a corrupt database (the C
// status a caller tests for), not as an internal error; the table's own
// rows stay readable.
TEST(IndexMethodSql, DamagedFullTextMetadataIsACorruptDatabase) {
  const std::string path = fresh_dir("idxmeth_fts_damaged") + "/t.db";
  {
    auto e = make_our_engine(path, std::string("index_method"));
    idxmeth_ok(*e, "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT)");
    idxmeth_ok(*e, "INSERT INTO docs VALUES (1, 'apple pie'), (2, 'plum jam')");
    idxmeth_ok(*e, "CREATE INDEX fx ON docs USING fts (body)");
    ASSERT_EQ(rows_of(*e, "SELECT id FROM docs WHERE body MATCH 'apple'"), (Rows{"1"}));
    // Everything into the main file, so the damage below is what a read sees.
    rows_of(*e, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string key = "\"segments\":";
  std::size_t renamed = 0;
  for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
    bytes[at + 8] = 'x';  // "segmentx"
    ++renamed;
  }
  ASSERT_GE(renamed, 1u);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto err = fts_statement_error(path, "SELECT id FROM docs WHERE body MATCH 'apple'");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), rsapi::QORDA_CORRUPT) << err->capi_message();
  EXPECT_NE(err->capi_message().find("meta.json"), std::string::npos) << err->capi_message();
  auto e = make_our_engine(path, std::string("index_method"));
  EXPECT_EQ(rows_of(*e, "SELECT id, body FROM docs ORDER BY id"),
            (Rows{"1 | 'apple pie'", "2 | 'plum jam'"}));
}

}  // namespace
}  // namespace qorda_sdk::testing
