// Fixed-width little-endian integers and the engine's variable-length
// integers. `VInt` cuts a value into 7-bit groups, least significant first,
// and sets the high bit on the LAST byte only (a stop bit, the opposite of
// LEB128). A read never goes past the input and never shifts past bit 63.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

// A cursor over bytes; every read checks that enough bytes remain.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : rest_(bytes) {}
  std::span<const uint8_t> rest() const { return rest_; }
  size_t remaining() const { return rest_.size(); }
  bool at_end() const { return rest_.empty(); }

  Result<uint8_t, IoError> read_u8();
  Result<uint16_t, IoError> read_u16();
  Result<uint32_t, IoError> read_u32();
  Result<uint64_t, IoError> read_u64();
  Result<std::span<const uint8_t>, IoError> read_bytes(size_t n);
  void advance(size_t n) { rest_ = rest_.subspan(n); }

 private:
  std::span<const uint8_t> rest_;
};

// The error of a fixed-width read past the end.
IoError fill_error();

inline uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the tree targets little-endian hosts only
}
inline uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
inline void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
Result<void, IoError> write_u32_le(Write& w, uint32_t v);
Result<void, IoError> write_u64_le(Write& w, uint64_t v);

struct VInt {
  static constexpr size_t kMaxBytes = 10;

  // Encodes into a caller's 10-byte buffer; returns the bytes used.
  static size_t serialize_into(uint64_t value, uint8_t out[kMaxBytes]);
  static void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out);
  static Result<void, IoError> serialize(uint64_t value, Write& w);
  // Reads one value from the front of the reader and advances past it. Input
  // consumed before a failure stays consumed.
  static Result<uint64_t, IoError> deserialize(ByteReader& r);
  // The same for values that must fit in 32 bits (at most 5 bytes).
  static Result<uint32_t, IoError> deserialize_u32(ByteReader& r);
};

struct VIntU128 {
  static void serialize_into_vec(unsigned __int128 value, std::vector<uint8_t>& out);
  static Result<void, IoError> serialize(unsigned __int128 value, Write& w);
  static Result<unsigned __int128, IoError> deserialize(ByteReader& r);
};

}  // namespace ombry::fulltext
