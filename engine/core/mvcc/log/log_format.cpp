#include "engine/core/mvcc/log/log_format.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/core/storage/crc32c.h"
#include "engine/core/types/record_codec.h"

namespace qorda_core::mvcc {

namespace {

using namespace log_le;

VarloError corrupt(std::string text) { return VarloError::corrupt(std::move(text)); }

constexpr std::uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                           'o', 'r', 'm', 'a', 't', ' ', '3', 0};

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t tmp[9];
  const std::size_t n = types::codec::write_varint(tmp, v);
  out.insert(out.end(), tmp, tmp + n);
}

VResult<void> bump_op_count(LogRecord& rec) {
  if (rec.op_count == std::numeric_limits<std::uint32_t>::max()) {
    return ombry::err(VarloError::internal("logical log op_count exceeds u32"));
  }
  ++rec.op_count;
  return {};
}

void check_table_id(std::int64_t id) {
  if (id >= 0 || id < std::numeric_limits<std::int32_t>::min()) {
    fatal("logical log table id outside the 32-bit negative range");
  }
}

void append_op_header(LogRecord& rec, OpTag tag, std::uint8_t flags, std::int32_t table_id) {
  const std::size_t at = rec.buf.size();
  rec.buf.resize(at + 6);
  rec.buf[at] = static_cast<std::uint8_t>(tag);
  rec.buf[at + 1] = flags;
  put32(&rec.buf[at + 2], static_cast<std::uint32_t>(table_id));
}

// Skips one protobuf field of `wire` type; false for a wire type it cannot
// skip.
VResult<bool> skip_proto_field(std::span<const std::uint8_t> b, std::size_t& pos,
                               std::uint64_t wire) {
  if (wire == 0) {
    TRY(read_proto_varint_from_buf(b, pos));
    return true;
  }
  if (wire == 2) {
    const std::uint64_t len = TRY(read_proto_varint_from_buf(b, pos));
    if (len > b.size() - pos) {
      return ombry::err(corrupt("protobuf length-delimited field exceeds extension"));
    }
    pos += static_cast<std::size_t>(len);
    return true;
  }
  return false;
}

}  // namespace

std::string log_hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

bool has_sqlite_header_magic(std::span<const std::uint8_t> h) {
  return h.size() >= 16 && std::memcmp(h.data(), kSqliteMagic, 16) == 0;
}

std::array<std::uint8_t, LOG_HEADER_SIZE> LogHeader::encode() {
  std::array<std::uint8_t, LOG_HEADER_SIZE> b{};
  put32(&b[0], LOG_MAGIC);
  b[4] = version;
  b[5] = flags;
  put16(&b[6], header_size);
  put64(&b[8], salt);
  std::copy(reserved.begin(), reserved.end(), b.begin() + 16);
  header_checksum = storage::crc32c(b);
  put32(&b[52], header_checksum);
  return b;
}

HeaderParse parse_log_header(std::span<const std::uint8_t> b) {
  HeaderParse out;
  if (b.size() < LOG_HEADER_SIZE) {
    out.kind = HeaderCheck::NoLog;
    return out;
  }
  if (std::all_of(b.begin(), b.begin() + LOG_HEADER_SIZE, [](std::uint8_t x) { return x == 0; })) {
    out.kind = HeaderCheck::NoLog;
    return out;
  }
  LogHeader& h = out.header;
  h.version = b[4];
  h.flags = b[5];
  h.header_size = u16(&b[6]);
  h.salt = u64(&b[8]);
  std::copy(b.begin() + 16, b.begin() + 52, h.reserved.begin());
  h.header_checksum = u32(&b[52]);
  out.kind = HeaderCheck::Invalid;
  if (h.header_size != LOG_HEADER_SIZE) {
    out.reason = "Logical log header too small";
    return out;
  }
  if (u32(&b[0]) != LOG_MAGIC) {
    out.reason = "Invalid logical log magic";
    return out;
  }
  if (h.version != 2 && h.version != 3) {
    out.reason = "Unsupported logical log version " + std::to_string(h.version);
    return out;
  }
  if (h.flags > 1) {
    out.reason = "Invalid logical log header flags";
    return out;
  }
  std::array<std::uint8_t, LOG_HEADER_SIZE> z{};
  std::copy(b.begin(), b.begin() + LOG_HEADER_SIZE, z.begin());
  put32(&z[52], 0);
  if (storage::crc32c(z) != h.header_checksum) {
    out.reason = "Logical log header checksum mismatch";
    return out;
  }
  if (std::any_of(h.reserved.begin(), h.reserved.end(), [](std::uint8_t x) { return x != 0; })) {
    out.reason = "Logical log header reserved bytes must be zero";
    return out;
  }
  out.kind = HeaderCheck::Valid;
  return out;
}

