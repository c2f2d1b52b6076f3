#include "engine/core/storage/wal_format.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/core/storage/crc32c.h"

namespace qorda_core::storage {
namespace {

std::array<std::uint8_t, WAL_HEADER_SIZE> encoded(const WalHeader& h) {
  std::array<std::uint8_t, WAL_HEADER_SIZE> out{};
  encode_wal_header(h, out);
  return out;
}

WalHeader sealed(std::uint32_t magic, std::uint32_t page_size) {
  WalHeader h;
  h.magic = magic;
  h.page_size = page_size;
  h.checkpoint_seq = 9;
  h.salt_1 = 0x01020304u;
  h.salt_2 = 0xA0B0C0D0u;
  wal_header_seal(h);
  return h;
}

TEST(WalFormat, CoordinationPath) {
  EXPECT_EQ(coordination_path_for_wal_path("/data/app.db-wal"), "/data/app.db-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("/data/app.log"), "/data/app.log-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("/data/app.db-WAL"), "/data/app.db-WAL-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("-wal"), "-qshm");
  EXPECT_EQ(coordination_path_for_wal_path("wal"), "wal-qshm");
}

TEST(WalFormat, HeaderRoundTripAndByteOrderOfChecksum) {
  const WalHeader be = sealed(WAL_MAGIC_BE, 4096);
  auto bytes = encoded(be);
  EXPECT_EQ(bytes[0], 0x37);
  EXPECT_EQ(bytes[3], 0x83);
  EXPECT_EQ(decode_wal_header(bytes), be);
  ASSERT_TRUE(validate_wal_header(bytes).has_value());

  // Flipping only the magic's low bit changes the word order the checksum
  // reads, so the stored checksum no longer matches.
  WalHeader le = be;
  le.magic = WAL_MAGIC_LE;
  EXPECT_FALSE(validate_wal_header(encoded(le)).has_value());
  EXPECT_NE(wal_header_checksum(le), be.checksum());
  EXPECT_TRUE(validate_wal_header(encoded(sealed(WAL_MAGIC_LE, 4096))).has_value());
}

TEST(WalFormat, HeaderValidation) {
  struct Case {
    std::uint32_t page_size;
    bool valid;
  };
  for (const Case& c : {Case{512, true}, Case{65536, true}, Case{1024, true}, Case{256, false},
                        Case{768, false}, Case{131072, false}, Case{0, false}}) {
    EXPECT_EQ(validate_wal_header(encoded(sealed(WAL_MAGIC_LE, c.page_size))).has_value(), c.valid)
        << c.page_size;
  }
  // Format version is not tested; a foreign magic or a bad checksum is.
  WalHeader h = sealed(WAL_MAGIC_LE, 4096);
  h.file_format = 1234;
  wal_header_seal(h);
  EXPECT_TRUE(validate_wal_header(encoded(h)).has_value());
  WalHeader foreign = h;
  foreign.magic = 0x377F0680u;
  wal_header_seal(foreign);
  EXPECT_FALSE(validate_wal_header(encoded(foreign)).has_value());
  auto bad = encoded(h);
  bad[29] ^= 1;
  EXPECT_FALSE(validate_wal_header(bad).has_value());
  // 31 bytes are never a header; 32 valid bytes are.
  auto ok = encoded(h);
  EXPECT_FALSE(validate_wal_header(std::span<const std::uint8_t>(ok.data(), 31)).has_value());
  EXPECT_TRUE(validate_wal_header(std::span<const std::uint8_t>(ok.data(), 32)).has_value());
}

TEST(WalFormat, FrameOffsets) {
  EXPECT_EQ(wal_frame_offset(1, 4096), 32u);
  EXPECT_EQ(wal_frame_offset(1, 4096) + WAL_FRAME_HEADER_SIZE, 56u);
  EXPECT_EQ(wal_frame_offset(2, 4096), 4152u);
  EXPECT_EQ(wal_frame_offset(3, 512), 32u + 2 * 536);
}

TEST(WalFormat, FrameChecksumCoversPageNumberSizeAndImageButNotSalts) {
  const WalHeader h = sealed(WAL_MAGIC_LE, 512);
  std::vector<std::uint8_t> image(512);
  std::iota(image.begin(), image.end(), std::uint8_t{0});
  std::vector<std::uint8_t> frame(536);
  const WalChecksum base = encode_wal_frame(h, h.checksum(), 7, 0, image, frame);

  auto [fh, img] = parse_wal_frame_header(frame);
  EXPECT_EQ(fh.page_number, 7u);
  EXPECT_EQ(fh.db_size, 0u);
  EXPECT_EQ(fh.salt_1, h.salt_1);
  EXPECT_EQ(fh.salt_2, h.salt_2);
  EXPECT_EQ(fh.checksum(), base);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), image.begin()));
  EXPECT_EQ(verify_wal_frame(h, h.checksum(), frame), base);

