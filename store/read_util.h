// Small pieces the read files share: a hash as a bound value, a hash from
// a column, a limit bound as a signed integer, a blob decoded.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/format/deserialize.h"
#include "store/db.h"
#include "store/text.h"

namespace ombry_store::read_util {

inline Value hash_value(const Hash& h) {
  return Value::blob(std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end()));
}

// A hash column: a blob of at least 32 bytes, of which the first 32 count.
inline std::optional<Hash> hash_cell(const Row& r, std::size_t i) {
  const auto* b = r.blob_ref(i);
  if (!b || b->size() < Hash::kSize) return std::nullopt;
  std::array<std::uint8_t, Hash::kSize> bytes{};
  std::copy_n(b->begin(), Hash::kSize, bytes.begin());
  return Hash(bytes);
}

inline OmbryError short_hash(std::size_t n) {
  return OmbryError::format("hash requires 32 bytes, got " + std::to_string(n));
}

// An unsigned count bound as a statement limit, saturating.
inline std::int64_t bound(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(n, kMax));
}

inline StoreResult<DeserializedGrain> decode(const std::vector<std::uint8_t>& blob) {
  return ombry_core::format::deserialize::deserialize_blob(blob);
}

// Every row whose column `col` is a blob, decoded in row order.
inline StoreResult<std::vector<DeserializedGrain>> decode_rows(const Rows& rows, std::size_t col) {
  std::vector<DeserializedGrain> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    const auto* b = r.blob_ref(col);
    if (!b) continue;
    out.push_back(TRY(decode(*b)));
  }
  return out;
}

}  // namespace ombry_store::read_util

namespace ombry_store::read_util {

// n·k, saturating at the largest count: a huge k never wraps into a small
// pool, and nothing is allocated by it.
constexpr std::uint64_t saturating_mul(std::uint64_t k, std::uint64_t n) {
  return n != 0 && k > std::numeric_limits<std::uint64_t>::max() / n
             ? std::numeric_limits<std::uint64_t>::max()
             : k * n;
}

}  // namespace ombry_store::read_util