std::uint32_t derive_initial_crc(std::uint64_t salt) {
  std::uint8_t b[8];
  put64(b, salt);
  return storage::crc32c(b);
}

void write_proto_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

void write_proto_bytes(std::uint32_t field, std::span<const std::uint8_t> bytes,
                       std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(field * 8 + 2));
  write_proto_varint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

VResult<std::uint64_t> read_proto_varint_from_buf(std::span<const std::uint8_t> bytes,
                                                  std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return ombry::err(corrupt("truncated protobuf varint"));
    const std::uint8_t b = bytes[pos++];
    // The tenth byte holds bit 63 alone.
    if (i == 9 && b > 1) return ombry::err(corrupt("protobuf varint overflows u64"));
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return ombry::err(corrupt("protobuf varint overflows u64"));
}

std::vector<std::uint8_t> encode_delete_portable_extension(
    std::optional<std::span<const std::uint8_t>> identity,
    std::optional<std::span<const std::uint8_t>> primary_key, std::optional<std::int64_t> rowid) {
  std::vector<std::uint8_t> out;
  if (identity && !identity->empty()) write_proto_bytes(1, *identity, out);
  if (primary_key && !primary_key->empty()) write_proto_bytes(2, *primary_key, out);
  if (rowid) {
    out.push_back(0x18);
    write_proto_varint(zigzag_encode(*rowid), out);
  }
  return out;
}

VResult<DeleteExtension> decode_delete_portable_extension(std::span<const std::uint8_t> ext) {
  DeleteExtension out;
  std::size_t pos = 0;
  while (pos < ext.size()) {
    const std::uint64_t key = TRY(read_proto_varint_from_buf(ext, pos));
    const std::uint64_t field = key >> 3;
    const std::uint64_t wire = key & 7;
    if ((field == 1 || field == 2) && wire == 2) {
      const std::uint64_t len = TRY(read_proto_varint_from_buf(ext, pos));
      if (len > std::numeric_limits<std::size_t>::max() - pos) {
        return ombry::err(corrupt(field == 1 ? "delete identity record length overflow"
                                             : "delete PK record length overflow"));
      }
      if (pos + len > ext.size()) {
        return ombry::err(corrupt(field == 1 ? "delete identity record exceeds op extension"
                                             : "delete PK record exceeds op extension"));
      }
      std::vector<std::uint8_t> bytes(ext.begin() + static_cast<std::ptrdiff_t>(pos),
                                      ext.begin() + static_cast<std::ptrdiff_t>(pos + len));
      (field == 1 ? out.identity : out.primary_key) = std::move(bytes);
      pos += static_cast<std::size_t>(len);
      continue;
    }
    if (field == 3 && wire == 0) {
      out.rowid = zigzag_decode(TRY(read_proto_varint_from_buf(ext, pos)));
      continue;
    }
    if (!TRY(skip_proto_field(ext, pos, wire))) {
      return ombry::err(
          corrupt("unsupported protobuf wire type in op extension: " + std::to_string(wire)));
    }
  }
  return out;
}

VResult<std::vector<std::uint8_t>> find_extension_payload(std::span<const std::uint8_t> block,
                                                          std::uint32_t record_count) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < record_count; ++i) {
    if (block.size() - pos < 8) return ombry::err(corrupt("extension record header is truncated"));
    const std::uint16_t type = u16(&block[pos]);
    const std::uint16_t flags = u16(&block[pos + 2]);
    const std::uint32_t len = u32(&block[pos + 4]);
    pos += 8;
    if (flags != 0) {
      return ombry::err(corrupt("unsupported extension flags for type " + std::to_string(type) +
                                ": " + log_hex(flags)));
    }
    if (len > block.size() - pos) {
      return ombry::err(corrupt("extension record payload is truncated"));
    }
    if (type == EXTENSION_PORTABLE_CHANGES) {
      out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(pos),
                 block.begin() + static_cast<std::ptrdiff_t>(pos + len));
    }
    pos += len;
  }
  if (pos != block.size()) return ombry::err(corrupt("extension block has trailing bytes"));
  return out;
}

