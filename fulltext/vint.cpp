#include "fulltext/vint.h"

namespace ombry::fulltext {

IoError fill_error() { return IoError::unexpected_eof("failed to fill whole buffer"); }

namespace {

IoError vint_eof() { return IoError::invalid_data("Reach end of buffer while reading VInt"); }

template <class T>
Result<T, IoError> read_fixed(ByteReader& r) {
  if (r.remaining() < sizeof(T)) return err(fill_error());
  T v;
  std::memcpy(&v, r.rest().data(), sizeof(T));
  r.advance(sizeof(T));
  return v;
}

}  // namespace

Result<uint8_t, IoError> ByteReader::read_u8() { return read_fixed<uint8_t>(*this); }
Result<uint16_t, IoError> ByteReader::read_u16() { return read_fixed<uint16_t>(*this); }
Result<uint32_t, IoError> ByteReader::read_u32() { return read_fixed<uint32_t>(*this); }
Result<uint64_t, IoError> ByteReader::read_u64() { return read_fixed<uint64_t>(*this); }

Result<std::span<const uint8_t>, IoError> ByteReader::read_bytes(size_t n) {
  if (remaining() < n) return err(fill_error());
  auto out = rest_.first(n);
  advance(n);
  return out;
}

Result<void, IoError> write_u32_le(Write& w, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return w.write_all(b);
}

Result<void, IoError> write_u64_le(Write& w, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return w.write_all(b);
}

size_t VInt::serialize_into(uint64_t value, uint8_t out[kMaxBytes]) {
  size_t n = 0;
  while (value >= 128) {
    out[n++] = static_cast<uint8_t>(value & 0x7f);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}

void VInt::serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxBytes];
  size_t n = serialize_into(value, buf);
  out.insert(out.end(), buf, buf + n);
}

Result<void, IoError> VInt::serialize(uint64_t value, Write& w) {
  uint8_t buf[kMaxBytes];
  size_t n = serialize_into(value, buf);
  return w.write_all({buf, n});
}

Result<uint64_t, IoError> VInt::deserialize(ByteReader& r) {
  uint64_t result = 0;
  for (size_t i = 0;; ++i) {
    if (r.at_end()) return err(vint_eof());
    uint8_t b = r.rest()[0];
    r.advance(1);
    if (i == kMaxBytes - 1 && (b & 0x7e) != 0) {
      // The tenth byte may only carry bit 63.
      return err(IoError::invalid_data("VInt does not fit in 64 bits"));
    }
    result |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return result;
    if (i == kMaxBytes - 1) return err(IoError::invalid_data("VInt longer than 10 bytes"));
  }
}

Result<uint32_t, IoError> VInt::deserialize_u32(ByteReader& r) {
  uint32_t result = 0;
  for (size_t i = 0;; ++i) {
    if (r.at_end()) return err(vint_eof());
    uint8_t b = r.rest()[0];
    r.advance(1);
    if (i == 4 && (b & 0x70) != 0) {
      return err(IoError::invalid_data("VInt does not fit in 32 bits"));
    }
    result |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return result;
    if (i == 4) return err(IoError::invalid_data("VInt longer than 5 bytes"));
  }
}

void VIntU128::serialize_into_vec(unsigned __int128 value, std::vector<uint8_t>& out) {
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value & 0x7f));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value | 0x80));
}

Result<void, IoError> VIntU128::serialize(unsigned __int128 value, Write& w) {
  std::vector<uint8_t> buf;
  serialize_into_vec(value, buf);
  return w.write_all(buf);
}

Result<unsigned __int128, IoError> VIntU128::deserialize(ByteReader& r) {
  unsigned __int128 result = 0;
  for (size_t i = 0;; ++i) {
    if (r.at_end()) return err(vint_eof());
    uint8_t b = r.rest()[0];
    r.advance(1);
    // 19 bytes hold 133 bits; the nineteenth may only carry bits 126 and 127.
    if (i == 18 && (b & 0x7c) != 0) {
      return err(IoError::invalid_data("VInt does not fit in 128 bits"));
    }
    result |= static_cast<unsigned __int128>(b & 0x7f) << (7 * i);
    if (b & 0x80) return result;
    if (i == 18) return err(IoError::invalid_data("VInt longer than 19 bytes"));
  }
}

}  // namespace ombry::fulltext
