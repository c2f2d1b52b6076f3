// The database interface on a memory file: statements, the statement
// cache, transactions and their bracket, the capability defaults, and the
// file as the stock library and shell see it.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

std::unique_ptr<ZaredAv> open_db(const std::string& path) {
  auto r = ZaredAv::open(path, std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

TEST(StoreDb, StatementsCacheAndTransactions) {
  StoreDir dir;
  auto db = open_db(dir.file("d.db"));
  EXPECT_TRUE(db->query("SELECT 1 WHERE 0", {}).value().empty());
  // A text that fails to prepare is not cached; after the fix it runs.
  auto missing = db->execute_hot("INSERT INTO t(a) VALUES (?1)", {Value::integer(1)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "STO-E001");
  EXPECT_EQ(db->cached_statements(), 0u);
  ASSERT_TRUE(db->execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)", {}).ok());
  for (int i = 1; i <= 3; ++i) {
    auto r = db->execute_hot("INSERT INTO t(a) VALUES (?1)", {Value::integer(i)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), 1u);
  }
  EXPECT_EQ(db->cached_statements(), 1u);
  // A cached statement that failed half-way is clean for its next use.
  EXPECT_FALSE(db->execute_hot("INSERT INTO t(a) VALUES (?1)", {Value::integer(1)}).ok());
  EXPECT_EQ(db->query_hot("SELECT a FROM t ORDER BY a", {}).value().size(), 3u);
  EXPECT_EQ(db->query_hot("SELECT a FROM t ORDER BY a", {}).value().size(), 3u);

  ASSERT_TRUE(db->begin().ok());
  EXPECT_TRUE(db->in_transaction());
  EXPECT_EQ(db->begin().error().message(),
            "STO-E001: storage error: cannot start a transaction within a transaction");
  ASSERT_TRUE(db->rollback().ok());
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(db->commit().error().message(),
            "STO-E001: storage error: cannot commit - no transaction is active");
  EXPECT_EQ(db->rollback().error().message(),
            "STO-E001: storage error: cannot rollback - no transaction is active");
}

// The streamed read hands the rows query_hot collects, cell for cell, and
// leaves its statement reset whichever way it ends.
TEST(StoreDb, ScanHotHandsTheRowsOfQueryHot) {
  StoreDir dir;
  auto db = open_db(dir.file("d.db"));
  ASSERT_TRUE(db->execute("CREATE TABLE t(a INTEGER PRIMARY KEY, b)", {}).ok());
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, NULL), (2, 7), (3, 2.5), (4, 'x\u00e9'), "
                          "(5, x'00ff'), (6, '')",
                          {})
                  .ok());
  static constexpr const char* kSql = "SELECT a, b, typeof(b) FROM t WHERE a >= ?1 ORDER BY a";
  const Rows want = db->query_hot(kSql, {Value::integer(2)}).value();
  ASSERT_EQ(want.size(), 5u);
  std::vector<Row> got;
  ASSERT_TRUE(
      db->scan_hot(kSql, {Value::integer(2)}, [&](const Row& r) { got.push_back(r); }).ok());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(got[i].cell(c)->tag(), want[i].cell(c)->tag()) << i << "," << c;
    }
    EXPECT_EQ(got[i].integer(0), want[i].integer(0));
    EXPECT_EQ(got[i].text(2), want[i].text(2));
  }
  EXPECT_EQ(got[0].integer(1), 7);
  EXPECT_EQ(got[1].real(1), 2.5);
  EXPECT_EQ(got[2].text(1), "x\u00e9");
  EXPECT_EQ(got[3].blob(1), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(got[4].text(1), "");

  // No rows; then a run error after rows were handed (abs of the smallest
  // integer overflows): the error is answered and the rows before it seen.
  std::size_t none = 0;
  ASSERT_TRUE(db->scan_hot(kSql, {Value::integer(99)}, [&](const Row&) { ++none; }).ok());
  EXPECT_EQ(none, 0u);
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (7, -9223372036854775808)", {}).ok());
  static constexpr const char* kAbs = "SELECT a, abs(b) FROM t WHERE a IN (2, 7) ORDER BY a";
  std::vector<std::int64_t> seen;
  auto failed = db->scan_hot(kAbs, {}, [&](const Row& r) { seen.push_back(*r.integer(0)); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "STO-E001");
  EXPECT_FALSE(db->query(kAbs, {}).ok());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2}));
  // A text that does not prepare is an error, not an empty read.
  EXPECT_EQ(db->scan_hot("SELECT nothere FROM t", {}, [](const Row&) {}).error().code(),
            "STO-E001");

  // Neither statement holds a read open: a transaction writes and commits.
  ASSERT_TRUE(db->begin().ok());
  ASSERT_TRUE(db->execute("DELETE FROM t WHERE a = 7", {}).ok());
  ASSERT_TRUE(db->commit().ok());
  std::size_t after = 0;
  ASSERT_TRUE(db->scan_hot(kSql, {Value::integer(1)}, [&](const Row&) { ++after; }).ok());
  EXPECT_EQ(after, 6u);
}