VResult<std::uint64_t> encrypted_payload_blob_size(std::uint64_t plaintext,
                                                   std::uint64_t chunk_size, std::uint64_t tag,
                                                   std::uint64_t nonce) {
  if (plaintext == 0) return std::uint64_t{0};
  if (chunk_size == 0) fatal("chunk size must be non-zero");
  const std::uint64_t chunks = (plaintext - 1) / chunk_size + 1;
  const std::uint64_t last = plaintext - (chunks - 1) * chunk_size;
  auto size_overflow = [&] {
    return ombry::err(
        corrupt("encrypted chunk size overflow: plaintext=" + std::to_string(plaintext) +
                ", tag=" + std::to_string(tag) + ", nonce=" + std::to_string(nonce)));
  };
  if (chunk_size > UINT64_MAX - tag || chunk_size + tag > UINT64_MAX - nonce)
    return size_overflow();
  const std::uint64_t full = chunk_size + tag + nonce;
  if (chunks - 1 != 0 && full > UINT64_MAX / (chunks - 1)) {
    return ombry::err(
        corrupt("encrypted chunk offset overflow: chunk_index=" + std::to_string(chunks - 1) +
                ", chunk_size=" + std::to_string(chunk_size)));
  }
  const std::uint64_t body = (chunks - 1) * full;
  const std::uint64_t tail = last + tag + nonce;
  if (body > UINT64_MAX - tail) return ombry::err(corrupt("encrypted payload total size overflow"));
  return body + tail;
}

std::optional<LogVarint> read_log_varint(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i >= b.size()) return std::nullopt;
    if (i == 8) return LogVarint{(v << 8) | b[i], 9};
    v = (v << 7) | (b[i] & 0x7fu);
    if ((b[i] & 0x80) == 0) return LogVarint{v, i + 1};
  }
  return std::nullopt;
}

VResult<void> fill_op_payload(ParsedOp& op, std::span<const std::uint8_t> payload,
                              std::span<const std::uint8_t> ext, const OpPayloadTexts& texts) {
  switch (op.kind) {
    case OpTag::UpsertTableRow:
    case OpTag::DeleteTableRow: {
      const bool upsert = op.kind == OpTag::UpsertTableRow;
      auto r = read_log_varint(payload);
      if (!r) {
        return ombry::err(corrupt(upsert ? texts.upsert_rowid(payload.size())
                                         : texts.delete_rowid(payload.size())));
      }
      op.rowid = static_cast<std::int64_t>(r->value);
      op.record.assign(payload.begin() + static_cast<std::ptrdiff_t>(r->len), payload.end());
      if (!upsert && !ext.empty()) op.extension = TRY(decode_delete_portable_extension(ext));
      return {};
    }
    case OpTag::UpsertIndexRow:
    case OpTag::DeleteIndexRow:
      op.record.assign(payload.begin(), payload.end());
      return {};
    case OpTag::UpdateHeader:
      if (payload.size() != DATABASE_HEADER_SIZE) {
        return ombry::err(corrupt(texts.header_size(payload.size())));
      }
      if (!has_sqlite_header_magic(payload)) return ombry::err(corrupt(texts.header_magic()));
      op.header.assign(payload.begin(), payload.end());
      return {};
  }
  return {};
}

