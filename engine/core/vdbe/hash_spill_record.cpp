#include "engine/core/vdbe/hash_spill_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "engine/core/types/record_codec.h"

namespace qorda_core::vdbe {

namespace {

using types::Value;
namespace codec = types::codec;

constexpr std::uint8_t kNull = kSpillNull;
constexpr std::uint8_t kInteger = kSpillInteger;
constexpr std::uint8_t kFloat = kSpillFloat;
constexpr std::uint8_t kText = kSpillText;
constexpr std::uint8_t kBlob = kSpillBlob;

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::span<const std::uint8_t> bytes_of(const Value& v) {
  if (v.is_text()) {
    const std::string_view s = v.as_text().value();
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  return {v.as_blob().data(), v.as_blob().size()};
}

std::size_t value_size(const Value& v) {
  if (v.is_null()) return 1;
  if (v.is_numeric()) return 9;
  const std::size_t n = bytes_of(v).size();
  return 1 + codec::varint_len(n) + n;
}

VarloError corrupt(const char* text) { return VarloError::corrupt(text); }

// A varint at the front of `bytes`: Corrupt "Invalid varint" when it runs
// past the end or takes nine bytes for a value below 2^56.
VResult<codec::Varint> read_varint_or_corrupt(std::span<const std::uint8_t> bytes) {
  auto v = codec::read_varint(bytes);
  if (!v) return ombry::err(corrupt("Invalid varint"));
  return *v;
}

// Whether the bytes hold a whole varint (possibly a malformed nine-byte one).
bool varint_complete(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] < 0x80) return true;
  }
  return bytes.size() >= 9;
}

VResult<std::vector<Value>> read_values(std::span<const std::uint8_t> bytes, std::size_t& at) {
  const codec::Varint count = TRY(read_varint_or_corrupt(bytes.subspan(at)));
  at += count.len;
  std::vector<Value> out;
  // Every value takes at least one byte: never reserve for more than remain.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count.value, bytes.size() - at)));
  for (std::uint64_t i = 0; i < count.value; ++i) {
    auto [v, used] = TRY(deserialize_value(bytes.subspan(at)));
    out.push_back(std::move(v));
    at += used;
  }
  return out;
}

}  // namespace

std::size_t serialized_size(const HashEntry& e) {
  std::size_t n =
      16 + codec::varint_len(e.key_values.size()) + codec::varint_len(e.payload_values.size());
  for (const Value& v : e.key_values) n += value_size(v);
  for (const Value& v : e.payload_values) n += value_size(v);
  return n;
}

std::size_t serialized_value_size(const Value& v) { return value_size(v); }

std::size_t serialize_value_to_slice(const Value& v, std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  if (v.is_null()) {
    p[0] = kNull;
    return 1;
  }
  if (auto i = v.as_integer()) {
    p[0] = kInteger;
    put_le64(p + 1, static_cast<std::uint64_t>(*i));
    return 9;
  }
  if (v.is_numeric()) {
    p[0] = kFloat;
    put_le64(p + 1, std::bit_cast<std::uint64_t>(v.as_float().value_or(0.0)));
    return 9;
  }
  const auto b = bytes_of(v);
  p[0] = v.is_text() ? kText : kBlob;
  std::size_t n = 1 + codec::write_varint(p + 1, b.size());
  if (!b.empty()) std::memcpy(p + n, b.data(), b.size());
  return n + b.size();
}

std::size_t serialize_to_slice(const HashEntry& e, std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  put_le64(p, e.hash);
  put_le64(p + 8, static_cast<std::uint64_t>(e.rowid));
  std::size_t at = 16;
  // A varint may take nine bytes: write it into a scratch when the slice
  // ends sooner.
  auto count = [&](std::size_t n) {
    std::uint8_t tmp[9];
    const std::size_t len = codec::write_varint(tmp, n);
    std::memcpy(p + at, tmp, len);
    at += len;
  };
  count(e.key_values.size());
  for (const Value& v : e.key_values) at += serialize_value_to_slice(v, out.subspan(at));
  count(e.payload_values.size());
  for (const Value& v : e.payload_values) at += serialize_value_to_slice(v, out.subspan(at));
  return at;
}