TEST(StoreDb, RowCellsAreReadOnlyAsTheKindTheyHold) {
  StoreDir dir;
  auto db = open_db(dir.file("d.db"));
  auto rows = db->query("SELECT x'', 'text', NULL, 7, 1.5", {});
  ASSERT_TRUE(rows.ok());
  const Row& r = rows.value()[0];
  EXPECT_EQ(r.blob(0), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}));
  EXPECT_EQ(r.blob(1), std::nullopt);
  EXPECT_EQ(r.blob(2), std::nullopt);
  EXPECT_EQ(r.blob(9), std::nullopt);
  EXPECT_EQ(r.text(1), std::optional<std::string>("text"));
  EXPECT_EQ(r.integer(3), 7);
  EXPECT_EQ(r.integer(4), std::nullopt);
  EXPECT_EQ(r.real(4), 1.5);
}

TEST(StoreDb, CapabilityDefaultsOfTheFileBackEnd) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Db& db = h.db();
  EXPECT_FALSE(db.prefers_batched_reads());
  EXPECT_TRUE(db.seeds_state_at_open());
  EXPECT_TRUE(db.drops_legacy_fts_at_open());
  EXPECT_EQ(db.for_update(), "");
  EXPECT_EQ(db.ensure_ann_index(16, 64, 40).error().message(),
            "STO-E007: no approximate vector index on this backend: the embedded engine stores "
            "vectors as BLOBs and scans them exactly; scope the query by namespace or subject "
            "instead, or use the postgres backend");
  EXPECT_EQ(db.set_ann_ef_search(40).error().message(),
            "STO-E007: no approximate vector index on this backend: no ANN index on this backend "
            "to tune");
  EXPECT_TRUE(db.drop_ann_index().ok());
  EXPECT_EQ(db.reserve_write(1, 1, 1, 0, 0).value(), std::nullopt);
  EXPECT_EQ(db.intern_term("x").value(), std::nullopt);
  EXPECT_EQ(db.collection_stats().value(), std::nullopt);
  // Scrubbing leaves a term that a grain still uses, and one already scrubbed.
  ASSERT_TRUE(h.add(fact("alice", "likes", "tea")).ok());
  ASSERT_TRUE(db.execute("INSERT INTO terms(id, term) VALUES (50, 'gone'), (51, ?1)",
                         {Value::text("\x01"
                                      "erased:51")})
                  .ok());
  EXPECT_EQ(db.scrub_term(2,
                          "\x01"
                          "erased:2")
                .value(),
            0u);
  EXPECT_EQ(db.scrub_term(51,
                          "\x01"
                          "erased:x")
                .value(),
            0u);
  EXPECT_EQ(db.scrub_term(50,
                          "\x01"
                          "erased:50")
                .value(),
            1u);
}