VResult<std::optional<std::pair<ParsedOp, std::size_t>>> try_parse_one_op_from_buf(
    std::span<const std::uint8_t> b, std::uint64_t commit_ts) {
  using Out = std::optional<std::pair<ParsedOp, std::size_t>>;
  if (b.size() < 6) return Out{};
  const std::uint8_t tag = b[0];
  const std::uint8_t flags = b[1];
  const auto table_id = static_cast<std::int32_t>(u32(&b[2]));
  if (tag > 4) return ombry::err(corrupt("Unknown op tag: " + std::to_string(tag)));
  if (tag == 4 && (flags != 0 || table_id != 0)) {
    return ombry::err(corrupt("Invalid UPDATE_HEADER flags/table_id"));
  }
  if (tag < 4 && (flags > 3 || table_id >= 0)) {
    return ombry::err(corrupt("Invalid op flags or non-negative table_id"));
  }
  std::size_t pos = 6;
  auto len = read_log_varint(b.subspan(pos));
  if (!len) return Out{};
  pos += len->len;
  if (len->value > b.size() - pos) return Out{};
  const auto payload = b.subspan(pos, static_cast<std::size_t>(len->value));
  pos += payload.size();
  std::span<const std::uint8_t> ext;
  if ((flags & OP_FLAG_EXTENSION) != 0) {
    auto elen = read_log_varint(b.subspan(pos));
    if (!elen) return Out{};
    pos += elen->len;
    if (elen->value > b.size() - pos) return Out{};
    ext = b.subspan(pos, static_cast<std::size_t>(elen->value));
    pos += ext.size();
  }
  ParsedOp op;
  op.kind = static_cast<OpTag>(tag);
  op.btree_resident = (flags & OP_FLAG_BTREE_RESIDENT) != 0;
  op.table_id = table_id;
  op.commit_ts = commit_ts;
  static constexpr OpPayloadTexts kTexts = {
      [](std::size_t) { return std::string("rowid_len > payload"); },
      [](std::size_t) { return std::string("DELETE_TABLE payload size mismatch"); },
      [](std::size_t) { return std::string("UPDATE_HEADER wrong payload size"); },
      [] { return std::string("UPDATE_HEADER bad SQLite magic"); },
  };
  TRY(fill_op_payload(op, payload, ext, kTexts));
  return Out{std::pair{std::move(op), pos}};
}

VResult<std::vector<ParsedOp>> parse_ops_from_plaintext(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t op_count,
                                                        std::uint64_t commit_ts) {
  std::vector<ParsedOp> ops;
  ops.reserve(std::min<std::uint32_t>(op_count, 1024));
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < op_count; ++i) {
    auto one = TRY(try_parse_one_op_from_buf(bytes.subspan(pos), commit_ts));
    if (!one) return ombry::err(corrupt("incomplete op in decrypted payload"));
    pos += one->second;
    ops.push_back(std::move(one->first));
  }
  if (pos != bytes.size()) {
    return ombry::err(corrupt("trailing bytes after ops: consumed " + std::to_string(pos) +
                              ", total " + std::to_string(bytes.size())));
  }
  return ops;
}

VResult<void> serialize_table_row(LogRecord& rec, std::int64_t table_id, std::int64_t rowid,
                                  std::optional<std::span<const std::uint8_t>> record,
                                  bool btree_resident,
                                  std::optional<std::span<const std::uint8_t>> extension) {
  check_table_id(table_id);
  TRY(bump_op_count(rec));
  const bool with_ext = extension && !extension->empty();
  const auto flags = static_cast<std::uint8_t>((btree_resident ? OP_FLAG_BTREE_RESIDENT : 0) |
                                               (with_ext ? OP_FLAG_EXTENSION : 0));
  append_op_header(rec, record ? OpTag::UpsertTableRow : OpTag::DeleteTableRow, flags,
                   static_cast<std::int32_t>(table_id));
  const auto rid = static_cast<std::uint64_t>(rowid);
  const std::size_t rid_len = types::codec::varint_len(rid);
  append_varint(rec.buf, rid_len + (record ? record->size() : 0));
  append_varint(rec.buf, rid);
  if (record) rec.buf.insert(rec.buf.end(), record->begin(), record->end());
  if (with_ext) {
    append_varint(rec.buf, extension->size());
    rec.buf.insert(rec.buf.end(), extension->begin(), extension->end());
  }
  return {};
}

VResult<void> serialize_index_row(LogRecord& rec, std::int64_t index_id,
                                  std::span<const std::uint8_t> key, bool deleted,
                                  bool btree_resident,
                                  std::optional<std::span<const std::uint8_t>> extension) {
  check_table_id(index_id);
  TRY(bump_op_count(rec));
  const bool with_ext = extension && !extension->empty();
  const auto flags = static_cast<std::uint8_t>((btree_resident ? OP_FLAG_BTREE_RESIDENT : 0) |
                                               (with_ext ? OP_FLAG_EXTENSION : 0));
  append_op_header(rec, deleted ? OpTag::DeleteIndexRow : OpTag::UpsertIndexRow, flags,
                   static_cast<std::int32_t>(index_id));
  append_varint(rec.buf, key.size());
  rec.buf.insert(rec.buf.end(), key.begin(), key.end());
  if (with_ext) {
    append_varint(rec.buf, extension->size());
    rec.buf.insert(rec.buf.end(), extension->begin(), extension->end());
  }
  return {};
}

