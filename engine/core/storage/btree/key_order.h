// The order of a stored index record against a seek key, decided straight
// over the record's bytes for the common keys (integers, and texts under
// bytewise collation), so a seek's probes need not go through the general
// comparison. Anything else is declined and left to that comparison.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "engine/core/types/compare.h"
#include "engine/core/types/value.h"

namespace qorda_core::storage::btree {

// A one- or two-byte serial type at `p` (before `end`); 0 bytes read when
// it is longer or runs past the header.
inline std::size_t short_serial_type(const std::uint8_t* p, const std::uint8_t* end,
                                     std::uint32_t& out) {
  if (p >= end) return 0;
  if (!(p[0] & 0x80)) return out = p[0], 1;
  if (end - p < 2 || (p[1] & 0x80)) return 0;
  out = (std::uint32_t{p[0] & 0x7fu} << 7) | p[1];
  return 2;
}

// The order of an index record against the key, decided over the record's
// bytes when every column compared is an integer (serial types 1 to 6, 8,
// 9) against an integer key value, or a text against a text key value
// under bytewise (BINARY) collation; the common keys of a seek. False for
// anything else (NULL, reals, blobs, classes that differ, other collations,
// long headers, short data): the full comparison then runs, and it orders
// the cases decided here the same way.
inline bool index_order_in_place(std::span<const std::uint8_t> record,
                                 std::span<const types::ValueRef> key,
                                 std::span<const types::KeyInfo> key_info, std::strong_ordering tie,
                                 std::strong_ordering& out) {
  static constexpr std::uint8_t kIntWidth[] = {0, 1, 2, 3, 4, 6, 8};
  const std::uint8_t* r = record.data();
  const std::size_t len = record.size();
  if (len < 2 || r[0] >= 0x80) return false;
  const std::size_t header = r[0];
  if (header < 2 || header > len) return false;
  const std::size_t n = std::min(key.size(), key_info.size());
  std::size_t s = 1;
  std::size_t d = header;
  for (std::size_t i = 0; i < n; ++i) {
    if (s >= header) break;
    std::uint32_t t = 0;
    const std::size_t tlen = short_serial_type(r + s, r + header, t);
    if (tlen == 0) return false;
    s += tlen;
    std::strong_ordering o = std::strong_ordering::equal;
    if ((t >= 1 && t <= 6) || t == 8 || t == 9) {
      if (!key[i].is_integer()) return false;
      std::int64_t v = static_cast<std::int64_t>(t) - 8;
      if (t <= 6) {
        const std::size_t w = kIntWidth[t];
        if (w > len - d) return false;
        std::uint64_t u = 0;
        for (std::size_t k = 0; k < w; ++k) u = (u << 8) | r[d + k];
        const unsigned shift = static_cast<unsigned>(64 - 8 * w);
        v = static_cast<std::int64_t>(u << shift) >> shift;
        d += w;
      }
      o = v <=> key[i].as_numeric().as_integer();
    } else if (t >= 13 && (t & 1) != 0) {
      if (!key[i].is_text()) return false;
      const auto coll = key_info[i].collation.kind();
      if (coll != types::CollationSeq::Kind::Binary && coll != types::CollationSeq::Kind::Unset)
        return false;
      const std::size_t w = (t - 13) / 2;
      if (w > len - d) return false;
      const std::string_view k = key[i].text_view();
      const std::size_t m = std::min(w, k.size());
      const int c = m == 0 ? 0 : std::memcmp(r + d, k.data(), m);
      o = c < 0 ? std::strong_ordering::less
                : (c > 0 ? std::strong_ordering::greater : w <=> k.size());
      d += w;
    } else {
      return false;
    }
    if (key_info[i].sort_order == types::SortOrder::Desc) o = 0 <=> o;
    if (o != 0) {
      out = o;
      return true;
    }
  }
  out = tie;
  return true;
}

}  // namespace qorda_core::storage::btree