TEST(StoreDb, ScrubTermsMatchesTheGuardedStatementPerId) {
  // Two identical memories: one scrubbed id by id with the guarded
  // statement, the other in one call; every term of the table is a
  // candidate, referenced in each way a term can be, or not at all.
  StoreDir dir;
  auto build = [&](const std::string& name) {
    Ombry h = open_ok(dir.file(name));
    auto f = fact("alice", "likes", "tea");
    f.common.namespace_ = "team";
    f.common.extra_fields["session_id"] = "sess-1";
    f.common.extra_fields["run_id"] = "run-1";
    EXPECT_TRUE(h.add(f).ok());
    auto only = fact("bob", "knows", "carol");
    EXPECT_TRUE(h.add(only).ok());
    EXPECT_TRUE(h.db()
                    .execute("INSERT INTO terms(id, term) VALUES (900, 'gone'), (901, ?1), "
                             "(902, 'also gone'), (903, NULL)",
                             {Value::text("\x01"
                                          "erased:901")})
                    .ok());
    return h;
  };
  Ombry one = build("one.db");
  Ombry all = build("all.db");
  ASSERT_EQ(testing::dump(one.db(), "SELECT COUNT(*) FROM thread_idx").at(0), "1");
  ASSERT_EQ(testing::dump(one.db(), "SELECT COUNT(*) FROM run_idx").at(0), "1");
  const auto ids_text = testing::dump(one.db(), "SELECT id FROM terms ORDER BY id");
  std::vector<std::int64_t> ids;
  for (const auto& t : ids_text) ids.push_back(std::stoll(t));
  std::vector<std::int64_t> want;
  for (const std::int64_t id : ids) {
    if (one.db()
            .scrub_term(id,
                        "\x01"
                        "erased:" +
                            std::to_string(id))
            .value())
      want.push_back(id);
  }
  EXPECT_EQ(want, (std::vector<std::int64_t>{900, 902}));
  // Candidates repeated and out of order are taken once.
  std::vector<std::int64_t> shuffled(ids.rbegin(), ids.rend());
  shuffled.push_back(900);
  EXPECT_EQ(all.db().scrub_terms(shuffled).value(), want);
  EXPECT_EQ(testing::dump(all.db(), "SELECT id, term FROM terms ORDER BY id"),
            testing::dump(one.db(), "SELECT id, term FROM terms ORDER BY id"));
  EXPECT_TRUE(all.db().scrub_terms(ids).value().empty());
  EXPECT_TRUE(all.db().scrub_terms({}).value().empty());
}

// A Db whose commit fails while leaving the transaction open.
class FailingCommitDb final : public Db {
 public:
  explicit FailingCommitDb(std::unique_ptr<ZaredAv> inner) : inner_(std::move(inner)) {}
  StoreResult<std::uint64_t> execute(std::string_view sql, Params p) override {
    return inner_->execute(sql, std::move(p));
  }
  StoreResult<Rows> query(std::string_view sql, Params p) override {
    return inner_->query(sql, std::move(p));
  }
  StoreResult<std::uint64_t> execute_hot(std::string_view sql, Params p) override {
    return inner_->execute_hot(sql, std::move(p));
  }
  StoreResult<Rows> query_hot(std::string_view sql, Params p) override {
    return inner_->query_hot(sql, std::move(p));
  }
  StoreResult<void> begin() override { return inner_->begin(); }
  StoreResult<void> commit() override { return ombry::err(db_err_text("disk full")); }
  StoreResult<void> rollback() override {
    ++rollbacks;
    return inner_->rollback();
  }
  bool in_transaction() const override { return inner_->in_transaction(); }
  int rollbacks = 0;

 private:
  std::unique_ptr<ZaredAv> inner_;
};

TEST(StoreDb, FailedCommitIsRolledBackWhileItsTransactionIsOpen) {
  StoreDir dir;
  FailingCommitDb db(open_db(dir.file("d.db")));
  ASSERT_TRUE(db.execute("CREATE TABLE t(a)", {}).ok());
  auto r = with_txn(db, [](Db& d) -> StoreResult<void> {
    TRY(d.execute("INSERT INTO t VALUES (1)", {}));
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "STO-E001: storage error: disk full");
  EXPECT_EQ(db.rollbacks, 1);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(dump(db, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
  // A failing body is rolled back and its own error returned.
  auto body = with_txn(db, [](Db& d) -> StoreResult<void> {
    TRY(d.execute("INSERT INTO nowhere VALUES (1)", {}));
    return {};
  });
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(db.rollbacks, 2);
  EXPECT_FALSE(db.in_transaction());
}

TEST(StoreDb, MemoryFilePassesBothIntegrityChecksAndTheShellReadsIt) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry h = open_ok(path);
    const auto a = fact("alice", "likes", "green tea");
    const auto b = fact("bob", "knows", "alice");
    const Hash ha = h.add_batch_inner({&a, &b}).value()[0];
    ASSERT_TRUE(h.supersede(ha, fact("alice", "likes", "coffee")).ok());
    EXPECT_EQ(dump(h.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);

  const std::string cmd = "/usr/bin/sqlite3 -readonly '" + path +
                          "' 'PRAGMA integrity_check; SELECT seq, gtype, text, svt IS NULL FROM "
                          "grains ORDER BY seq;' 2>&1";
  FILE* shell = ::popen(cmd.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, shell)) out += buf;
  EXPECT_EQ(::pclose(shell), 0) << out;
  EXPECT_EQ(out,
            "ok\n1|0|alice likes green tea|0\n2|0|bob knows alice|1\n3|0|alice likes coffee|1\n");
}

}  // namespace
}  // namespace ombry_store