  std::vector<std::uint8_t> other(536);
  EXPECT_NE(encode_wal_frame(h, {1, 2}, 7, 0, image, other), base);
  EXPECT_NE(encode_wal_frame(h, h.checksum(), 8, 0, image, other), base);
  EXPECT_NE(encode_wal_frame(h, h.checksum(), 7, 3, image, other), base);
  auto changed = image;
  changed[100] ^= 0x40;
  EXPECT_NE(encode_wal_frame(h, h.checksum(), 7, 0, changed, other), base);
  WalHeader salted = h;
  salted.salt_1 += 1;
  EXPECT_EQ(encode_wal_frame(salted, h.checksum(), 7, 0, image, other), base);
  // ... but a frame with other salts is not part of the log.
  EXPECT_FALSE(verify_wal_frame(h, h.checksum(), other).has_value());
  EXPECT_FALSE(verify_wal_frame(h, {1, 2}, frame).has_value());
}

TEST(WalFormat, DatabaseIdentity) {
  std::vector<std::uint8_t> hdr(100, 0);
  std::memcpy(hdr.data(), "SQLite format 3", 16);
  store_be32(hdr.data() + 28, 42);
  auto id = database_identity_from_header(hdr);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->page_count, 42u);
  EXPECT_EQ((*id)->header_crc32c, crc32c(hdr));

  auto short_id = database_identity_from_header(std::span<const std::uint8_t>(hdr.data(), 99));
  ASSERT_TRUE(short_id.ok());
  EXPECT_FALSE(short_id->has_value());

  hdr[3] = 'q';
  auto bad = database_identity_from_header(hdr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Corrupt database: database header magic mismatch");
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stock library's log validates frame by frame with our checksum.
TEST(WalFormat, ChecksumsMatchLogsOfTheReferenceLibrary) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("wal_format_ref_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "ref.db").string();
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  struct Closer {
    sqlite3*& c;
    ~Closer() { sqlite3_close(c); }
  } closer{conn};
  const char* sql =
      "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
      " INSERT INTO t(b) SELECT randomblob(300) FROM n;"
      "UPDATE t SET b = randomblob(20) WHERE a % 3 = 0;";
  ASSERT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  // Copied while the connection is open: closing it checkpoints the log.
  auto wal = read_file(db + "-wal");
  std::filesystem::remove_all(dir);

  ASSERT_GE(wal.size(), 32u);
  auto header = validate_wal_header(wal);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->page_size, 1024u);
  const std::size_t frame_size = 1024 + WAL_FRAME_HEADER_SIZE;
  ASSERT_EQ((wal.size() - 32) % frame_size, 0u);
  WalChecksum running = header->checksum();
  std::size_t frames = 0, commits = 0;
  for (std::size_t off = 32; off < wal.size(); off += frame_size, ++frames) {
    std::span<const std::uint8_t> f(wal.data() + off, frame_size);
    auto next = verify_wal_frame(*header, running, f);
    ASSERT_TRUE(next.has_value()) << "frame " << frames + 1;
    running = *next;
    if (parse_wal_frame_header(f).first.is_commit_frame()) ++commits;
  }
  EXPECT_GT(frames, 3u);
  EXPECT_GE(commits, 3u);
}

}  // namespace
}  // namespace qorda_core::storage