VResult<std::pair<Value, std::size_t>> deserialize_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ombry::err(corrupt("HashEntry: unexpected end of buffer"));
  const std::uint8_t tag = bytes[0];
  switch (tag) {
    case kNull:
      return std::pair{Value::null(), std::size_t{1}};
    case kInteger:
      if (bytes.size() < 9) return ombry::err(corrupt("HashEntry: buffer too small for integer"));
      return std::pair{Value::integer(static_cast<std::int64_t>(get_le64(bytes.data() + 1))),
                       std::size_t{9}};
    case kFloat:
      if (bytes.size() < 9) return ombry::err(corrupt("HashEntry: buffer too small for float"));
      return std::pair{Value::from_f64(std::bit_cast<double>(get_le64(bytes.data() + 1))),
                       std::size_t{9}};
    case kText:
    case kBlob: {
      const codec::Varint len = TRY(read_varint_or_corrupt(bytes.subspan(1)));
      const std::size_t start = 1 + len.len;
      if (len.value > bytes.size() - start) {
        return ombry::err(corrupt(tag == kText ? "HashEntry: buffer too small for text"
                                               : "HashEntry: buffer too small for blob"));
      }
      const auto body = bytes.subspan(start, static_cast<std::size_t>(len.value));
      const std::size_t used = start + body.size();
      if (tag == kText) {
        return std::pair{Value::text(std::string(body.begin(), body.end())), used};
      }
      return std::pair{Value::blob(types::Blob(body.begin(), body.end())), used};
    }
    default:
      return ombry::err(
          VarloError::corrupt("HashEntry: unknown value type " + std::to_string(tag)));
  }
}

VResult<std::pair<HashEntry, std::size_t>> deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return ombry::err(corrupt("HashEntry: buffer too small for header"));
  HashEntry e;
  e.hash = get_le64(bytes.data());
  e.rowid = static_cast<std::int64_t>(get_le64(bytes.data() + 8));
  std::size_t at = 16;
  e.key_values = TRY(read_values(bytes, at));
  e.payload_values = TRY(read_values(bytes, at));
  return std::pair{std::move(e), at};
}

std::vector<std::uint8_t> serialize_chunk(std::span<const HashEntry> entries) {
  std::vector<std::size_t> sizes;
  sizes.reserve(entries.size());
  std::size_t total = 0;
  for (const HashEntry& e : entries) {
    sizes.push_back(serialized_size(e));
    total += codec::varint_len(sizes.back()) + sizes.back();
  }
  std::vector<std::uint8_t> out(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t tmp[9];
    const std::size_t len = codec::write_varint(tmp, sizes[i]);
    std::memcpy(out.data() + at, tmp, len);
    at += len;
    at += serialize_to_slice(entries[i], std::span(out).subspan(at, sizes[i]));
  }
  return out;
}

VResult<ChunkParse> parse_build_chunk_bytes(std::span<const std::uint8_t> bytes) {
  ChunkParse out;
  while (out.consumed < bytes.size()) {
    const auto rest = bytes.subspan(out.consumed);
    if (!varint_complete(rest)) break;
    const codec::Varint size = TRY(read_varint_or_corrupt(rest));
    if (size.value > rest.size() - size.len) break;
    const auto record = rest.subspan(size.len, static_cast<std::size_t>(size.value));
    auto [e, used] = TRY(deserialize(record));
    if (used != record.size()) {
      return ombry::err(corrupt("HashEntry: record shorter than its size"));
    }
    out.entries.push_back(std::move(e));
    out.consumed += size.len + record.size();
  }
  return out;
}

VResult<std::vector<HashEntry>> parse_probe_chunk(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t expected_entries) {
  std::vector<HashEntry> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto rest = bytes.subspan(at);
    if (!varint_complete(rest)) {
      return ombry::err(VarloError::internal("truncated grace probe spill chunk header"));
    }
    const codec::Varint size = TRY(read_varint_or_corrupt(rest));
    if (size.value > rest.size() - size.len) {
      return ombry::err(VarloError::internal("truncated grace probe spill chunk payload"));
    }
    const auto record = rest.subspan(size.len, static_cast<std::size_t>(size.value));
    auto [e, used] = TRY(deserialize(record));
    if (used != record.size()) {
      return ombry::err(corrupt("HashEntry: record shorter than its size"));
    }
    out.push_back(std::move(e));
    at += size.len + record.size();
  }
  if (out.size() != expected_entries) {
    return ombry::err(VarloError::internal(
        "grace probe spill chunk entry count mismatch: expected " +
        std::to_string(expected_entries) + ", got " + std::to_string(out.size())));
  }
  return out;
}

}  // namespace qorda_core::vdbe
