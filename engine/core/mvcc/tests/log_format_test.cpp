// The byte format of the logical log: header validity, protobuf pieces,
// operation records, extension blocks and frame composition. Expected
// bytes are written out from the format's rules, not taken from the code.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/storage/crc32c.h"

namespace qorda_core::mvcc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header_bytes(std::uint8_t version, std::uint8_t flags, std::uint16_t size, std::uint64_t salt,
                   int reserved_at = -1, bool fix_checksum = true) {
  Bytes b(56, 0);
  b[0] = 0x32, b[1] = 0x4C, b[2] = 0x4D, b[3] = 0x4C;
  b[4] = version;
  b[5] = flags;
  b[6] = static_cast<std::uint8_t>(size), b[7] = static_cast<std::uint8_t>(size >> 8);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(salt >> (8 * i));
  if (reserved_at >= 0) b[16 + reserved_at] = 1;
  const std::uint32_t c = storage::crc32c(b);
  for (int i = 0; i < 4; ++i) b[52 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  if (!fix_checksum) b[52] ^= 0xff;
  return b;
}

TEST(LogHeader, ValidityTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    HeaderCheck want;
    std::string reason;
  };
  Bytes bad_magic = header_bytes(2, 0, 56, 7);
  bad_magic[0] = 0x33;
  {
    // Re-sign so that only the magic is wrong.
    for (int i = 52; i < 56; ++i) bad_magic[i] = 0;
    const std::uint32_t c = storage::crc32c(bad_magic);
    for (int i = 0; i < 4; ++i) bad_magic[52 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  const std::vector<Case> cases = {
      {"version 2", header_bytes(2, 0, 56, 7), HeaderCheck::Valid, ""},
      {"version 3 flags 1", header_bytes(3, 1, 56, 7), HeaderCheck::Valid, ""},
      {"all zero", Bytes(56, 0), HeaderCheck::NoLog, ""},
      {"size 57", header_bytes(2, 0, 57, 7), HeaderCheck::Invalid, "Logical log header too small"},
      {"magic", bad_magic, HeaderCheck::Invalid, "Invalid logical log magic"},
      {"version 4", header_bytes(4, 0, 56, 7), HeaderCheck::Invalid,
       "Unsupported logical log version 4"},
      {"flags 2", header_bytes(2, 2, 56, 7), HeaderCheck::Invalid,
       "Invalid logical log header flags"},
      {"checksum", header_bytes(2, 0, 56, 7, -1, false), HeaderCheck::Invalid,
       "Logical log header checksum mismatch"},
      {"reserved", header_bytes(2, 0, 56, 7, 35), HeaderCheck::Invalid,
       "Logical log header reserved bytes must be zero"},
  };
  for (const auto& c : cases) {
    const HeaderParse p = parse_log_header(c.bytes);
    EXPECT_EQ(p.kind, c.want) << c.what;
    EXPECT_EQ(p.reason, c.reason) << c.what;
  }
}

TEST(LogHeader, EncodesTheFixedLayout) {
  LogHeader h;
  h.version = 3;
  h.salt = 0x0102030405060708ULL;
  const auto b = h.encode();
  EXPECT_EQ(Bytes(b.begin(), b.end()), header_bytes(3, 0, 56, 0x0102030405060708ULL));
  EXPECT_EQ(parse_log_header(b).header, h);
  // The chain starts from the CRC of the salt's little-endian bytes.
  const Bytes salt = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(derive_initial_crc(h.salt), storage::crc32c(salt));
}

TEST(LogProto, Varints) {
  struct Case {
    Bytes in;
    std::optional<std::uint64_t> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x00}, 0, ""},
      {{0x96, 0x01}, 150, ""},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, ""},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, ""},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00},
       std::nullopt,
       "protobuf varint overflows u64"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       std::nullopt,
       "protobuf varint overflows u64"},
      {{0x80}, std::nullopt, "truncated protobuf varint"},
      {{}, std::nullopt, "truncated protobuf varint"},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto r = read_proto_varint_from_buf(c.in, pos);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.want);
      EXPECT_EQ(pos, c.in.size());
      Bytes again;
      write_proto_varint(*c.want, again);
      std::size_t p2 = 0;
      EXPECT_EQ(read_proto_varint_from_buf(again, p2).value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  const std::vector<std::pair<std::int64_t, std::uint64_t>> zz = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (auto [v, want] : zz) {
    EXPECT_EQ(zigzag_encode(v), want) << v;
    EXPECT_EQ(zigzag_decode(want), v) << v;
  }
}

