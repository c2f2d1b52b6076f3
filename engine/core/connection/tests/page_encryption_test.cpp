// Encrypted database files end to end, for every cipher: overflow pages,
// the write-ahead log, a checkpoint and a reopen; a wrong key, a missing
// key, a flipped byte in any page and two swapped pages each give their
// coded error and never data; the clear header stays the stock header.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Cipher {
  const char* name;
  std::size_t reserved;
  std::size_t key_bytes;
};
constexpr Cipher kCiphers[] = {
    {"aes128gcm", 28, 16},  {"aes256gcm", 28, 32},  {"aegis256", 48, 32},   {"aegis128l", 32, 16},
    {"aegis128x2", 32, 16}, {"aegis128x4", 32, 16}, {"aegis256x2", 48, 32}, {"aegis256x4", 48, 32},
};

std::string key_hex(std::size_t bytes, char digit = '7') { return std::string(bytes * 2, digit); }

Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PageEncryption : public ::testing::Test {
 protected:
  // An open of `file` with the cipher and key, or the open's error.
  VResult<std::shared_ptr<Database>> open(const std::string& file,
                                          std::optional<EncryptionOpts> enc) {
    DatabaseFeatures f;
    f.encryption = true;
    f.attach = true;
    return Database::open_file(std::make_shared<io::UnixIO>(), dir_.file(file), {}, f,
                               std::move(enc));
  }
  std::string open_error(const std::string& file, std::optional<EncryptionOpts> enc) {
    auto db = open(file, std::move(enc));
    if (db.ok()) {
      // The open read page 1; a damaged later page shows at the first read.
      auto c = db.value()->connect();
      if (!c.ok()) return c.error().to_string();
      const std::string r = lib_test::rows_of(*c.value(), "SELECT count(*), sum(length(b)) FROM t");
      return r.find("Corrupt") == std::string::npos && r.find("rror") == std::string::npos
                 ? "opened: " + r
                 : r;
    }
    return db.error().to_string();
  }
  // Makes `file` under the cipher: 60 rows, 40 of them with values that
  // spill to overflow pages, checkpointed, then 20 more left in the log.
  void build(const std::string& file, const Cipher& c) {
    auto db = open(file, EncryptionOpts{c.name, key_hex(c.key_bytes)});
    ASSERT_TRUE(db.ok()) << c.name << ": " << db.error().to_string();
    auto conn = db.value()->connect().value();
    ASSERT_EQ(lib_test::run_on(*conn,
                               "PRAGMA user_version = 42; PRAGMA application_id = 7;"
                               "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);" +
                                   rows(1, 40, true)),
              "")
        << c.name;
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0") << c.name;
    ASSERT_EQ(lib_test::run_on(*conn, rows(41, 60, false)), "");
    // The log holds sealed frames: no plain text of the rows in it.
    const Bytes wal = slurp(dir_.path() / (file + "-wal"));
    EXPECT_GT(wal.size(), 32u) << c.name;
    EXPECT_FALSE(contains(wal, "secret-marker")) << c.name;
  }
  // One INSERT of rows from..to: 'secret-marker' and, when `big`, 3000 +
  // 50 * a more characters, so the row spills to overflow pages.
  static std::string rows(int from, int to, bool big) {
    std::string sql = "INSERT INTO t VALUES ";
    for (int i = from; i <= to; ++i) {
      const std::string n = std::to_string(3000 + i * 50);
      sql += (i > from ? ", (" : "(") + std::to_string(i) + ", 'secret-marker' || " +
             (big ? "substr(hex(zeroblob(" + n + ")), 1, " + n + ")" : std::to_string(i)) + ")";
    }
    return sql + ";";
  }
  static constexpr const char* kCheck = "SELECT count(*), sum(length(b)), max(a) FROM t";
  static constexpr const char* kExpected = "60|161820|60";

  lib_test::ScratchDir dir_{"pagecrypt"};
};

