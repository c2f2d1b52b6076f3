// The bytes of the logical log, the file beside the database that holds one
// frame per committed transaction of the multi-version store: the 56-byte
// header, transaction frames ("MVTX", or "MVEX" with an extension block),
// the operation records inside a frame, the operation and frame extensions,
// and the checksum chain. All fixed-width integers are little-endian; the
// lengths and rowids inside operation records are record varints, the
// extension fields protobuf varints.
//
// Pure functions over byte spans; safe from any thread. Damaged input is
// Corrupt with a text naming what was wrong; a broken writer invariant stops
// the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/encryption.h"

namespace qorda_core::mvcc {

inline constexpr std::uint32_t LOG_MAGIC = 0x4C4D4C32;
inline constexpr std::size_t LOG_HEADER_SIZE = 56;
inline constexpr std::uint32_t FRAME_MAGIC_TX = 0x5854564D;    // "MVTX"
inline constexpr std::uint32_t FRAME_MAGIC_EX = 0x5845564D;    // "MVEX"
inline constexpr std::uint32_t FRAME_END_MARKER = 0x4554564D;  // "MVTE"
inline constexpr std::size_t FRAME_HEADER_SIZE = 24;
inline constexpr std::size_t FRAME_EXT_HEADER_SIZE = 40;
inline constexpr std::size_t FRAME_TRAILER_SIZE = 8;
inline constexpr std::size_t MIN_FRAME_SIZE = FRAME_HEADER_SIZE + FRAME_TRAILER_SIZE;
// A log record's buffer starts with room for a log header and a frame header.
inline constexpr std::size_t LOG_RECORD_RESERVED = LOG_HEADER_SIZE + FRAME_HEADER_SIZE;
inline constexpr std::size_t DATABASE_HEADER_SIZE = 100;
inline constexpr std::uint64_t ENCRYPTED_CHUNK_SIZE = 32768;
inline constexpr std::uint16_t EXTENSION_PORTABLE_CHANGES = 1;

enum class OpTag : std::uint8_t {
  UpsertTableRow = 0,
  DeleteTableRow = 1,
  UpsertIndexRow = 2,
  DeleteIndexRow = 3,
  UpdateHeader = 4,
};
inline constexpr std::uint8_t OP_FLAG_BTREE_RESIDENT = 1;
inline constexpr std::uint8_t OP_FLAG_EXTENSION = 2;

struct LogHeader {
  std::uint8_t version = 2;
  std::uint8_t flags = 0;
  std::uint16_t header_size = LOG_HEADER_SIZE;
  std::uint64_t salt = 0;
  std::array<std::uint8_t, 36> reserved{};
  // Filled in by encode().
  std::uint32_t header_checksum = 0;

  // The 56 bytes, with the checksum computed (and stored back).
  std::array<std::uint8_t, LOG_HEADER_SIZE> encode();
  bool operator==(const LogHeader&) const = default;
};

enum class HeaderCheck : std::uint8_t { Valid, NoLog, Invalid };
struct HeaderParse {
  HeaderCheck kind = HeaderCheck::NoLog;
  LogHeader header;
  // Why an Invalid header was refused ("Invalid logical log magic", ...).
  std::string reason;
};
// Judges the first 56 bytes of a log file (exactly 56 bytes).
HeaderParse parse_log_header(std::span<const std::uint8_t> bytes);

// The chain value before the first frame: CRC-32C of the salt's 8 bytes.
std::uint32_t derive_initial_crc(std::uint64_t salt);

// What a delete's operation extension says about the deleted row.
struct DeleteExtension {
  std::optional<std::vector<std::uint8_t>> identity;
  std::optional<std::vector<std::uint8_t>> primary_key;
  std::optional<std::int64_t> rowid;
  bool operator==(const DeleteExtension&) const = default;
};

// One operation of a frame as read back.
struct ParsedOp {
  OpTag kind = OpTag::UpsertTableRow;
  bool btree_resident = false;
  std::int64_t table_id = 0;
  std::uint64_t commit_ts = 0;
  // Table operations.
  std::int64_t rowid = 0;
  // The row's record (table upsert; whatever follows the rowid of a table
  // delete) or the key record (index operations).
  std::vector<std::uint8_t> record;
  // UpdateHeader: the 100 database-header bytes.
  std::vector<std::uint8_t> header;
  std::optional<DeleteExtension> extension;
  bool operator==(const ParsedOp&) const = default;
};

// Protobuf helpers (LEB128 varints, zig-zag signed values).
void write_proto_varint(std::uint64_t v, std::vector<std::uint8_t>& out);
std::uint64_t zigzag_encode(std::int64_t v);
std::int64_t zigzag_decode(std::uint64_t v);
// Key byte (field * 8 + 2), length, bytes.
void write_proto_bytes(std::uint32_t field, std::span<const std::uint8_t> bytes,
                       std::vector<std::uint8_t>& out);
// Reads one varint at `pos` and moves `pos` past it.
VResult<std::uint64_t> read_proto_varint_from_buf(std::span<const std::uint8_t> bytes,
                                                  std::size_t& pos);

std::vector<std::uint8_t> encode_delete_portable_extension(
    std::optional<std::span<const std::uint8_t>> identity,
    std::optional<std::span<const std::uint8_t>> primary_key, std::optional<std::int64_t> rowid);
VResult<DeleteExtension> decode_delete_portable_extension(std::span<const std::uint8_t> ext);

// The concatenated bodies of the type-1 records of an extension block.
VResult<std::vector<std::uint8_t>> find_extension_payload(std::span<const std::uint8_t> block,
                                                          std::uint32_t record_count);

// The stored size of an encrypted payload of `plaintext` bytes.
VResult<std::uint64_t> encrypted_payload_blob_size(std::uint64_t plaintext,
                                                   std::uint64_t chunk_size, std::uint64_t tag,
                                                   std::uint64_t nonce);

// "0x" and lower-case hexadecimal digits, as error texts show flags.
std::string log_hex(std::uint64_t v);
// Begins with the 16 bytes "SQLite format 3" and a zero byte.
bool has_sqlite_header_magic(std::span<const std::uint8_t> header);

// A record varint read without judging its form; nullopt when cut short.
struct LogVarint {
  std::uint64_t value;
  std::size_t len;
};
std::optional<LogVarint> read_log_varint(std::span<const std::uint8_t> bytes);

// The texts of the errors in one operation's payload: the framed reader and
// the plaintext parser word them differently.
struct OpPayloadTexts {
  std::string (*upsert_rowid)(std::size_t payload_len);
  std::string (*delete_rowid)(std::size_t payload_len);
  std::string (*header_size)(std::size_t payload_len);
  std::string (*header_magic)();
};
// Fills the rowid, record, header or delete extension of `op` (its kind
// set) from the operation's payload and extension bytes.
VResult<void> fill_op_payload(ParsedOp& op, std::span<const std::uint8_t> payload,
                              std::span<const std::uint8_t> ext, const OpPayloadTexts& texts);

// One operation from the front of `bytes`: the op and its length, nullopt
// when more bytes are needed, or Corrupt.
VResult<std::optional<std::pair<ParsedOp, std::size_t>>> try_parse_one_op_from_buf(
    std::span<const std::uint8_t> bytes, std::uint64_t commit_ts);
// Exactly `op_count` operations filling `bytes`.
VResult<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t op_count,
                                                        std::uint64_t commit_ts);

