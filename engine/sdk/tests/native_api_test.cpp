// The native handles: error conversion and status codes, the open's header
// refusals, prepare's edge cases, close and the concurrent-use guard.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/core/connection/statement.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::rsapi;
using qorda_core::VarloError;

TEST(NativeErrors, EngineErrorsConvertByTheTable) {
  struct Row {
    VarloError engine;
    std::int32_t code;
    std::string message;
  };
  const Row rows[] = {
      {VarloError::busy(), 4, "database is locked"},
      {VarloError::busy_snapshot(), 6,
       "database snapshot is stale, rollback and retry the transaction"},
      {VarloError::interrupt(), 127, VarloError::interrupt().to_string()},
      {VarloError::foreign_key_constraint("fk text"), 129, "fk text"},
      {VarloError::constraint("c text"), 129, "c text"},
      {VarloError::corrupt("bad page"), 133, "bad page"},
      {VarloError::not_a_db(), 132, "file is not a database"},
      {VarloError::read_only(), 130, "database is readonly"},
      {VarloError::database_full("full"), 131, "full"},
      {VarloError::parse("no such table: t"), 127, "Parse error: no such table: t"},
  };
  for (const Row& r : rows) {
    QordaError e = QordaError::from_engine(r.engine);
    EXPECT_EQ(e.code(), r.code) << r.engine.debug();
    EXPECT_EQ(e.capi_message(), r.message) << r.engine.debug();
  }
  EXPECT_EQ(QordaError::misuse("got null pointer").code(), 128);
  QordaError io = QordaError::from_engine(
      VarloError(qorda_core::CompletionError::io(qorda_core::IoErrorKind::NotFound, "open")));
  EXPECT_EQ(io.code(), 134);
  EXPECT_EQ(io.capi_message(),
            "I/O error (open): " + std::string(qorda_core::io_error_kind_description(
                                       qorda_core::IoErrorKind::NotFound)));
}

std::shared_ptr<QordaDatabase> open_db(const std::string& path,
                                       std::optional<QordaError>* err = nullptr) {
  QordaDatabaseConfig c;
  c.path = path;
  auto db = QordaDatabase::create(std::move(c));
  auto r = db->open();
  if (!r.ok() && err) *err = r.error();
  return db;
}

TEST(NativeOpen, Utf16FilesAreRefused) {
  const std::string path = fresh_dir("native_utf16") + "/t.db";
  sqlite3* s = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &s), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(s, "PRAGMA encoding='UTF-16le'; CREATE TABLE t(a)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(s);
  std::optional<QordaError> err;
  open_db(path, &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->capi_message(), VarloError::unsupported_encoding("UTF-16le").to_string());
}

TEST(NativeOpen, NotADatabaseAndBadHeaderFields) {
  const std::string dir = fresh_dir("native_header");
  struct Case {
    int offset;
    std::uint8_t byte;
    std::string message;
  };
  const Case cases[] = {
      {0, 'X', "file is not a database"},
      {19, 3, "Read version `3` is not equal to Write version `1 in database header`"},
      {21, 65, "Invalid max_embed_frac: expected 64, got 65"},
      {22, 33, "Invalid min_embed_frac: expected 32, got 33"},
      {23, 31, "Invalid leaf_frac: expected 32, got 31"},
      {47, 5, "Invalid schema_format: expected 1-4, got 5"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/t" + std::to_string(n++) + ".db";
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &s), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(s, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(s);
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, c.offset, SEEK_SET);
    std::fputc(c.byte, f);
    std::fclose(f);
    std::optional<QordaError> err;
    open_db(path, &err);
    ASSERT_TRUE(err.has_value()) << c.message;
    EXPECT_EQ(err->capi_message(), c.message);
  }
}

