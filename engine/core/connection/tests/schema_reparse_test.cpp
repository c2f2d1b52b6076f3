// The resumable schema rebuild: on a disk whose reads finish only when the
// back-end is stepped it answers I/O and goes on where it stopped, and the
// catalogue it ends with is the one the file holds (names and root pages as
// the stock library wrote them); a rebuild that fails, or is given up half
// way, leaves the connection with the schema it had.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/sim.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;

// A file the stock library made: tables, indexes, statistics and the
// backing table of a sequence "s" (start 5, increment 3) whose last value
// handed out is 11.
const char* const kReparseScript =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
    "CREATE INDEX t_b ON t(b);"
    "CREATE TABLE u(x UNIQUE, y);"
    "CREATE TABLE \"__qorda_internal_seq_s\"(value INTEGER PRIMARY KEY,is_called INTEGER,"
    "start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);"
    "INSERT INTO \"__qorda_internal_seq_s\" VALUES (11, 1, 5, 3, 1, 1000, 0);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
    "  INSERT INTO t(b, c) SELECT 'b' || (i % 7), i FROM n;"
    "INSERT INTO u SELECT c, c FROM t;"
    "ANALYZE;";

// Tables enough that sqlite_schema spans several pages.
std::string reparse_many_tables() {
  std::string sql;
  for (int i = 0; i < 40; ++i) {
    sql += "CREATE TABLE wide_" + std::to_string(i) + "(k INTEGER PRIMARY KEY, padding_column_" +
           std::string(60, 'p') + " TEXT, v" + std::to_string(i) + ");";
  }
  return sql;
}

struct ReparseStockFile {
  std::vector<std::uint8_t> bytes;
  // name -> rootpage of every row of sqlite_schema.
  std::map<std::string, std::int64_t> roots;
};

ReparseStockFile reparse_stock_file() {
  const fs::path p = fs::temp_directory_path() / ("reparse_" + std::to_string(getpid()) + ".db");
  fs::remove(p);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  const std::string script =
      std::string("PRAGMA journal_mode=DELETE;") + reparse_many_tables() + kReparseScript;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ReparseStockFile out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name, rootpage FROM sqlite_schema", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.roots[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::ifstream in(p, std::ios::binary);
  out.bytes.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(p);
  return out;
}

class SchemaReparse : public ::testing::Test {
 protected:
  void SetUp() override {
    stock_ = reparse_stock_file();
    ASSERT_GT(stock_.bytes.size(), 4096u * 4);
    sim_ = std::make_shared<io::SimIO>(io::SimOptions{.seed = 11, .defer = true});
    file_ = sim_->open_file("r.db", io::OpenFlags::Create, false).value();
    io::Completion c = io::Completion::new_write([](io::CompletionResult) {});
    auto issued = file_->pwrite(0, io::Buffer::create(stock_.bytes), std::move(c));
    ASSERT_TRUE(issued.ok());
    ASSERT_TRUE(sim_->wait_for_completion(std::move(issued).value()).ok());
    OpenDbAsyncState state;
    auto storage = std::make_shared<storage::DatabaseFile>(file_);
    auto opened = io::block(*sim_, [&] {
      return Database::open_with_flags_async(state, sim_, "r.db", storage, {}, {});
    });
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db_ = opened.value();
    conn_ = db_->connect().value();
  }

  // As the schema freshness check runs a rebuild: inside a read
  // transaction, with a cold page cache so every page is read again.
  void begin() {
    auto p = conn_->pager();
    p->clear_page_cache(false);
    p->set_schema_cookie(std::nullopt);
    ASSERT_TRUE(p->begin_read_tx().ok());
    conn_->set_transaction_state(storage::TransactionState::read());
  }
  void end() {
    if (conn_->get_tx_state().kind == storage::TransactionState::Kind::Read) {
      conn_->pager()->end_read_tx();
    }
    conn_->set_transaction_state(storage::TransactionState::none());
  }

  // Steps the rebuild to its end; how many times it answered I/O, and in
  // which phases.
  std::size_t drive(ReparseSchemaState& state, std::set<ReparsePhase>* waited_in) {
    std::size_t ios = 0;
    for (;;) {
      auto r = conn_->reparse_schema_nonblock(state);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (!r.ok() || r.value().is_done()) return ios;
      ++ios;
      if (state.phase()) waited_in->insert(*state.phase());
      EXPECT_TRUE(r.value().io().wait(*sim_).ok());
    }
  }