VResult<void> serialize_database_header(LogRecord& rec, std::span<const std::uint8_t> header) {
  if (rec.has_header) fatal("DatabaseHeader op appended more than once to a single LogRecord");
  if (header.size() != DATABASE_HEADER_SIZE) fatal("database header must be 100 bytes");
  TRY(bump_op_count(rec));
  append_op_header(rec, OpTag::UpdateHeader, 0, 0);
  rec.buf.push_back(static_cast<std::uint8_t>(DATABASE_HEADER_SIZE));
  rec.buf.insert(rec.buf.end(), header.begin(), header.end());
  rec.has_header = true;
  return {};
}

std::array<std::uint8_t, 32> encrypted_chunk_ad(std::uint64_t salt, std::uint64_t plaintext_len,
                                                bool last, std::uint32_t op_count,
                                                std::uint64_t commit_ts, std::uint32_t chunk) {
  std::array<std::uint8_t, 32> ad{};
  put64(&ad[0], salt);
  put64(&ad[8], last ? plaintext_len : 0);
  put32(&ad[16], op_count);
  put64(&ad[20], commit_ts);
  put32(&ad[28], chunk);
  return ad;
}

namespace {

VResult<std::vector<std::uint8_t>> seal_body(const io::EncryptionContext& enc,
                                             std::span<const std::uint8_t> plain,
                                             std::uint64_t salt, std::uint32_t op_count,
                                             std::uint64_t commit_ts) {
  std::vector<std::uint8_t> out;
  const std::uint64_t n = plain.size();
  for (std::uint64_t at = 0, i = 0; at < n; at += ENCRYPTED_CHUNK_SIZE, ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return ombry::err(VarloError::internal("encrypted payload chunk index exceeds u32"));
    }
    const std::uint64_t len = std::min<std::uint64_t>(ENCRYPTED_CHUNK_SIZE, n - at);
    const bool last = at + len == n;
    const auto ad =
        encrypted_chunk_ad(salt, n, last, op_count, commit_ts, static_cast<std::uint32_t>(i));
    auto [sealed, nonce] = TRY(enc.encrypt_raw_with_ad(
        plain.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(len)), ad));
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
  }
  return out;
}

}  // namespace

VResult<std::vector<std::uint8_t>> decrypt_frame_body(const io::EncryptionContext& enc,
                                                      std::span<const std::uint8_t> stored,
                                                      std::uint64_t plaintext_len,
                                                      std::uint64_t salt, std::uint32_t op_count,
                                                      std::uint64_t commit_ts) {
  const std::size_t tag = io::tag_size(enc.mode());
  const std::size_t nonce = io::nonce_size(enc.mode());
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> chunk;
  std::size_t pos = 0;
  for (std::uint64_t at = 0, i = 0; at < plaintext_len; at += ENCRYPTED_CHUNK_SIZE, ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return ombry::err(corrupt("encrypted payload chunk index exceeds u32"));
    }
    const std::uint64_t len = std::min<std::uint64_t>(ENCRYPTED_CHUNK_SIZE, plaintext_len - at);
    const std::size_t sealed = static_cast<std::size_t>(len) + tag;
    if (stored.size() - pos < sealed + nonce) {
      return ombry::err(corrupt("encrypted chunk index " + std::to_string(i) +
                                " out of range for payload_size=" + std::to_string(plaintext_len)));
    }
    const auto ad = encrypted_chunk_ad(salt, plaintext_len, at + len == plaintext_len, op_count,
                                       commit_ts, static_cast<std::uint32_t>(i));
    TRY(enc.decrypt_raw_with_ad_into(stored.subspan(pos, sealed),
                                     stored.subspan(pos + sealed, nonce), ad, chunk));
    if (chunk.size() != len) {
      return ombry::err(corrupt("decrypted chunk length mismatch: expected " + std::to_string(len) +
                                ", got " + std::to_string(chunk.size())));
    }
    plain.insert(plain.end(), chunk.begin(), chunk.end());
    pos += sealed + nonce;
  }
  if (plain.size() != plaintext_len) {
    return ombry::err(corrupt("encrypted plaintext size mismatch: expected " +
                              std::to_string(plaintext_len) + ", got " +
                              std::to_string(plain.size())));
  }
  return plain;
}

