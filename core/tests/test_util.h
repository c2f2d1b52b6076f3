// Helpers shared by the core tests: hex spelling of byte strings, fixed
// clocks, and a payload view of a serialised grain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "core/format/deserialize.h"
#include "core/format/msgpack.h"
#include "core/format/serialize.h"

namespace ombry_core::testing {

// Bytes from hex text; blanks are ignored ("01 00 01").
inline std::vector<std::uint8_t> bytes(std::string_view hex_text) {
  std::string digits;
  for (char c : hex_text)
    if (c != ' ' && c != '\n') digits.push_back(c);
  return *ombry::hex::decode(digits);
}

inline std::string hex(const std::vector<std::uint8_t>& b) { return ombry::hex::encode(b); }

// A blob: header bytes then payload bytes.
inline std::vector<std::uint8_t> blob_of(std::string_view header_hex,
                                         std::string_view payload_hex) {
  auto out = bytes(header_hex);
  auto p = bytes(payload_hex);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Minimal valid header of a fact, for payload tests.
inline std::vector<std::uint8_t> fact_blob(std::string_view payload_hex) {
  return blob_of("01 00 01 0000 00000000", payload_hex);
}

inline std::int64_t fixed_clock() { return 1700000000123; }

// Payload bytes of a serialised grain, or aborts the test run.
template <class G>
std::vector<std::uint8_t> payload_of(const G& g) {
  auto r = format::serialize::serialize_grain(g, fixed_clock);
  if (!r.ok()) return {};
  return std::vector<std::uint8_t>(r->blob.begin() + 9, r->blob.end());
}

// The decoded fields of a serialised grain.
template <class G>
format::deserialize::DeserializedGrain roundtrip(const G& g) {
  auto r = format::serialize::serialize_grain(g, fixed_clock);
  if (!r.ok()) std::abort();
  auto d = format::deserialize::deserialize_blob(r->blob);
  if (!d.ok()) std::abort();
  return std::move(d).value();
}

// The payload decoded as MessagePack, compact keys as stored.
template <class G>
format::msgpack::Map raw_payload(const G& g) {
  auto p = payload_of(g);
  std::size_t used = 0;
  auto v = format::msgpack::decode(p, used);
  if (!v.ok()) std::abort();
  return std::get<format::msgpack::Map>(v->v);
}

// The value stored under a compact key, or nullptr.
inline const format::msgpack::Value* raw_get(const format::msgpack::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (std::get<format::msgpack::Str>(k.v).bytes == key) return &v;
  return nullptr;
}

inline std::vector<std::string> raw_keys(const format::msgpack::Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(std::get<format::msgpack::Str>(k.v).bytes);
  return out;
}

inline std::string raw_hex(const format::msgpack::Value& v) {
  return ombry::hex::encode(format::msgpack::encode(v));
}

}  // namespace ombry_core::testing
