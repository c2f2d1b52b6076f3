// Method indexes inside joins: a full-text index answers its table's MATCH
// whether the table is read first or once per row of the tables before it,
// the plan says which, the pattern's score reaches ORDER BY across the
// join, and an ordinary B-tree access still wins where it is cheaper.
// Expected rows follow from the data: 'apple' is in documents 1, 2 and 4,
// 'plum' in 3. Scores are BM25 over four short documents: document 2
// (apple twice in three words) ranks above 1 (once in two) above 4 (once
// in three).
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using Rows = std::vector<std::string>;

// The detail column of each EXPLAIN QUERY PLAN row.
Rows imjoin_plan(SqlEngine& e, const std::string& sql) {
  Outcome o = e.run("EXPLAIN QUERY PLAN " + sql, {});
  if (o.error) return {"error " + *o.error};
  Rows out;
  for (const auto& r : o.rows) out.push_back(r.back());
  return out;
}

std::unique_ptr<SqlEngine> imjoin_engine(const std::string& name, bool with_index) {
  auto e = make_our_engine(fresh_dir(name) + "/t.db", std::string("index_method"));
  // Long statements are split into adjacent literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const std::vector<std::string> script = {
      "CREATE TABLE authors(id INTEGER PRIMARY KEY, name TEXT)",
      "CREATE TABLE docs(id INTEGER PRIMARY KEY, aid INT, body TEXT)",
      "CREATE TABLE words(w TEXT)",
      "INSERT INTO authors VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')",
      "INSERT INTO docs VALUES (1, 1, 'apple pie'), (2, 2, 'apple apple tart'), "
      "(3, 1, 'plum jam'), (4, 3, 'pear and apple')",
      "INSERT INTO words VALUES ('apple'), ('plum'), ('kiwi')",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const auto& s : script) {
    Outcome o = e->run(s, {});
    EXPECT_FALSE(o.error) << s << ": " << *o.error;
  }
  if (with_index) {
    Outcome o = e->run("CREATE INDEX dx ON docs USING fts (body)", {});
    EXPECT_FALSE(o.error) << *o.error;
  }
  return e;
}

struct ImjoinCase {
  const char* what;
  std::string sql;    // with MATCH, answered through the index
  std::string plain;  // the same with fts_match, which a table without one answers by scanning
  Rows plan;          // EXPLAIN QUERY PLAN details with the index
  Rows rows;
};

