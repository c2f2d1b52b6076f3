// The asynchronous client: feature strings, the error table, and whole runs
// over a simulated disk whose I/O finishes only when the back-end is
// stepped, so every future has to answer pending and be driven on.
#include <cmath>

#include <gtest/gtest.h>

#include "engine/core/io/sim.h"
#include "engine/sdk/client/connection.h"

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::client;

TEST(AsyncClientBuilder, FeatureStringFollowsFlagOrder) {
  EXPECT_EQ(Builder::new_local("x.db").build_features_string(), std::nullopt);
  Builder b = Builder::new_local("x.db");
  b.experimental_without_rowid(true).experimental_views(true).experimental_encryption(true);
  EXPECT_EQ(b.build_features_string(), "encryption,views,without_rowid");
  b.experimental_views(false).experimental_mvcc_passive_checkpoint(true).experimental_attach(true);
  EXPECT_EQ(b.build_features_string(), "encryption,attach,without_rowid,mvcc_passive_checkpoint");
}

TEST(AsyncClientError, NativeKindsMoveUpByThreeAndDisplay) {
  using NK = rsapi::QordaError::Kind;
  struct Case {
    rsapi::QordaError native;
    Error::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {rsapi::QordaError::make(NK::Busy, "database is locked"), Error::Kind::Busy,
       "database is locked"},
      {rsapi::QordaError::make(NK::BusySnapshot, "stale"), Error::Kind::BusySnapshot, "stale"},
      {rsapi::QordaError::make(NK::Interrupt, "interrupted"), Error::Kind::Interrupt,
       "interrupted"},
      {rsapi::QordaError::misuse("got null pointer"), Error::Kind::Misuse, "got null pointer"},
      {rsapi::QordaError::make(NK::Constraint, "c"), Error::Kind::Constraint, "c"},
      {rsapi::QordaError::make(NK::Corrupt, "bad"), Error::Kind::Corrupt, "bad"},
      {rsapi::QordaError::io_error(qorda_core::IoErrorKind::NotFound, "open"), Error::Kind::IoError,
       "I/O error (open): " +
           std::string(qorda_core::io_error_kind_description(qorda_core::IoErrorKind::NotFound))},
  };
  for (const Case& c : cases) {
    const Error e = Error::from_native(c.native);
    EXPECT_EQ(e.kind(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
  }
  EXPECT_EQ(Error::query_returned_no_rows().display(), "Query returned no rows");
  EXPECT_EQ(Error::make(Error::Kind::ConversionFailure, "x").display(), "Conversion failure: x");
  EXPECT_EQ(Error::sql_conversion_failure("y").display(), "SQL conversion failure: y");
}

struct AsyncClientDb {
  std::shared_ptr<qorda_core::io::SimIO> sim =
      std::make_shared<qorda_core::io::SimIO>(qorda_core::io::SimOptions{.seed = 3, .defer = true});
  Connection conn;

  AsyncClientDb() {
    auto db = block_on(Builder::new_local("client.db").with_io(sim).build());
    EXPECT_TRUE(db.ok()) << db.error().display();
    if (!db.ok()) return;
    auto c = db.value().connect();
    EXPECT_TRUE(c.ok());
    if (c.ok()) conn = c.value();
  }

  std::uint64_t exec(const std::string& sql, Params params = {}, PollCounts* counts = nullptr) {
    auto r = block_on(conn.execute(sql, std::move(params)), counts);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().display();
    return r.ok() ? r.value() : 0;
  }

  // Every row of a query as client values.
  std::vector<std::vector<Value>> rows(const std::string& sql, Params params = {}) {
    std::vector<std::vector<Value>> out;
    auto q = block_on(conn.query(sql, std::move(params)));
    EXPECT_TRUE(q.ok()) << sql << ": " << q.error().display();
    if (!q.ok()) return out;
    for (;;) {
      auto next = block_on(q.value().next());
      EXPECT_TRUE(next.ok()) << next.error().display();
      if (!next.ok() || !next.value()) return out;
      std::vector<Value> row;
      for (std::size_t i = 0; i < next.value()->column_count(); ++i)
        row.push_back(next.value()->get_value(i).value());
      out.push_back(std::move(row));
    }
  }
};

TEST(AsyncClientRun, PendingFuturesAreDrivenToTheirAnswers) {
  AsyncClientDb db;
  PollCounts counts;
  EXPECT_EQ(db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)", {}, &counts), 0U);
  EXPECT_GT(counts.pending, 0U);  // the writes waited on the deferred disk
  EXPECT_GT(counts.wakes, 0U);    // and their completions woke the task
  EXPECT_EQ(db.exec("INSERT INTO t(b, c) VALUES (?1, ?2), (?3, ?4), (?5, ?6)",
                    {Value::text("x"), Value::real(1.5), Value::blob({1, 2}),
                     Value::real(std::nan("")), Value::null(), Value::integer(-7)}),
            3U);
  const auto got = db.rows("SELECT a, b, c, typeof(c) FROM t ORDER BY a");
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], (std::vector<Value>{Value::integer(1), Value::text("x"), Value::real(1.5),
                                        Value::text("real")}));
  // A NaN parameter is stored as NULL.
  EXPECT_EQ(got[1], (std::vector<Value>{Value::integer(2), Value::blob({1, 2}), Value::null(),
                                        Value::text("null")}));
  EXPECT_EQ(got[2], (std::vector<Value>{Value::integer(3), Value::null(), Value::integer(-7),
                                        Value::text("integer")}));
  EXPECT_EQ(db.exec("UPDATE t SET c = 0 WHERE a >= ?1", {Value::integer(2)}), 2U);
}