  ReparseStockFile stock_;
  std::shared_ptr<io::SimIO> sim_;
  io::FileRef file_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(SchemaReparse, WaitsForReadsAndEndsWithTheCatalogueOfTheFile) {
  auto before = conn_->schema(0);
  begin();
  ReparseSchemaState state;
  std::set<ReparsePhase> waited_in;
  const std::size_t ios = drive(state, &waited_in);
  end();
  EXPECT_GT(ios, 3u);
  EXPECT_TRUE(waited_in.contains(ReparsePhase::Building));
  EXPECT_FALSE(state.phase());
  EXPECT_FALSE(conn_->schema_reparse_in_progress());

  auto built = conn_->schema(0);
  ASSERT_TRUE(built);
  EXPECT_NE(built, before);
  // Every stored object, with the root page the stock library gave it.
  for (const auto& [name, root] : stock_.roots) {
    if (root == 0) continue;
    if (auto t = built->get_btree_table(name)) {
      EXPECT_EQ(t->root_page, root) << name;
      continue;
    }
    bool found = false;
    for (const auto& [table, list] : built->indexes()) {
      for (const auto& index : list) {
        if (index->name != name) continue;
        found = true;
        EXPECT_EQ(index->root_page, root) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }
  EXPECT_EQ(built->get_indices("t").size(), 1u);
  EXPECT_EQ(built->get_indices("u").size(), 1u);
  EXPECT_EQ(built->schema_version, before->schema_version);
  // The sequence from its descriptor row.
  auto seq = built->get_sequence("s");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->start, 5);
  EXPECT_EQ(seq->increment, 3);
  EXPECT_EQ(seq->max_value, 1000);
  // The statistics the stock ANALYZE wrote, as the open loaded them.
  EXPECT_FALSE(built->analyze_stats.empty());
  EXPECT_EQ(built->analyze_stats, db_->committed_schema()->analyze_stats);
  EXPECT_TRUE(built->analyze_stats.table_stats("t"));
  // The connection runs on it.
  EXPECT_EQ(lib_test::rows_of(*conn_, "SELECT count(*), max(c) FROM t WHERE b = 'b3'"), "43|297");
}

TEST_F(SchemaReparse, AGivenUpRebuildLeavesThePreviousSchema) {
  auto before = conn_->schema(0);
  begin();
  {
    ReparseSchemaState state;
    auto r = conn_->reparse_schema_nonblock(state);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r.value().is_io());
    ASSERT_TRUE(r.value().io().wait(*sim_).ok());
    // Started: the schema table compiles against an empty catalogue.
    r = conn_->reparse_schema_nonblock(state);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r.value().is_io());
    EXPECT_EQ(state.phase(), ReparsePhase::Building);
    EXPECT_TRUE(conn_->schema_reparse_in_progress());
    EXPECT_FALSE(conn_->schema(0)->get_table("t"));
    ASSERT_TRUE(r.value().io().wait(*sim_).ok());
  }
  end();
  EXPECT_FALSE(conn_->schema_reparse_in_progress());
  EXPECT_EQ(conn_->schema(0), before);
  EXPECT_EQ(lib_test::rows_of(*conn_, "SELECT count(*) FROM u"), "300");
}

TEST_F(SchemaReparse, KeptSequencesAreTakenOverWithoutReadingTheirTables) {
  auto kept_seq = schema::Sequence::make("s", 100, 1, 1, 500, false);
  ASSERT_TRUE(kept_seq.ok());
  auto handle = std::make_shared<const schema::Sequence>(std::move(kept_seq).value());
  KeptSequences kept{{"s", handle}};
  const std::uint32_t cookie = conn_->schema(0)->schema_version;
  auto r = conn_->reparse_schema_with_cookie_keeping_sequences(cookie, kept);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto built = conn_->schema(0);
  EXPECT_EQ(built->sequences().size(), 1u);
  EXPECT_EQ(built->get_sequence("s"), handle);
  EXPECT_TRUE(built->get_btree_table("wide_39"));
  EXPECT_EQ(built->schema_version, cookie);
}

