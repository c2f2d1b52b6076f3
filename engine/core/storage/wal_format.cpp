#include "engine/core/storage/wal_format.h"

#include <cstring>
#include <string>

#include "engine/core/storage/crc32c.h"

namespace qorda_core::storage {
namespace {

inline std::uint32_t load_native32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <bool Swap>
WalChecksum checksum_words(WalChecksum seed, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s0 = seed.first, s1 = seed.second;
  // One step over the next pair of words.
  auto pair = [&] {
    std::uint32_t x0 = load_native32(p), x1 = load_native32(p + 4);
    if constexpr (Swap) {
      x0 = __builtin_bswap32(x0);
      x1 = __builtin_bswap32(x1);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
    p += 8;
  };
  // Four pairs per turn: the dependency chain is serial, but fewer loop
  // tests and independent loads help the recovery scan.
  while (n >= 32) {
    for (int k = 0; k < 4; ++k) pair();
    n -= 32;
  }
  while (n >= 8) {
    pair();
    n -= 8;
  }
  return {s0, s1};
}

}  // namespace

std::string WalHeader::to_string() const {
  return "WalHeader { magic: " + std::to_string(magic) +
         ", file_format: " + std::to_string(file_format) +
         ", page_size: " + std::to_string(page_size) +
         ", checkpoint_seq: " + std::to_string(checkpoint_seq) +
         ", salt_1: " + std::to_string(salt_1) + ", salt_2: " + std::to_string(salt_2) +
         ", checksum_1: " + std::to_string(checksum_1) +
         ", checksum_2: " + std::to_string(checksum_2) + " }";
}

bool is_valid_wal_page_size(std::uint64_t page_size) {
  return page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
}

WalChecksum wal_checksum(WalChecksum seed, std::span<const std::uint8_t> data,
                         bool big_endian_words) {
  // Words are taken in the byte order the magic names; on a little-endian
  // host big-endian words need a swap, and the reverse.
  const bool swap = big_endian_words == kHostLittle;
  return swap ? checksum_words<true>(seed, data.data(), data.size())
              : checksum_words<false>(seed, data.data(), data.size());
}

void encode_wal_header(const WalHeader& h, std::span<std::uint8_t, WAL_HEADER_SIZE> out) {
  std::uint8_t* p = out.data();
  store_be32(p + 0, h.magic);
  store_be32(p + 4, h.file_format);
  store_be32(p + 8, h.page_size);
  store_be32(p + 12, h.checkpoint_seq);
  store_be32(p + 16, h.salt_1);
  store_be32(p + 20, h.salt_2);
  store_be32(p + 24, h.checksum_1);
  store_be32(p + 28, h.checksum_2);
}

WalHeader decode_wal_header(std::span<const std::uint8_t, WAL_HEADER_SIZE> in) {
  const std::uint8_t* p = in.data();
  WalHeader h;
  h.magic = load_be32(p + 0);
  h.file_format = load_be32(p + 4);
  h.page_size = load_be32(p + 8);
  h.checkpoint_seq = load_be32(p + 12);
  h.salt_1 = load_be32(p + 16);
  h.salt_2 = load_be32(p + 20);
  h.checksum_1 = load_be32(p + 24);
  h.checksum_2 = load_be32(p + 28);
  return h;
}

WalChecksum wal_header_checksum(const WalHeader& h) {
  std::uint8_t bytes[WAL_HEADER_SIZE];
  encode_wal_header(h, std::span<std::uint8_t, WAL_HEADER_SIZE>(bytes));
  return wal_checksum({0, 0}, std::span<const std::uint8_t>(bytes, 24), h.big_endian_checksum());
}

void wal_header_seal(WalHeader& h) {
  auto [c1, c2] = wal_header_checksum(h);
  h.checksum_1 = c1;
  h.checksum_2 = c2;
}

std::optional<WalHeader> validate_wal_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < WAL_HEADER_SIZE) return std::nullopt;
  WalHeader h = decode_wal_header(bytes.first<WAL_HEADER_SIZE>());
  if ((h.magic & ~1u) != WAL_MAGIC_LE) return std::nullopt;
  if (!is_valid_wal_page_size(h.page_size)) return std::nullopt;
  if (wal_header_checksum(h) != h.checksum()) return std::nullopt;
  return h;
}

std::pair<WalFrameHeader, std::span<const std::uint8_t>> parse_wal_frame_header(
    std::span<const std::uint8_t> frame) {
  const std::uint8_t* p = frame.data();
  WalFrameHeader f;
  f.page_number = load_be32(p + 0);
  f.db_size = load_be32(p + 4);
  f.salt_1 = load_be32(p + 8);
  f.salt_2 = load_be32(p + 12);
  f.checksum_1 = load_be32(p + 16);
  f.checksum_2 = load_be32(p + 20);
  return {f, frame.subspan(WAL_FRAME_HEADER_SIZE)};
}

WalChecksum encode_wal_frame(const WalHeader& header, WalChecksum previous, std::uint32_t page_no,
                             std::uint32_t db_size, std::span<const std::uint8_t> image,
                             std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  if (image.data() != p + WAL_FRAME_HEADER_SIZE)
    std::memcpy(p + WAL_FRAME_HEADER_SIZE, image.data(), image.size());
  store_be32(p + 0, page_no);
  store_be32(p + 4, db_size);
  store_be32(p + 8, header.salt_1);
  store_be32(p + 12, header.salt_2);
  const bool be = header.big_endian_checksum();
  WalChecksum c = wal_checksum(previous, std::span<const std::uint8_t>(p, 8), be);
  c = wal_checksum(c, std::span<const std::uint8_t>(p + WAL_FRAME_HEADER_SIZE, image.size()), be);
  store_be32(p + 16, c.first);
  store_be32(p + 20, c.second);
  return c;
}

std::optional<WalChecksum> verify_wal_frame(const WalHeader& header, WalChecksum previous,
                                            std::span<const std::uint8_t> frame) {
  auto [fh, image] = parse_wal_frame_header(frame);
  if (fh.page_number == 0) return std::nullopt;
  if (fh.salt_1 != header.salt_1 || fh.salt_2 != header.salt_2) return std::nullopt;
  const bool be = header.big_endian_checksum();
  WalChecksum c = wal_checksum(previous, frame.first(8), be);
  c = wal_checksum(c, image, be);
  if (c != fh.checksum()) return std::nullopt;
  return c;
}

VResult<std::optional<DatabaseIdentity>> database_identity_from_header(
    std::span<const std::uint8_t> header) {
  if (header.size() < 100) return std::optional<DatabaseIdentity>{};
  static constexpr char kMagic[16] = "SQLite format 3";  // with its zero byte
  // An encrypted file stores its encryption header in place of the magic;
  // the rest of the 100 bytes is the header in clear.
  if (std::memcmp(header.data(), kMagic, 16) != 0 && std::memcmp(header.data(), "Qorda", 5) != 0)
    return ombry::err(VarloError::corrupt("database header magic mismatch"));
  DatabaseIdentity id;
  id.page_count = load_be32(header.data() + 28);
  id.header_crc32c = crc32c(header.first(100));
  return std::optional<DatabaseIdentity>{id};
}

std::string coordination_path_for_wal_path(std::string_view wal_path) {
  std::string out(wal_path);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, "-wal") == 0) out.resize(out.size() - 4);
  out += "-qshm";
  return out;
}

}  // namespace qorda_core::storage
