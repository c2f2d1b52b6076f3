#include "engine/core/types/record_codec.h"

#include <bit>
#include <string>

namespace qorda_core::types::codec {

std::optional<Varint> read_varint_long(std::span<const std::uint8_t> data) {
  std::uint64_t v = 0;
  const std::size_t n = data.size() < 9 ? data.size() : 9;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (i == 8) {
      v = (v << 8) | b;
      // Nine bytes only for values that need them.
      if (v < (std::uint64_t{1} << 56)) return std::nullopt;
      return Varint{v, 9};
    }
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return Varint{v, i + 1};
  }
  return std::nullopt;
}

std::size_t varint_len(std::uint64_t value) {
  if (value >= (std::uint64_t{1} << 56)) return 9;
  std::size_t k = 1;
  while (value >= (std::uint64_t{1} << (7 * k))) ++k;
  return k;
}

std::size_t write_varint(std::uint8_t* out, std::uint64_t value) {
  if (value >= (std::uint64_t{1} << 56)) {
    out[8] = static_cast<std::uint8_t>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[i] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    return 9;
  }
  const std::size_t k = varint_len(value);
  for (std::size_t i = k; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>((value & 0x7f) | (i + 1 == k ? 0 : 0x80));
    value >>= 7;
  }
  return k;
}

VResult<std::pair<ValueRef, std::size_t>> read_value_serial_type(std::span<const std::uint8_t> data,
                                                                 std::uint64_t serial_type) {
  static constexpr std::size_t kIntWidth[] = {0, 1, 2, 3, 4, 6, 8};
  switch (serial_type) {
    case 0:
      return std::pair{ValueRef::null(), std::size_t{0}};
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      const std::size_t w = kIntWidth[serial_type];
      if (data.size() < w) {
        return ombry::err(VarloError::corrupt("Invalid " + std::to_string(w) + "-byte int"));
      }
      return std::pair{ValueRef::integer(read_be_signed(data.data(), w)), w};
    }
    case 7: {
      if (data.size() < 8) return ombry::err(VarloError::corrupt("Invalid 8-byte float"));
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | data[i];
      return std::pair{ValueRef::from_f64(std::bit_cast<double>(bits)), std::size_t{8}};
    }
    case 8:
      return std::pair{ValueRef::integer(0), std::size_t{0}};
    case 9:
      return std::pair{ValueRef::integer(1), std::size_t{0}};
    case 10:
    case 11:
      return ombry::err(VarloError::corrupt("Invalid serial type for integer"));
    default:
      break;
  }
  if (serial_type % 2 == 0) {
    const std::uint64_t n = (serial_type - 12) / 2;
    if (data.size() < n) return ombry::err(VarloError::corrupt("Invalid Blob value"));
    return std::pair{ValueRef::blob(data.first(static_cast<std::size_t>(n))),
                     static_cast<std::size_t>(n)};
  }
  const std::uint64_t n = (serial_type - 13) / 2;
  if (data.size() < n) {
    return ombry::err(VarloError::corrupt("Invalid String value, length " +
                                          std::to_string(data.size()) + " < expected length " +
                                          std::to_string(n)));
  }
  const auto bytes = data.first(static_cast<std::size_t>(n));
  return std::pair{
      ValueRef::text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
      static_cast<std::size_t>(n)};
}

}  // namespace qorda_core::types::codec