// One committed transaction on its way into a frame.
struct LogRecord {
  std::uint64_t tx_timestamp = 0;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(LOG_RECORD_RESERVED, 0);
  std::uint32_t op_count = 0;
  bool has_header = false;
  std::vector<std::uint8_t> portable_changes;
  bool portable_changes_enabled = false;
  bool portable_changes_required = false;

  // Carries an "MVEX" frame.
  bool is_mvex() const { return portable_changes_required || !portable_changes.empty(); }
  // Needs a version-3 log header.
  bool needs_portable_header() const { return is_mvex() || portable_changes_enabled; }
};

// Appends a table-row operation: an upsert of `record`, or a delete when it
// is absent. `table_id` must lie in -2^31..-1.
VResult<void> serialize_table_row(LogRecord& rec, std::int64_t table_id, std::int64_t rowid,
                                  std::optional<std::span<const std::uint8_t>> record,
                                  bool btree_resident,
                                  std::optional<std::span<const std::uint8_t>> extension);
// Appends an index-row upsert or delete of `key`.
VResult<void> serialize_index_row(LogRecord& rec, std::int64_t index_id,
                                  std::span<const std::uint8_t> key, bool deleted,
                                  bool btree_resident,
                                  std::optional<std::span<const std::uint8_t>> extension);
// Appends the header update; at most once per record.
VResult<void> serialize_database_header(LogRecord& rec, std::span<const std::uint8_t> header);

// A frame ready to be written.
struct ComposedFrame {
  // From the log header when the frame goes at offset 0, else from the magic.
  std::vector<std::uint8_t> bytes;
  std::uint32_t checksum = 0;
  // The file offset just past the frame.
  std::uint64_t end_offset = 0;
};
// Frames `rec` for writing at `offset` behind the chain value `chain`. At
// offset 0 `header` (which must be set) goes out with the frame. With
// `enc` the body (extension block and operations) is stored as sealed
// chunks of ENCRYPTED_CHUNK_SIZE plaintext bytes.
VResult<ComposedFrame> compose_frame(LogRecord rec, std::uint64_t offset, LogHeader& header,
                                     std::uint32_t chain,
                                     const io::EncryptionContext* enc = nullptr);
// The 32 bytes every sealed chunk of a frame body is bound to.
std::array<std::uint8_t, 32> encrypted_chunk_ad(std::uint64_t salt, std::uint64_t plaintext_len,
                                                bool last, std::uint32_t op_count,
                                                std::uint64_t commit_ts, std::uint32_t chunk);
// The plaintext of a sealed body of `plaintext_len` bytes.
VResult<std::vector<std::uint8_t>> decrypt_frame_body(const io::EncryptionContext& enc,
                                                      std::span<const std::uint8_t> stored,
                                                      std::uint64_t plaintext_len,
                                                      std::uint64_t salt, std::uint32_t op_count,
                                                      std::uint64_t commit_ts);

namespace log_le {
inline std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t u64(const std::uint8_t* p) {
  return std::uint64_t{u32(p)} | (std::uint64_t{u32(p + 4)} << 32);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace log_le

}  // namespace qorda_core::mvcc
