// VACUUM of an encrypted database: in place, the compacted file stays
// sealed with the same cipher and key (no row in clear on disk, the key
// still opens it, a file without the key does not); INTO, the new file is
// a plain database the stock library reads.
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;

std::string sealing_key(std::size_t bytes) { return std::string(bytes * 2, 'c'); }

bool image_holds(const fs::path& p, std::string_view needle) {
  std::ifstream in(p, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  return image.find(needle) != std::string::npos;
}

VResult<std::shared_ptr<Database>> open_sealed(const std::string& path,
                                               std::optional<EncryptionOpts> enc) {
  DatabaseFeatures f;
  f.encryption = true;
  f.vacuum = true;
  return Database::open_file(std::make_shared<io::UnixIO>(), path, {}, f, std::move(enc));
}

// Rows 1..90 of 'sealed-row' and 2000 + 40 * a hex digits (overflow
// pages), then every row whose a is not a multiple of three deleted.
std::string sealed_fill_sql() {
  std::string sql = "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX t_b ON t(b);";
  for (int i = 1; i <= 90; ++i) {
    const std::string n = std::to_string(2000 + 40 * i);
    sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'sealed-row' || substr(hex(zeroblob(" +
           n + ")), 1, " + n + "));";
  }
  return sql + "DELETE FROM t WHERE a % 3 <> 0; PRAGMA wal_checkpoint(TRUNCATE);";
}

// What is left: 30 rows a = 3, 6, ..., 90, each b of 10 + 2000 + 40a chars.
std::string sealed_rows_left() {
  long length = 0, sum = 0;
  for (int a = 3; a <= 90; a += 3) {
    length += 10 + 2000 + 40 * a;
    sum += a;
  }
  return "30|" + std::to_string(length) + "|" + std::to_string(sum);
}

constexpr const char* kSealedCheck = "SELECT count(*), sum(length(b)), sum(a) FROM t";

struct Sealed {
  const char* cipher;
  std::size_t key_bytes;
  std::uint32_t page_size;
};

TEST(VacuumEncryption, InPlaceKeepsTheFileSealedWithItsKey) {
  lib_test::ScratchDir dir("vacuum_sealed");
  const std::vector<Sealed> cases = {
      {"aes128gcm", 16, 4096},  {"aes256gcm", 32, 1024},   {"aegis256", 32, 4096},
      {"aegis128l", 16, 4096},  {"aegis128x2", 16, 4096},  {"aegis128x4", 16, 4096},
      {"aegis256x2", 32, 4096}, {"aegis256x4", 32, 65536},
  };
  for (const Sealed& c : cases) {
    const std::string path = dir.file(std::string(c.cipher) + ".db");
    const EncryptionOpts enc{c.cipher, sealing_key(c.key_bytes)};
    long before = 0;
    {
      auto db = open_sealed(path, enc);
      ASSERT_TRUE(db.ok()) << c.cipher << ": " << db.error().to_string();
      auto conn = db.value()->connect().value();
      ASSERT_EQ(lib_test::run_on(*conn, "PRAGMA page_size = " + std::to_string(c.page_size)), "");
      ASSERT_EQ(lib_test::run_on(*conn, "PRAGMA user_version = 9;" + sealed_fill_sql()), "")
          << c.cipher;
      before = std::stol(lib_test::rows_of(*conn, "PRAGMA page_count"));
      ASSERT_EQ(lib_test::run_on(*conn, "VACUUM"), "") << c.cipher;
      EXPECT_EQ(lib_test::rows_of(*conn, kSealedCheck), sealed_rows_left()) << c.cipher;
      EXPECT_LT(std::stol(lib_test::rows_of(*conn, "PRAGMA page_count")), before) << c.cipher;
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA integrity_check"), "ok") << c.cipher;
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA cipher"), c.cipher);
      // The connection goes on writing sealed pages after the VACUUM.
      ASSERT_EQ(lib_test::run_on(*conn, "INSERT INTO t VALUES (1000, 'sealed-row late')"), "");
      ASSERT_EQ(lib_test::run_on(*conn, "DELETE FROM t WHERE a = 1000"), "");
    }
    EXPECT_FALSE(image_holds(path, "sealed-row")) << c.cipher;
    EXPECT_FALSE(image_holds(path, "CREATE TABLE")) << c.cipher;
    auto db = open_sealed(path, enc);
    ASSERT_TRUE(db.ok()) << c.cipher << ": " << db.error().to_string();
    auto conn = db.value()->connect().value();
    EXPECT_EQ(lib_test::rows_of(*conn, kSealedCheck), sealed_rows_left()) << c.cipher;
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA user_version"), "9") << c.cipher;
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA page_size"), std::to_string(c.page_size));
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA integrity_check"), "ok") << c.cipher;
    EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*) FROM t INDEXED BY t_b WHERE b > ''"), "30")
        << c.cipher;
    (void)conn->close();
    conn.reset();
    db.value().reset();
    EXPECT_FALSE(open_sealed(path, std::nullopt).ok()) << c.cipher << " opened without its key";
  }
}

TEST(VacuumEncryption, IntoWritesAPlainFileTheStockLibraryReads) {
  lib_test::ScratchDir dir("vacuum_sealed_into");
  const std::string path = dir.file("sealed.db");
  const std::string copy = dir.file("plain.db");
  {
    auto db = open_sealed(path, EncryptionOpts{"aegis256", sealing_key(32)});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto conn = db.value()->connect().value();
    ASSERT_EQ(lib_test::run_on(*conn, "PRAGMA application_id = 77;" + sealed_fill_sql()), "");
    ASSERT_EQ(lib_test::run_on(*conn, "VACUUM INTO '" + copy + "'"), "");
  }
  EXPECT_TRUE(image_holds(copy, "sealed-row"));
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &stock, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(stock, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lib_test::rows_of_stock(stock, kSealedCheck), sealed_rows_left());
  EXPECT_EQ(lib_test::rows_of_stock(stock, "PRAGMA application_id"), "77");
  sqlite3_close(stock);
}

}  // namespace
}  // namespace qorda_core
