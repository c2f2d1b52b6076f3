// Byte layout of the write-ahead log: the 32-byte header, the 24-byte frame
// header before every page image, the cumulative checksum that chains the
// frames, and the fingerprint of the main database header used by the shared
// coordination. This file is the one definition of that layout; everything
// else encodes and decodes through it. Pure functions, safe from any thread.
//
// All integers in the file are big-endian. The checksum reads the data as
// 32-bit words in the byte order chosen by the low bit of the magic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/error/error.h"

namespace qorda_core::storage {

inline constexpr std::uint32_t WAL_HEADER_SIZE = 32;
inline constexpr std::uint32_t WAL_FRAME_HEADER_SIZE = 24;
// Magic with little-endian checksum words; writers always use it.
inline constexpr std::uint32_t WAL_MAGIC_LE = 0x377F0682u;
// Magic with big-endian checksum words; accepted on read.
inline constexpr std::uint32_t WAL_MAGIC_BE = 0x377F0683u;
inline constexpr std::uint32_t WAL_FILE_FORMAT = 3007000u;

// Checksum pair (s0, s1); also the seed of the next frame.
using WalChecksum = std::pair<std::uint32_t, std::uint32_t>;

struct WalHeader {
  std::uint32_t magic = WAL_MAGIC_LE;
  std::uint32_t file_format = WAL_FILE_FORMAT;
  std::uint32_t page_size = 0;
  std::uint32_t checkpoint_seq = 0;
  std::uint32_t salt_1 = 0;
  std::uint32_t salt_2 = 0;
  std::uint32_t checksum_1 = 0;
  std::uint32_t checksum_2 = 0;

  bool big_endian_checksum() const { return (magic & 1u) != 0; }
  WalChecksum checksum() const { return {checksum_1, checksum_2}; }
  bool operator==(const WalHeader&) const = default;
  std::string to_string() const;
};

struct WalFrameHeader {
  std::uint32_t page_number = 0;
  // Database size in pages after the commit, on a commit frame; else 0.
  std::uint32_t db_size = 0;
  std::uint32_t salt_1 = 0;
  std::uint32_t salt_2 = 0;
  std::uint32_t checksum_1 = 0;
  std::uint32_t checksum_2 = 0;

  bool is_commit_frame() const { return db_size != 0; }
  WalChecksum checksum() const { return {checksum_1, checksum_2}; }
  bool operator==(const WalFrameHeader&) const = default;
};

// The main database header at one moment: its page count and the CRC-32C
// of its first 100 bytes.
struct DatabaseIdentity {
  std::uint32_t page_count = 0;
  std::uint32_t header_crc32c = 0;
  bool operator==(const DatabaseIdentity&) const = default;
};

// Whether `page_size` is a power of two in 512..=65536.
bool is_valid_wal_page_size(std::uint64_t page_size);

// Byte offset of frame `frame` (1-based) in a log of `page_size` pages.
constexpr std::uint64_t wal_frame_offset(std::uint64_t frame, std::uint64_t page_size) {
  return WAL_HEADER_SIZE + (frame - 1) * (page_size + WAL_FRAME_HEADER_SIZE);
}

// Continues the checksum `seed` over `data` (length a multiple of 8).
WalChecksum wal_checksum(WalChecksum seed, std::span<const std::uint8_t> data,
                         bool big_endian_words);

// The checksum of header bytes 0..24 from seed (0, 0).
WalChecksum wal_header_checksum(const WalHeader& h);
// Sets the header's checksum fields from its other fields.
void wal_header_seal(WalHeader& h);

void encode_wal_header(const WalHeader& h, std::span<std::uint8_t, WAL_HEADER_SIZE> out);
WalHeader decode_wal_header(std::span<const std::uint8_t, WAL_HEADER_SIZE> in);

// The header when `bytes` (at least 32) hold a valid one: magic 0x377F0682
// or 0x377F0683, page size a power of two in 512..=65536, checksum right.
// The format version and the salts are not tested.
std::optional<WalHeader> validate_wal_header(std::span<const std::uint8_t> bytes);

// Decodes the 24-byte frame header at the start of `frame`; the rest of the
// slice (the page image when a whole frame is passed) comes back beside it.
// `frame` must hold at least 24 bytes.
std::pair<WalFrameHeader, std::span<const std::uint8_t>> parse_wal_frame_header(
    std::span<const std::uint8_t> frame);

// Writes one whole frame (header and image) into `out` (page size + 24
// bytes) and answers the checksum after it. `image` must be exactly
// out.size() - 24 bytes long, a multiple of 8.
WalChecksum encode_wal_frame(const WalHeader& header, WalChecksum previous, std::uint32_t page_no,
                             std::uint32_t db_size, std::span<const std::uint8_t> image,
                             std::span<std::uint8_t> out);

// Checks a frame in place against the header's salts and the running
// checksum; answers the checksum after it when it belongs to the log.
std::optional<WalChecksum> verify_wal_frame(const WalHeader& header, WalChecksum previous,
                                            std::span<const std::uint8_t> frame);

// The identity of a database header (first 100 bytes or more). Fewer than
// 100 bytes give none; a wrong magic is Corrupt "database header magic
// mismatch".
VResult<std::optional<DatabaseIdentity>> database_identity_from_header(
    std::span<const std::uint8_t> header);

// "<wal path without a trailing -wal>-qshm".
std::string coordination_path_for_wal_path(std::string_view wal_path);

// Big-endian helpers shared by the log's code.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace qorda_core::storage