TEST(LogProto, DeleteExtension) {
  const Bytes id = {1, 2};
  const Bytes pk = {9};
  EXPECT_EQ(encode_delete_portable_extension(id, pk, 5),
            (Bytes{0x0A, 0x02, 1, 2, 0x12, 0x01, 9, 0x18, 0x0A}));
  // Empty records and an absent rowid are left out.
  EXPECT_EQ(encode_delete_portable_extension(Bytes{}, std::nullopt, std::nullopt), Bytes{});
  EXPECT_EQ(encode_delete_portable_extension(std::nullopt, std::nullopt, -1), (Bytes{0x18, 0x01}));

  struct Case {
    Bytes in;
    std::optional<DeleteExtension> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x18, 0x0A, 0x0A, 0x01, 7}, DeleteExtension{Bytes{7}, std::nullopt, 5}, ""},
      // Unknown fields of wire type 0 and 2 are passed over.
      {{0x20, 0x05, 0x22, 0x02, 1, 1, 0x18, 0x02},
       DeleteExtension{std::nullopt, std::nullopt, 1},
       ""},
      {{0x21, 0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       "unsupported protobuf wire type in op extension: 1"},
      {{0x25, 0, 0, 0, 0}, std::nullopt, "unsupported protobuf wire type in op extension: 5"},
      {{0x0A, 0x05, 1}, std::nullopt, "delete identity record exceeds op extension"},
      {{0x12, 0x02, 1}, std::nullopt, "delete PK record exceeds op extension"},
      {{0x22, 0x09, 1}, std::nullopt, "protobuf length-delimited field exceeds extension"},
      {{0x18}, std::nullopt, "truncated protobuf varint"},
  };
  for (const auto& c : cases) {
    auto r = decode_delete_portable_extension(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LogExtensionBlock, Records) {
  struct Case {
    Bytes block;
    std::uint32_t count;
    std::optional<Bytes> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, 0, Bytes{}, ""},
      {{1, 0, 0, 0, 2, 0, 0, 0, 7, 8}, 1, Bytes{7, 8}, ""},
      // Type 2 is skipped; the type-1 bodies are joined.
      {{2, 0, 0, 0, 1, 0, 0, 0, 5, 1, 0, 0, 0, 1, 0, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0},
       3,
       Bytes{6},
       ""},
      {{1, 0, 0, 0, 2, 0, 0}, 1, std::nullopt, "extension record header is truncated"},
      {{1, 0, 2, 0, 0, 0, 0, 0}, 1, std::nullopt, "unsupported extension flags for type 1: 0x2"},
      {{1, 0, 0, 0, 3, 0, 0, 0, 7, 8}, 1, std::nullopt, "extension record payload is truncated"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 7, 8}, 1, std::nullopt, "extension block has trailing bytes"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, 0, std::nullopt, "extension block has trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = find_extension_payload(c.block, c.count);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(LogRecordOps, SerializedBytes) {
  const Bytes record = {0x02, 0x01, 0x05};
  LogRecord rec;
  ASSERT_TRUE(
      serialize_table_row(rec, -2, 1, std::span<const std::uint8_t>(record), true, std::nullopt)
          .ok());
  const Bytes upsert(rec.buf.begin() + 80, rec.buf.end());
  EXPECT_EQ(upsert, (Bytes{0, 1, 0xFE, 0xFF, 0xFF, 0xFF, 4, 1, 0x02, 0x01, 0x05}));

  LogRecord del;
  ASSERT_TRUE(serialize_table_row(del, -3, 300, std::nullopt, false, std::nullopt).ok());
  // 300 is the two-byte varint 82 2C; the payload is the rowid alone.
  EXPECT_EQ(Bytes(del.buf.begin() + 80, del.buf.end()),
            (Bytes{1, 0, 0xFD, 0xFF, 0xFF, 0xFF, 2, 0x82, 0x2C}));

  LogRecord idx;
  const Bytes ext = {0x18, 0x02};
  ASSERT_TRUE(serialize_index_row(idx, -5, record, true, false, ext).ok());
  EXPECT_EQ(Bytes(idx.buf.begin() + 80, idx.buf.end()),
            (Bytes{3, 2, 0xFB, 0xFF, 0xFF, 0xFF, 3, 0x02, 0x01, 0x05, 2, 0x18, 0x02}));

  LogRecord hdr;
  Bytes db(100, 0);
  const char* magic = "SQLite format 3";
  std::copy(magic, magic + 16, db.begin());
  ASSERT_TRUE(serialize_database_header(hdr, db).ok());
  EXPECT_EQ(hdr.buf.size() - 80, 107u);
  EXPECT_EQ(hdr.op_count, 1u);
  EXPECT_TRUE(hdr.has_header);
}

TEST(LogRecordOps, ParseBack) {
  struct Case {
    std::int64_t rowid;
    bool deleted;
  };
  // Rowids of every varint length, the nine-byte ones included.
  const std::vector<Case> cases = {{1, false},     {127, false},      {128, true},
                                   {-1, false},    {INT64_MIN, true}, {INT64_MAX, false},
                                   {1 << 20, true}};
  LogRecord rec;
  const Bytes row = {0x02, 0x01, 0x07};
  for (const auto& c : cases) {
    ASSERT_TRUE(serialize_table_row(
                    rec, -9, c.rowid,
                    c.deleted ? std::nullopt : std::optional(std::span<const std::uint8_t>(row)),
                    c.deleted, std::nullopt)
                    .ok());
  }
  const std::span<const std::uint8_t> ops(rec.buf.data() + 80, rec.buf.size() - 80);
  auto parsed = parse_ops_from_plaintext(ops, rec.op_count, 42);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  ASSERT_EQ(parsed.value().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ParsedOp& op = parsed.value()[i];
    EXPECT_EQ(op.rowid, cases[i].rowid);
    EXPECT_EQ(op.kind, cases[i].deleted ? OpTag::DeleteTableRow : OpTag::UpsertTableRow);
    EXPECT_EQ(op.btree_resident, cases[i].deleted);
    EXPECT_EQ(op.table_id, -9);
    EXPECT_EQ(op.commit_ts, 42u);
    EXPECT_EQ(op.record, cases[i].deleted ? Bytes{} : row);
  }
  EXPECT_TRUE(parse_ops_from_plaintext({}, 0, 1).value().empty());
  auto trailing = parse_ops_from_plaintext(Bytes{1, 2, 3}, 0, 1);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "trailing bytes after ops: consumed 0, total 3");
  auto cut = parse_ops_from_plaintext(ops.first(ops.size() - 1), rec.op_count, 1);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "incomplete op in decrypted payload");
}