TEST_F(PageEncryption, EveryCipherRoundTripsThroughLogCheckpointAndReopen) {
  for (const Cipher& c : kCiphers) {
    const std::string file = std::string(c.name) + ".db";
    build(file, c);
    {
      auto db = open(file, EncryptionOpts{c.name, key_hex(c.key_bytes)});
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      auto conn = db.value()->connect().value();
      EXPECT_EQ(lib_test::rows_of(*conn, kCheck), kExpected) << c.name;
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA cipher"), c.name);
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA hexkey"),
                "encryption key is set for this session");
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
      EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA integrity_check"), "ok") << c.name;
    }
    // Reopened with everything in the file.
    auto db = open(file, EncryptionOpts{c.name, key_hex(c.key_bytes)});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(lib_test::rows_of(*db.value()->connect().value(), kCheck), kExpected) << c.name;
    const Bytes image = slurp(dir_.path() / file);
    ASSERT_GE(image.size(), 4096u * 10) << "overflow pages";
    EXPECT_EQ(std::string(image.begin(), image.begin() + 5), "Qorda");
    EXPECT_EQ(image[20], c.reserved) << c.name;
    EXPECT_FALSE(contains(image, "secret-marker")) << c.name;
    EXPECT_FALSE(contains(image, "CREATE TABLE")) << c.name;
  }
}

TEST_F(PageEncryption, KeysAndCiphersThatDoNotFit) {
  const Cipher& c = kCiphers[2];  // aegis256
  build("k.db", c);
  struct Case {
    std::optional<EncryptionOpts> enc;
    std::string error;
  };
  const Case cases[] = {
      {EncryptionOpts{"aegis256", key_hex(32, '8')},
       "Corrupt database: Decryption failed for page=1"},
      {std::nullopt,
       "Invalid argument supplied: Database is encrypted but no encryption options provided"},
      {EncryptionOpts{"aes256gcm", key_hex(32)}, "Corrupt database: Decryption failed for page=1"},
      {EncryptionOpts{"aegis256", key_hex(16)},
       "Invalid argument supplied: Invalid key size for Aegis256: expected 32 bytes, got 16"},
      {EncryptionOpts{"rot13", key_hex(32)},
       "Invalid argument supplied: Unknown cipher name: rot13"},
      {EncryptionOpts{"aegis256", "xyz"},
       "Invalid argument supplied: Invalid hex string: Odd number of digits"},
  };
  for (const Case& k : cases) EXPECT_EQ(open_error("k.db", k.enc), k.error);
  // A plain file opened with a key is refused, not rewritten.
  {
    auto plain = open("plain.db", std::nullopt).value();
    ASSERT_EQ(lib_test::run_on(*plain->connect().value(), "CREATE TABLE t(a, b)"), "");
  }
  EXPECT_EQ(open_error("plain.db", EncryptionOpts{"aegis256", key_hex(32)}),
            "Internal error: Invalid Qorda header: prefix mismatch");
  // The file is still whole.
  EXPECT_EQ(open_error("k.db", EncryptionOpts{"aegis256", key_hex(32)}), "opened: 60|161820");
}

TEST_F(PageEncryption, AnOpenFileIsOnlySharedWithItsKey) {
  const Cipher& c = kCiphers[0];
  build("s.db", c);
  auto held = open("s.db", EncryptionOpts{c.name, key_hex(16)});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(open_error("s.db", std::nullopt),
            "Invalid argument supplied: Database is encrypted but no encryption options provided");
  // A wrong key gives the same coded error as when the file is not open.
  EXPECT_EQ(open_error("s.db", EncryptionOpts{c.name, key_hex(16, '6')}),
            "Corrupt database: Decryption failed for page=1");
  EXPECT_EQ(
      open_error("s.db", EncryptionOpts{"aegis128l", key_hex(16)}),
      "Internal error: Cipher mode mismatch: expected Aegis128L (ID 6), got Aes128Gcm (ID 1)");
  EXPECT_EQ(open_error("s.db", EncryptionOpts{c.name, key_hex(16)}), "opened: 60|161820");
}