TEST(IndexMethodJoin, MatchOnTheOuterOrTheInnerTable) {
  auto with = imjoin_engine("imjoin_with", true);
  auto without = imjoin_engine("imjoin_without", false);
  const std::vector<ImjoinCase> cases = {
      {"the method reads docs first; each hit finds its author by rowid",
       "SELECT d.id, a.name FROM docs d JOIN authors a ON a.id = d.aid "
       "WHERE d.body MATCH 'apple' ORDER BY d.id",
       "SELECT d.id, a.name FROM docs d JOIN authors a ON a.id = d.aid "
       "WHERE fts_match(d.body, 'apple') ORDER BY d.id",
       {"'QUERY INDEX METHOD fts'", "'SEARCH a USING INTEGER PRIMARY KEY (rowid=?)'",
        "'USE SORTER FOR ORDER BY'"},
       {"1 | 'ann'", "2 | 'bob'", "4 | 'cy'"}},
      {"the query text comes from the outer row: the method runs once per word, "
       "'kiwi' finding nothing",
       "SELECT w.w, d.id FROM words w JOIN docs d WHERE d.body MATCH w.w ORDER BY w.w, d.id",
       "SELECT w.w, d.id FROM words w JOIN docs d WHERE fts_match(d.body, w.w) "
       "ORDER BY w.w, d.id",
       {"'SCAN words AS w'", "'QUERY INDEX METHOD fts'", "'USE SORTER FOR ORDER BY'"},
       {"'apple' | 1", "'apple' | 2", "'apple' | 4", "'plum' | 3"}},
      {"CROSS JOIN keeps docs inner: the same query for every author",
       "SELECT a.name, d.id FROM authors a CROSS JOIN docs d WHERE d.body MATCH 'plum' "
       "ORDER BY a.name",
       "SELECT a.name, d.id FROM authors a CROSS JOIN docs d WHERE fts_match(d.body, 'plum') "
       "ORDER BY a.name",
       {"'SCAN authors AS a'", "'QUERY INDEX METHOD fts'", "'USE SORTER FOR ORDER BY'"},
       {"'ann' | 3", "'bob' | 3", "'cy' | 3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imjoin_plan(*with, c.sql), c.plan) << c.what;
    EXPECT_EQ(rows_of(*with, c.sql), c.rows) << c.what;
    EXPECT_EQ(rows_of(*with, c.plain), c.rows) << c.what << " (fts_match)";
    EXPECT_EQ(rows_of(*without, c.plain), c.rows) << c.what << " (no index)";
  }
}

// ORDER BY the pattern's score with LIMIT over a cross join: the method
// keeps the best documents and the score it computed orders the join.
TEST(IndexMethodJoin, OrderByScoreWithLimitAcrossAJoin) {
  auto e = imjoin_engine("imjoin_score", true);
  const std::string sql =
      "SELECT d.id, a.name FROM docs d, authors a WHERE d.body MATCH 'apple' "
      "ORDER BY fts_score(d.body, 'apple') DESC LIMIT 4";
  EXPECT_EQ(imjoin_plan(*e, sql)[0], "'QUERY INDEX METHOD fts'");
  const Rows got = rows_of(*e, sql);
  ASSERT_EQ(got.size(), 4u);
  // Three rows of document 2 (one per author), then document 1.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].substr(0, 4), "2 | ") << got[i];
  EXPECT_EQ(got[3].substr(0, 4), "1 | ") << got[3];
  // The score itself as a result column, named as written: read from the
  // method, so never the 0.0 the plain function gives outside an index.
  const std::string scored =
      "SELECT d.id, fts_score(d.body, 'apple') FROM docs d, authors a "
      "WHERE d.body MATCH 'apple' AND a.id = 1 ORDER BY d.id";
  Outcome o = e->run(scored, {});
  ASSERT_FALSE(o.error) << *o.error;
  ASSERT_EQ(o.cols.size(), 2u);
  EXPECT_EQ(o.cols[1], "fts_score(d.body, 'apple')");
  ASSERT_EQ(o.rows.size(), 3u);
  for (const auto& r : o.rows) EXPECT_NE(r[1], "0.0") << r[0];
}

// Where a B-tree access is cheaper the join keeps it: the author's rowid
// equality makes docs the inner table of a seek on its own id, and the
// MATCH is then only tested on the one row found.
TEST(IndexMethodJoin, TheBtreePlanWinsWhereItIsCheaper) {
  auto e = imjoin_engine("imjoin_btree", true);
  struct Case {
    std::string sql;
    Rows plan;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.name, d.id FROM authors a JOIN docs d ON d.id = a.id WHERE d.body MATCH 'apple' "
       "AND a.id = 2",
       {"'SEARCH a USING INTEGER PRIMARY KEY (rowid=?)'",
        "'SEARCH d USING INTEGER PRIMARY KEY (rowid=?)'"},
       {"'bob' | 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imjoin_plan(*e, c.sql), c.plan) << c.sql;
    EXPECT_EQ(rows_of(*e, c.sql), c.rows) << c.sql;
  }
  // The sparse-vector method gives no cost estimate, so its index is never
  // a join candidate even where its pattern matches.
  // A statement split into adjacent literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  for (const char* s : {"CREATE TABLE vec(id INTEGER PRIMARY KEY, v BLOB)",
                        "INSERT INTO vec VALUES (1, vector32_sparse('[1,0,0,0]')), "
                        "(2, vector32_sparse('[0,1,0,0]'))",
                        "CREATE INDEX vx ON vec USING toy_vector_sparse_ivf (v)"}) {
    Outcome o = e->run(s, {});
    ASSERT_FALSE(o.error) << s << ": " << *o.error;
  }
  // NOLINTEND(bugprone-suspicious-missing-comma)
  const std::string nearest =
      "SELECT vec.id FROM authors a, vec "
      "ORDER BY vector_distance_jaccard(vec.v, vector32_sparse('[1,0,0,0]')) LIMIT 1";
  const Rows plan = imjoin_plan(*e, nearest);
  EXPECT_EQ(std::count(plan.begin(), plan.end(), "'QUERY INDEX METHOD toy_vector_sparse_ivf'"), 0);
  EXPECT_EQ(rows_of(*e, nearest), (Rows{"1"}));
}

// A LIMIT stands for the rows the method gives only when it counts joined
// rows; under an aggregate or an ORDER BY the pattern does not order by,
// every match must be read.
TEST(IndexMethodJoin, LimitPatternsOnlyWhereTheLimitCountsTheirRows) {
  auto e = imjoin_engine("imjoin_limit", true);
  struct Case {
    std::string sql;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"SELECT count(*) FROM docs WHERE body MATCH 'apple' LIMIT 1", {"3"}},
      {"SELECT count(*) FROM docs d, authors a WHERE d.body MATCH 'apple' LIMIT 1", {"9"}},
      {"SELECT id FROM docs WHERE body MATCH 'apple' ORDER BY id DESC LIMIT 2", {"4", "2"}},
      {"SELECT d.id FROM docs d, authors a WHERE d.body MATCH 'apple' AND a.id = 3 "
       "ORDER BY d.id DESC LIMIT 2",
       {"4", "2"}},
      {"SELECT DISTINCT d.aid FROM docs d WHERE d.body MATCH 'apple' ORDER BY 1 LIMIT 3",
       {"1", "2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(*e, c.sql), c.rows) << c.sql;
}

}  // namespace
}  // namespace qorda_sdk::testing