VResult<ComposedFrame> compose_frame(LogRecord rec, std::uint64_t offset, LogHeader& header,
                                     std::uint32_t chain, const io::EncryptionContext* enc) {
  std::vector<std::uint8_t>& buf = rec.buf;
  const std::uint64_t payload_size = buf.size() - LOG_RECORD_RESERVED;
  const bool mvex = rec.is_mvex();
  std::uint64_t ext_size = 0;
  if (mvex) {
    // The embedded end offset depends on the message's own length: encode
    // until the offset written and the offset computed agree.
    auto encode = [&](std::uint64_t end) {
      std::vector<std::uint8_t> body;
      body.push_back(0x08);
      write_proto_varint(end, body);
      body.push_back(0x10);
      write_proto_varint(rec.tx_timestamp, body);
      body.insert(body.end(), rec.portable_changes.begin(), rec.portable_changes.end());
      std::vector<std::uint8_t> msg;
      write_proto_varint(body.size(), msg);
      msg.insert(msg.end(), body.begin(), body.end());
      return msg;
    };
    auto end_for = [&](std::uint64_t msg_len) -> VResult<std::uint64_t> {
      const std::uint64_t plain = 8 + msg_len;
      if (plain > UINT64_MAX - payload_size) {
        return ombry::err(VarloError::internal("portable logical plaintext size overflow"));
      }
      std::uint64_t stored = plain + payload_size;
      if (enc) {
        stored = TRY(encrypted_payload_blob_size(
            stored, ENCRYPTED_CHUNK_SIZE, io::tag_size(enc->mode()), io::nonce_size(enc->mode())));
      }
      const std::uint64_t head = (offset == 0 ? LOG_HEADER_SIZE : 0) + FRAME_EXT_HEADER_SIZE;
      if (stored > UINT64_MAX - head - FRAME_TRAILER_SIZE) {
        return ombry::err(VarloError::internal("portable logical frame size overflow"));
      }
      const std::uint64_t frame = head + stored + FRAME_TRAILER_SIZE;
      if (offset > UINT64_MAX - frame) {
        return ombry::err(VarloError::internal("portable logical frame offset overflow"));
      }
      return offset + frame;
    };
    std::uint64_t end = TRY(end_for(0));
    std::vector<std::uint8_t> msg = encode(end);
    for (;;) {
      const std::uint64_t again = TRY(end_for(msg.size()));
      if (again == end) break;
      end = again;
      msg = encode(end);
    }
    if (msg.size() > std::numeric_limits<std::uint32_t>::max()) {
      return ombry::err(VarloError::internal("Logical log extension record exceeds u32"));
    }
    std::vector<std::uint8_t> ext(16 + 8, 0);
    put16(&ext[16], EXTENSION_PORTABLE_CHANGES);
    put16(&ext[18], 0);
    put32(&ext[20], static_cast<std::uint32_t>(msg.size()));
    ext.insert(ext.end(), msg.begin(), msg.end());
    ext_size = 8 + msg.size();
    buf.insert(buf.begin() + LOG_RECORD_RESERVED, ext.begin(), ext.end());
  }
  const std::size_t head = LOG_RECORD_RESERVED + (mvex ? 16 : 0);
  if (enc) {
    auto body = TRY(seal_body(*enc, std::span<const std::uint8_t>(buf).subspan(head), header.salt,
                              rec.op_count, rec.tx_timestamp));
    buf.resize(head);
    buf.insert(buf.end(), body.begin(), body.end());
  }
  std::uint8_t* fh = &buf[LOG_HEADER_SIZE];
  put32(fh, mvex ? FRAME_MAGIC_EX : FRAME_MAGIC_TX);
  put64(fh + 4, payload_size);
  put32(fh + 12, rec.op_count);
  put64(fh + 16, rec.tx_timestamp);
  if (mvex) {
    put64(fh + 24, ext_size);
    put32(fh + 32, 1);
    put32(fh + 36, 1);
  }
  ComposedFrame out;
  out.checksum =
      storage::crc32c_extend(chain, std::span<const std::uint8_t>(buf).subspan(LOG_HEADER_SIZE));
  const std::size_t at = buf.size();
  buf.resize(at + FRAME_TRAILER_SIZE);
  put32(&buf[at], out.checksum);
  put32(&buf[at + 4], FRAME_END_MARKER);
  if (offset == 0) {
    const auto h = header.encode();
    std::copy(h.begin(), h.end(), buf.begin());
    out.bytes = std::move(buf);
  } else {
    out.bytes.assign(buf.begin() + LOG_HEADER_SIZE, buf.end());
  }
  out.end_offset = offset + out.bytes.size();
  return out;
}

}  // namespace qorda_core::mvcc