// Every page of the file, one flipped byte at a time (in the sealed body,
// the tag and the nonce), a wrong key, and pairs of swapped pages: the coded
// corruption error naming the page, never rows. Every cipher; two of them
// with all three places flipped in every page, the others with one place a
// page, taken in turn.
TEST_F(PageEncryption, FlippedBytesAndSwappedPages) {
  for (const Cipher& c : kCiphers) {
    const bool every_place = &c == &kCiphers[1] || &c == &kCiphers[3];
    const std::string file = std::string("f_") + c.name + ".db";
    build(file, c);
    {
      auto db = open(file, EncryptionOpts{c.name, key_hex(c.key_bytes)}).value();
      ASSERT_EQ(lib_test::rows_of(*db->connect().value(), "PRAGMA wal_checkpoint(TRUNCATE)"),
                "0|0|0");
    }
    const Bytes good = slurp(dir_.path() / file);
    const std::size_t pages = good.size() / 4096;
    ASSERT_GT(pages, 20u);
    const EncryptionOpts enc{c.name, key_hex(c.key_bytes)};
    EXPECT_EQ(open_error(file, EncryptionOpts{c.name, key_hex(c.key_bytes, 'e')}),
              "Corrupt database: Decryption failed for page=1")
        << c.name;
    for (std::size_t p = 1; p <= pages; ++p) {
      const std::size_t places[] = {300, 4096 - c.reserved, 4095};
      for (std::size_t i = 0; i < 3; ++i) {
        if (!every_place && i != p % 3) continue;
        const std::size_t at = places[i];
        Bytes bad = good;
        bad[(p - 1) * 4096 + at] ^= 0x20;
        spit(dir_.path() / file, bad);
        EXPECT_EQ(open_error(file, enc),
                  "Corrupt database: Decryption failed for page=" + std::to_string(p))
            << c.name << " page " << p << " byte " << at;
      }
    }
    // Bytes 16..99 of page 1 are in clear but authenticated.
    for (std::size_t at : {24u, 40u, 60u, 96u}) {
      Bytes bad = good;
      bad[at] ^= 0x01;
      spit(dir_.path() / file, bad);
      EXPECT_EQ(open_error(file, enc), "Corrupt database: Decryption failed for page=1") << at;
    }
    for (std::size_t a : {2u, 3u, 7u}) {
      Bytes bad = good;
      const std::size_t b = pages - 1;
      std::swap_ranges(bad.begin() + static_cast<std::ptrdiff_t>((a - 1) * 4096),
                       bad.begin() + static_cast<std::ptrdiff_t>(a * 4096),
                       bad.begin() + static_cast<std::ptrdiff_t>((b - 1) * 4096));
      spit(dir_.path() / file, bad);
      const std::string e = open_error(file, enc);
      EXPECT_TRUE(e == "Corrupt database: Decryption failed for page=" + std::to_string(a) ||
                  e == "Corrupt database: Decryption failed for page=" + std::to_string(b))
          << c.name << " swap " << a << " " << b << ": " << e;
    }
    spit(dir_.path() / file, good);
    EXPECT_EQ(open_error(file, enc), "opened: 60|161820");
  }
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The log's frame checksums computed again (the stock log checksum, in the
// byte order its magic names), so a changed page image keeps a valid chain.
void reseal_log_checksums(Bytes& log, std::size_t page_size) {
  const bool big = (be32(log, 0) & 1) != 0;
  std::uint32_t s0 = 0, s1 = 0;
  auto sum = [&](std::size_t from, std::size_t len) {
    for (std::size_t i = from; i < from + len; i += 8) {
      std::uint32_t x0 = be32(log, i), x1 = be32(log, i + 4);
      if (!big) x0 = __builtin_bswap32(x0), x1 = __builtin_bswap32(x1);
      s0 += x0 + s1;
      s1 += x1 + s0;
    }
  };
  sum(0, 24);
  for (std::size_t f = 32; f + 24 + page_size <= log.size(); f += 24 + page_size) {
    sum(f, 8);
    sum(f + 24, page_size);
    put_be32(log, f + 16, s0);
    put_be32(log, f + 20, s1);
  }
}

// A damaged frame in the log. Its checksum alone cuts the log there (the
// last commit is dropped whole); a frame changed with its checksums made
// again is caught by the page cipher: the read of its page fails.
TEST_F(PageEncryption, AFlippedByteInALogFrame) {
  const Cipher& c = kCiphers[4];
  build("w.db", c);
  const fs::path wal = dir_.path() / "w.db-wal";
  const Bytes good = slurp(wal);
  ASSERT_GE(good.size(), 32u + 24u + 4096u);
  Bytes log = good;
  // The last frame's page image, past its 24-byte frame header.
  log[log.size() - 2000] ^= 0x10;
  spit(wal, log);
  EXPECT_EQ(open_error("w.db", EncryptionOpts{c.name, key_hex(16)}), "opened: 40|161520");
  const std::size_t frames = (good.size() - 32) / (24 + 4096);
  for (std::size_t f = 0; f < frames; ++f) {
    log = good;
    const std::size_t at = 32 + f * (24 + 4096) + 24 + 1000;
    log[at] ^= 0x10;
    reseal_log_checksums(log, 4096);
    spit(wal, log);
    const std::string page = std::to_string(be32(good, 32 + f * (24 + 4096)));
    EXPECT_EQ(open_error("w.db", EncryptionOpts{c.name, key_hex(16)}),
              "Corrupt database: Decryption failed for page=" + page)
        << "frame " << f;
  }
  // Unchanged bytes with their checksums made again: all rows.
  log = good;
  reseal_log_checksums(log, 4096);
  spit(wal, log);
  EXPECT_EQ(open_error("w.db", EncryptionOpts{c.name, key_hex(16)}), "opened: 60|161820");
}

TEST_F(PageEncryption, PragmaCipherAndHexkeyOnANewFile) {
  DatabaseFeatures f;
  f.encryption = true;
  {
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), dir_.file("p.db"), {}, f).value();
    auto conn = db->connect().value();
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA cipher"), "");
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA hexkey"),
              "encryption key is not set for this session");
    EXPECT_EQ(lib_test::run_on(*conn, "PRAGMA cipher = 'aegis-256x2'"), "");
    EXPECT_EQ(lib_test::run_on(*conn, "PRAGMA hexkey = 'abc'"),
              "Invalid argument supplied: Invalid hex string: Odd number of digits");
    EXPECT_EQ(
        lib_test::run_on(*conn, "PRAGMA hexkey = '" + key_hex(16) + "'"),
        "Invalid argument supplied: Invalid key size for Aegis256X2: expected 32 bytes, got 16");
    EXPECT_EQ(lib_test::run_on(*conn, "PRAGMA hexkey = '" + key_hex(32) + "'"), "");
    EXPECT_EQ(lib_test::rows_of(*conn, "PRAGMA cipher"), "aegis256x2");
    EXPECT_EQ(lib_test::run_on(*conn, "PRAGMA cipher = 'aes128gcm'"),
              "Invalid argument supplied: cannot reset encryption attributes if already set in the "
              "session");
    EXPECT_EQ(lib_test::run_on(*conn, "PRAGMA cipher = 'aes-192-gcm'"),
              "Invalid argument supplied: Unknown cipher name: aes-192-gcm");
    EXPECT_EQ(
        lib_test::run_on(*conn, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'hidden-row')"),
        "");
    // A second connection made now seals its pages too.
    EXPECT_EQ(lib_test::rows_of(*db->connect().value(), "SELECT b FROM t"), "hidden-row");
  }
  const Bytes image = slurp(dir_.path() / "p.db");
  EXPECT_EQ(image[20], 48);
  EXPECT_FALSE(contains(image, "hidden-row"));
  EXPECT_FALSE(contains(slurp(dir_.path() / "p.db-wal"), "hidden-row"));
  auto db = open("p.db", EncryptionOpts{"aegis256x2", key_hex(32)});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(lib_test::rows_of(*db.value()->connect().value(), "SELECT a, b FROM t"),
            "1|hidden-row");
}