// A file whose schema table is damaged behind the open database's back:
// the rebuild that the changed cookie asks for fails, and neither the
// connection nor the database loses the schema it had.
TEST(SchemaReparseFailure, ACorruptRowFailsAndKeepsTheOldSchema) {
  lib_test::ScratchDir dir{"reparse_corrupt"};
  const std::string path = dir.file("c.db");
  auto db = Database::open_file(std::make_shared<io::UnixIO>(), path).value();
  auto conn = db->connect().value();
  ASSERT_EQ(
      lib_test::run_on(*conn, "CREATE TABLE t(a); CREATE TABLE uu(b); INSERT INTO t VALUES (1)"),
      "");
  ASSERT_TRUE(conn->checkpoint(storage::CheckpointMode::truncate()).ok());
  auto local = conn->schema(0);
  auto committed = db->committed_schema();
  ASSERT_TRUE(local->get_table("uu"));

  // The row of uu: a header of 6 bytes ('table', 'uu', 'uu', the root page
  // in one byte, the sql) before the texts 'table', 'uu', 'uu'. 'table'
  // (serial type 23) becomes a five-byte blob (22), and the cookie moves on.
  std::vector<char> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(bytes.size(), 4096u);
  const std::string page1(bytes.data(), 4096);
  const std::size_t texts = page1.find("tableuuuu");
  ASSERT_NE(texts, std::string::npos);
  ASSERT_EQ(page1.find("tableuuuu", texts + 1), std::string::npos);
  ASSERT_GE(texts, 6u);
  const std::size_t at = texts - 6;
  ASSERT_EQ(page1.substr(at, 5), std::string({6, 23, 17, 17, 1}));
  bytes[at + 1] = 22;
  bytes[43] = static_cast<char>(bytes[43] + 1);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  conn->pager()->clear_page_cache(false);
  conn->pager()->set_schema_cookie(std::nullopt);

  auto r = conn->maybe_reparse_schema();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::ConversionError);
  EXPECT_NE(r.error().to_string().find("Expected text value"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(conn->schema(0), local);
  EXPECT_EQ(db->committed_schema(), committed);
  EXPECT_FALSE(conn->schema_reparse_in_progress());
  EXPECT_EQ(conn->get_tx_state().kind, storage::TransactionState::Kind::None);
}

// Tables and indexes made one statement at a time (the catalogue then
// takes in only each new object's rows) read as the stock library reads
// them, on the connection that made them and after a reopen: the index
// lists in the same order, so a row that breaks two UNIQUE constraints is
// refused naming the same one.
TEST(SchemaChange, ObjectsMadeOneByOneReadAsTheStockLibraryReadsThem) {
  lib_test::ScratchDir dir{"schema_change"};
  const std::vector<std::string> script = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c, d, UNIQUE(c, d))",
      "CREATE INDEX t_d ON t(d)",
      "CREATE UNIQUE INDEX \"it's\" ON t(c DESC)",
      "BEGIN",
      "CREATE TABLE \"odd\"\"name\"(x PRIMARY KEY, y)",
      "CREATE INDEX odd_y ON \"odd\"\"name\"(y)",
      "CREATE TABLE seq(k INTEGER PRIMARY KEY AUTOINCREMENT, v UNIQUE ON CONFLICT REPLACE)",
      "CREATE INDEX seq_v2 ON seq(v, k)",
      "COMMIT",
      "INSERT INTO t VALUES (1, 1, 1, 1)",
      "INSERT INTO \"odd\"\"name\" VALUES (1, 2)",
      "INSERT INTO seq(v) VALUES ('x'), ('y'), ('x')",
  };
  const std::vector<std::string> queries = {
      "PRAGMA index_list(t)",
      "PRAGMA index_list(seq)",
      "PRAGMA index_info(\"it's\")",
      "SELECT k, v FROM seq ORDER BY k",
      "SELECT y FROM \"odd\"\"name\" WHERE y = 2",
      "SELECT name, tbl_name FROM sqlite_schema ORDER BY rowid",
  };
  // Each breaks two constraints; the one named comes first in the list.
  const std::vector<std::string> refused = {
      "INSERT INTO t VALUES (2, 1, 1, 1)",
      "INSERT INTO t VALUES (2, 2, 1, 1)",
  };
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("stock.db").c_str(), &stock), SQLITE_OK);
  const std::string path = dir.file("ours.db");
  auto ours = lib_test::Session::open(path);
  ASSERT_TRUE(ours.conn);
  for (const auto& sql : script) {
    ASSERT_EQ(lib_test::run_on_stock(stock, sql), "") << sql;
    ASSERT_EQ(ours.run(sql), "") << sql;
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "the connection that made them" : "after a reopen");
    for (const auto& q : queries) EXPECT_EQ(ours.rows(q), lib_test::rows_of_stock(stock, q)) << q;
    for (const auto& sql : refused) {
      const std::string want = lib_test::run_on_stock(stock, sql);
      ASSERT_NE(want, "") << sql;
      EXPECT_NE(ours.run(sql).find(want), std::string::npos) << sql << " / " << want;
    }
    ours.close();
    ours = lib_test::Session::open(path);
    ASSERT_TRUE(ours.conn);
  }
  ours.close();
  sqlite3_close(stock);
}

}  // namespace
}  // namespace qorda_core