TEST(AsyncClientRun, EachQueryRunSeesOnlyItsOwnBindings) {
  AsyncClientDb db;
  auto stmt = block_on(db.conn.prepare("SELECT ?1, ?2"));
  ASSERT_TRUE(stmt.ok());
  auto first = stmt.value().query({Value::integer(1), Value::integer(2)});
  ASSERT_TRUE(first.ok());
  auto row = block_on(first.value().next());
  ASSERT_TRUE(row.ok() && row.value());
  EXPECT_EQ(row.value()->get_value(1).value(), Value::integer(2));
  auto second = stmt.value().query({Value::integer(3)});
  ASSERT_TRUE(second.ok());
  row = block_on(second.value().next());
  ASSERT_TRUE(row.ok() && row.value());
  EXPECT_EQ(row.value()->get_value(0).value(), Value::integer(3));
  EXPECT_EQ(row.value()->get_value(1).value(), Value::null());
  auto past = row.value()->get_value(2);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), Error::Kind::Misuse);
  EXPECT_EQ(past.error().display(), "column index 2 out of bounds (row has 2 columns)");
  row = block_on(second.value().next());
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row.value().has_value());
}

TEST(AsyncClientRun, StatementExecuteRunsAgainWithNewParameters) {
  AsyncClientDb db;
  db.exec("CREATE TABLE k(v INTEGER UNIQUE)");
  auto stmt = block_on(db.conn.prepare("INSERT INTO k VALUES (?1)"));
  ASSERT_TRUE(stmt.ok());
  for (std::int64_t v : {10, 20, 30}) {
    auto n = block_on(stmt.value().execute({Value::integer(v)}));
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(n.value(), 1U);
  }
  auto dup = block_on(stmt.value().execute({Value::integer(20)}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), Error::Kind::Constraint);
  EXPECT_EQ(db.rows("SELECT sum(v), count(*) FROM k"),
            (std::vector<std::vector<Value>>{{Value::integer(60), Value::integer(3)}}));
}

TEST(AsyncClientRun, FailuresReachTheCallerAsVariants) {
  AsyncClientDb db;
  struct Case {
    const char* sql;
    Error::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {"SELECT 1", Error::Kind::Misuse, "unexpected row during execution"},
      {"", Error::Kind::Error,
       "Invalid argument supplied: The supplied SQL string contains no statements"},
      {"SELECT * FROM absent", Error::Kind::Error, "Parse error: no such table: absent"},
  };
  for (const Case& c : cases) {
    auto r = block_on(db.conn.execute(c.sql, {}));
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind(), c.kind) << c.sql;
    EXPECT_EQ(r.error().display(), c.display) << c.sql;
  }
  // Too many parameters for the statement: the bind's refusal, nothing run.
  db.exec("CREATE TABLE p(x)");
  auto r = block_on(
      db.conn.execute("INSERT INTO p VALUES (?1)", {Value::integer(1), Value::integer(2)}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(db.rows("SELECT count(*) FROM p"),
            (std::vector<std::vector<Value>>{{Value::integer(0)}}));
}

TEST(AsyncClientRun, DroppingAnUnfinishedExecuteReleasesItsRun) {
  AsyncClientDb db;
  db.exec("CREATE TABLE d(x)");
  detail::BlockOnWaker woken;
  const qorda_core::io::Waker waker{&woken, &detail::BlockOnWaker::wake};
  {
    auto pending = db.conn.execute("INSERT INTO d VALUES (1)", {});
    // The write waits on the deferred disk: the future is left unfinished.
    ASSERT_FALSE(pending.poll(waker).has_value());
  }
  // The dropped run gave back the write side and changed nothing.
  EXPECT_EQ(db.exec("INSERT INTO d VALUES (2)"), 1U);
  EXPECT_EQ(db.rows("SELECT x FROM d"), (std::vector<std::vector<Value>>{{Value::integer(2)}}));
}

TEST(AsyncClientRun, ConnectionWithoutInnerRefusesEveryPrepare) {
  const Connection none;
  auto p = block_on(none.prepare("SELECT 1"));
  auto e = block_on(none.execute("SELECT 1", {}));
  auto q = block_on(none.query("SELECT 1", {}));
  for (const Error& err : {p.error(), e.error(), q.error()}) {
    EXPECT_EQ(err.kind(), Error::Kind::Misuse);
    EXPECT_EQ(err.display(), "inner connection must be set");
  }
}

}  // namespace
}  // namespace qorda_sdk::testing