TEST(NativePrepare, EmptyTextsClosedConnectionsAndFinalizedStatements) {
  auto db = open_db(fresh_dir("native_prepare") + "/t.db");
  auto conn = db->connect();
  ASSERT_TRUE(conn.ok());
  auto c = conn.value();
  for (const char* text : {"", "  -- only a comment"}) {
    auto single = c->prepare_single(text);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(
        single.error().capi_message(),
        VarloError::invalid_argument("The supplied SQL string contains no statements").to_string());
    auto first = c->prepare_first(text);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first.value().has_value());
  }
  auto first = c->prepare_first("SELECT 1; SELEC oops");
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_TRUE(first.value().has_value());
  // The parser's position after the first command: where the next one begins.
  EXPECT_EQ(first.value()->second, std::string("SELECT 1; ").size());
  auto stmt = std::move(first.value()->first);
  ASSERT_TRUE(c->close().ok());
  auto step = stmt->step();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().capi_message(), "statement has been finalized");
  auto after = c->prepare_single("SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().capi_message(), VarloError::internal("Connection closed").to_string());
  auto again = db->connect();
  EXPECT_TRUE(again.ok());
}

TEST(NativeGuard, SecondUseIsRefusedUntilReleased) {
  ConcurrentGuard g;
  ASSERT_TRUE(g.acquire().ok());
  auto second = g.acquire();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().capi_message(), "concurrent use forbidden");
  EXPECT_EQ(second.error().code(), 128);
  g.release();
  EXPECT_TRUE(g.acquire().ok());
  g.release();
}

TEST(NativeDatabase, ConnectBeforeOpenAndIoBeforeOpen) {
  QordaDatabaseConfig c;
  c.path = ":memory:";
  auto db = QordaDatabase::create(std::move(c));
  auto conn = db->connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().capi_message(), "database must be opened first");
  EXPECT_EQ(db->io().error().capi_message(), "io must be opened");
  ASSERT_TRUE(db->open().ok());
  EXPECT_TRUE(db->open().ok());
  EXPECT_TRUE(db->connect().ok());
}

// The keyed open the memory store makes: features "encryption,index_method",
// cipher "aes256gcm" and a 64-digit key; a second handle with another key,
// without a key, or without the feature is refused.
TEST(NativeDatabase, KeyedOpen) {
  const std::string path = fresh_dir("native_keyed") + "/k.db";
  auto config = [&](std::optional<std::string> features, std::optional<std::string> key) {
    QordaDatabaseConfig c;
    c.path = path;
    c.experimental_features = std::move(features);
    if (key) c.encryption = qorda_core::EncryptionOpts{"aes256gcm", *key};
    return c;
  };
  const std::string key(64, 'c');
  {
    auto db = QordaDatabase::create(config("encryption,index_method", key));
    ASSERT_TRUE(db->open().ok());
    auto conn = db->connect().value();
    ASSERT_TRUE(conn->engine_connection()
                    ->execute("CREATE TABLE t(a); INSERT INTO t VALUES ('kept')")
                    .ok());
  }
  auto again = QordaDatabase::create(config("encryption,index_method", key));
  ASSERT_TRUE(again->open().ok());
  auto rows = again->connect()
                  .value()
                  ->engine_connection()
                  ->prepare("SELECT a FROM t")
                  .value()
                  ->run_collect_rows();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value().at(0).at(0).display(), "kept");
  again.reset();
  struct Refused {
    std::optional<std::string> features, key;
    std::string message;
  };
  const Refused refused[] = {
      {"encryption,index_method", std::string(64, 'd'), "Decryption failed for page=1"},
      {"index_method", std::nullopt, "Database is encrypted but no encryption options provided"},
      {"index_method", key,
       "encryption is experimental and must be explicitly enabled through experimental features "
       "list"},
  };
  for (const Refused& r : refused) {
    auto db = QordaDatabase::create(config(r.features, r.key));
    auto opened = db->open();
    ASSERT_FALSE(opened.ok()) << r.message;
    EXPECT_NE(opened.error().capi_message().find(r.message), std::string::npos)
        << opened.error().capi_message();
  }
}

TEST(NativeDatabase, FeatureListIsTrimmedAndExact) {
  auto f = database_opts(std::string(" views ,encryption,, nonsense,Attach"));
  EXPECT_TRUE(f.views);
  EXPECT_TRUE(f.encryption);
  EXPECT_FALSE(f.attach);
  EXPECT_FALSE(f.custom_types);
}

}  // namespace
}  // namespace qorda_sdk::testing