TEST_F(PageEncryption, AttachWithCipherAndHexkey) {
  build("att.db", kCiphers[5]);
  auto main = open("main.db", std::nullopt).value();
  auto conn = main->connect().value();
  const std::string uri = "file:" + dir_.file("att.db");
  EXPECT_EQ(lib_test::run_on(*conn, "ATTACH '" + uri + "?cipher=aegis128x4&hexkey=" + key_hex(16) +
                                        "' AS sealed"),
            "");
  EXPECT_EQ(lib_test::rows_of(*conn, "SELECT count(*), max(a) FROM sealed.t"), "60|60");
  EXPECT_EQ(lib_test::run_on(*conn, "DETACH sealed"), "");
  main.reset();
  conn.reset();
  auto again = open("main2.db", std::nullopt).value()->connect().value();
  EXPECT_EQ(lib_test::run_on(*again, "ATTACH '" + uri + "?cipher=aegis128x4&hexkey=" +
                                         key_hex(16, '1') + "' AS sealed"),
            "Corrupt database: Decryption failed for page=1");
}

// Bytes 16..99 of page 1 are the stock header: with the magic put back in
// front of them and an empty schema page behind them, the stock shell reads
// the same page size, text encoding, schema cookie, user version and
// application id from them as our engine reads through the key, and the
// stock library the reserved bytes of the cipher.
TEST_F(PageEncryption, TheClearHeaderIsTheStockHeader) {
  if (std::system("sqlite3 -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  const Cipher& c = kCiphers[6];
  build("h.db", c);
  const std::string pragmas =
      "PRAGMA page_size; PRAGMA encoding; PRAGMA schema_version; PRAGMA user_version; "
      "PRAGMA application_id;";
  std::string ours;
  {
    auto db = open("h.db", EncryptionOpts{c.name, key_hex(32)}).value();
    auto conn = db->connect().value();
    ASSERT_EQ(lib_test::rows_of(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    for (const char* p : {"PRAGMA page_size", "PRAGMA encoding", "PRAGMA schema_version",
                          "PRAGMA user_version", "PRAGMA application_id"})
      ours += lib_test::rows_of(*conn, p) + "\n";
  }
  EXPECT_EQ(ours.substr(0, 5), "4096\n");
  const Bytes image = slurp(dir_.path() / "h.db");
  Bytes probe(4096, 0);
  std::copy(image.begin(), image.begin() + 100, probe.begin());
  std::memcpy(probe.data(), "SQLite format 3", 16);
  // An empty table leaf for the schema, its content area at the usable end.
  probe[100] = 0x0d;
  const std::size_t usable = 4096 - c.reserved;
  probe[105] = static_cast<std::uint8_t>(usable >> 8);
  probe[106] = static_cast<std::uint8_t>(usable & 0xff);
  // One page in this copy.
  probe[28] = probe[29] = probe[30] = 0;
  probe[31] = 1;
  spit(dir_.path() / "probe.db", probe);
  std::string shell;
  const std::string cmd =
      "sqlite3 -readonly '" + dir_.file("probe.db") + "' '" + pragmas + "' 2>&1";
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) shell += buf;
    pclose(f);
  }
  EXPECT_EQ(shell, ours);
  sqlite3* stock = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.file("probe.db").c_str(), &stock, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  EXPECT_EQ(lib_test::rows_of_stock(stock, "SELECT count(*) FROM sqlite_schema"), "0");
  int reserved = -1;
  ASSERT_EQ(sqlite3_file_control(stock, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved), SQLITE_OK);
  EXPECT_EQ(reserved, static_cast<int>(c.reserved));
  sqlite3_close(stock);
}

}  // namespace
}  // namespace qorda_core