TEST(LogRecordOps, RefusedRecords) {
  struct Case {
    Bytes op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "Unknown op tag: 7"},
      {{4, 1, 0, 0, 0, 0, 0}, "Invalid UPDATE_HEADER flags/table_id"},
      {{4, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "Invalid UPDATE_HEADER flags/table_id"},
      {{0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "Invalid op flags or non-negative table_id"},
      {{2, 0, 1, 0, 0, 0, 0}, "Invalid op flags or non-negative table_id"},
      {{4, 0, 0, 0, 0, 0, 1, 0}, "UPDATE_HEADER wrong payload size"},
      {{1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "DELETE_TABLE payload size mismatch"},
      {{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0x81}, "rowid_len > payload"},
  };
  for (const auto& c : cases) {
    auto r = try_parse_one_op_from_buf(c.op, 1);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
    EXPECT_EQ(r.error().message(), c.error);
  }
  Bytes bad_header = {4, 0, 0, 0, 0, 0, 100};
  bad_header.resize(bad_header.size() + 100, 0);
  EXPECT_EQ(try_parse_one_op_from_buf(bad_header, 1).error().message(),
            "UPDATE_HEADER bad SQLite magic");
  // A record cut short asks for more bytes.
  EXPECT_FALSE(try_parse_one_op_from_buf(Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 5, 1}, 1).value());
}

TEST(LogEncryptedSize, Chunks) {
  struct Case {
    std::uint64_t plain, want;
  };
  const std::vector<Case> cases = {
      {0, 0}, {1, 1 + 28}, {32768, 32768 + 28}, {32769, 32768 + 28 + 1 + 28}, {65536, 2 * 32796}};
  for (const auto& c : cases) {
    EXPECT_EQ(encrypted_payload_blob_size(c.plain, 32768, 16, 12).value(), c.want) << c.plain;
  }
  EXPECT_EQ(encrypted_payload_blob_size(UINT64_MAX, 1, 16, 12).error().message(),
            "encrypted chunk offset overflow: chunk_index=18446744073709551614, chunk_size=1");
}

TEST(LogFrame, FirstAndLaterFrames) {
  LogHeader h;
  h.salt = 99;
  LogRecord a;
  a.tx_timestamp = 5;
  const Bytes row = {0x02, 0x01, 0x05};
  ASSERT_TRUE(
      serialize_table_row(a, -2, 1, std::span<const std::uint8_t>(row), false, std::nullopt).ok());
  const std::size_t payload = a.buf.size() - 80;
  const auto first = compose_frame(a, 0, h, derive_initial_crc(99)).value();
  EXPECT_EQ(first.bytes.size(), 56 + 24 + payload + 8);
  EXPECT_EQ(first.end_offset, first.bytes.size());
  EXPECT_EQ(parse_log_header(std::span(first.bytes).first(56)).kind, HeaderCheck::Valid);
  // The checksum continues the chain over magic through payload.
  const std::span<const std::uint8_t> covered(first.bytes.data() + 56, 24 + payload);
  EXPECT_EQ(first.checksum, storage::crc32c_extend(derive_initial_crc(99), covered));
  const auto second = compose_frame(a, first.end_offset, h, first.checksum).value();
  EXPECT_EQ(second.bytes.size(), 24 + payload + 8);
  EXPECT_EQ(Bytes(second.bytes.end() - 4, second.bytes.end()), (Bytes{'M', 'V', 'T', 'E'}));
  EXPECT_EQ(Bytes(second.bytes.begin(), second.bytes.begin() + 4), (Bytes{'M', 'V', 'T', 'X'}));
}

TEST(LogFrame, ExtensionEndOffsetIsAFixedPoint) {
  // Message lengths around the one- to two-byte varint boundary, at the
  // first frame (header included) and behind others.
  for (std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{56 + 4000}, std::uint64_t{1} << 40}) {
    for (std::size_t extra = 100; extra < 140; ++extra) {
      LogHeader h;
      h.version = 3;
      LogRecord r;
      r.tx_timestamp = 300;
      r.portable_changes.assign(extra, 0x62);
      const auto f = compose_frame(r, offset, h, 0).value();
      const std::size_t fh = offset == 0 ? 56 : 0;
      ASSERT_EQ(Bytes(f.bytes.begin() + fh, f.bytes.begin() + fh + 4), (Bytes{'M', 'V', 'E', 'X'}));
      const std::span<const std::uint8_t> ext(f.bytes.data() + fh + 40, f.bytes.size() - fh - 48);
      auto body = find_extension_payload(ext, 1).value();
      std::size_t pos = 0;
      const std::uint64_t m = read_proto_varint_from_buf(body, pos).value();
      EXPECT_EQ(m, body.size() - pos);
      ASSERT_EQ(body[pos++], 0x08);
      EXPECT_EQ(read_proto_varint_from_buf(body, pos).value(), offset + f.bytes.size())
          << offset << " " << extra;
      ASSERT_EQ(body[pos++], 0x10);
      EXPECT_EQ(read_proto_varint_from_buf(body, pos).value(), 300u);
      EXPECT_EQ(body.size() - pos, extra);
    }
  }
}

}  // namespace
}  // namespace qorda_core::mvcc
