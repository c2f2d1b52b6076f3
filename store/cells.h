// Hash cells and parameters of the store's tables: a hash is stored as a
// 32-byte blob; a read takes the first 32 bytes of a blob at least that
// long and treats anything else as absent.
#pragma once

#include <algorithm>
#include <optional>

#include "store/db.h"

namespace ombry_store::cells {

inline Value hash_param(const Hash& h) {
  return Value::blob(std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end()));
}

inline std::optional<Hash> hash_prefix(const Row& r, std::size_t i) {
  const auto* b = r.blob_ref(i);
  if (!b || b->size() < Hash::kSize) return std::nullopt;
  std::array<std::uint8_t, Hash::kSize> bytes{};
  std::copy_n(b->begin(), Hash::kSize, bytes.begin());
  return Hash(bytes);
}

// The first cell of the first row as an integer; 0 without one.
inline std::int64_t first_integer(const Rows& rows) {
  if (rows.empty()) return 0;
  return rows[0].integer(0).value_or(0);
}

}  // namespace ombry_store::cells
