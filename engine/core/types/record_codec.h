// Varints and single serial-type values of the record format, read in place
// and bounded by the slice they are given. Records, comparators and the
// storage layer decode through these; nothing here allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"

namespace qorda_core::types::codec {

// A SQLite varint: 1 to 9 bytes, 7 bits per byte with the high bit as
// continuation, the ninth byte contributing 8 bits. nullopt when it runs past
// the end of `data` or is a nine-byte varint below 2^56 (it would have fit in
// eight bytes).
struct Varint {
  std::uint64_t value;
  std::size_t len;
};
std::optional<Varint> read_varint_long(std::span<const std::uint8_t> data);
// A stored integer: `width` (1 to 8) big-endian bytes of two's complement.
inline std::int64_t read_be_signed(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  return static_cast<std::int64_t>(v << shift) >> shift;
}
// One- and two-byte varints (rowids below 16384, most header sizes and
// serial types) are decoded inline; longer ones out of line.
inline std::optional<Varint> read_varint(std::span<const std::uint8_t> data) {
  if (!data.empty() && data[0] < 0x80) return Varint{data[0], 1};
  if (data.size() >= 2 && data[1] < 0x80)
    return Varint{(std::uint64_t{data[0] & 0x7fu} << 7) | data[1], 2};
  return read_varint_long(data);
}

// Writes `value` at the front of `out` (at least 9 bytes) in the fewest
// bytes; returns the number written.
std::size_t write_varint(std::uint8_t* out, std::uint64_t value);
std::size_t varint_len(std::uint64_t value);

// Decodes one value of `serial_type` from the front of `data` and returns it
// with the number of data bytes it took. Corrupt on short data or the
// reserved types 10 and 11; a NaN real reads as NULL.
VResult<std::pair<ValueRef, std::size_t>> read_value_serial_type(std::span<const std::uint8_t> data,
                                                                 std::uint64_t serial_type);

}  // namespace qorda_core::types::codec
