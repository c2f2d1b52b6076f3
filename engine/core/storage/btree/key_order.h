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
#include "engine/core/types/record_codec.h"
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

// A seek key read once for the many records one seek compares it with: the
// class, value, direction and collation test of each key column, so a probe
// reads only the record's bytes. Decides when every column compared is an
// integer (serial types 1 to 6, 8, 9) against an integer key value, or a
// text against a text key value under bytewise (BINARY) collation. Declines
// (false) anything else: NULL, reals, blobs, classes that differ, other
// collations, long headers, short data, and records still equal after the
// first kMaxColumns columns of a longer key. The full comparison then runs,
// and it orders the cases decided here the same way.
class IndexKeyOrder {
 public:
  static constexpr std::size_t kMaxColumns = 8;

  IndexKeyOrder(std::span<const types::ValueRef> key, std::span<const types::KeyInfo> key_info,
                std::strong_ordering tie)
      : tie_(tie < 0 ? -1 : (tie > 0 ? 1 : 0)) {
    const std::size_t n = std::min(key.size(), key_info.size());
    n_ = static_cast<std::uint8_t>(std::min(n, kMaxColumns));
    more_ = n > kMaxColumns;
    for (std::size_t i = 0; i < n_; ++i) {
      Column& c = cols_[i];
      c = Column{0, nullptr, 0, kOther, key_info[i].sort_order == types::SortOrder::Desc};
      const auto coll = key_info[i].collation.kind();
      if (key[i].is_integer()) {
        c.kind = kInt;
        c.int_types = kIntegerSerialTypes;
        c.value = key[i].as_numeric().as_integer();
      } else if (key[i].is_text() && (coll == types::CollationSeq::Kind::Binary ||
                                      coll == types::CollationSeq::Kind::Unset)) {
        c.kind = kText;
        c.text = reinterpret_cast<const std::uint8_t*>(key[i].text_view().data());
        c.value = static_cast<std::int64_t>(key[i].text_view().size());
      }
    }
  }

  // Returned by `compare` for a record it leaves to the general comparison.
  static constexpr int kDeclined = 2;

  // The order of the record's bytes against the key as -1, 0 or 1 (the
  // column directions and the tie-breaker applied), or kDeclined. Inlined:
  // it is the body of every probe of a seek's binary searches.
  [[gnu::always_inline]] int compare(const std::uint8_t* r, std::size_t len) const {
    if (len < 2 || r[0] >= 0x80) return kDeclined;
    const std::size_t header = r[0];
    if (header < 2 || header > len) return kDeclined;
    std::size_t s = 1;
    std::size_t d = header;
    for (std::size_t i = 0; i < n_; ++i) {
      if (s >= header) return tie_;
      std::uint32_t t = r[s];
      if (t < 0x80) {
        ++s;
      } else {
        const std::size_t tlen = short_serial_type(r + s, r + header, t);
        if (tlen == 0) return kDeclined;
        s += tlen;
      }
      const Column& c = cols_[i];
      int o;
      if (t < 13) {
        // Integer serial types only, against an integer key value.
        if (((c.int_types >> t) & 1) == 0) return kDeclined;
        std::int64_t v;
        const std::size_t avail = len - d;
        switch (t) {
          case 1:
            if (avail < 1) return kDeclined;
            v = static_cast<std::int8_t>(r[d]);
            d += 1;
            break;
          case 2:
            if (avail < 2) return kDeclined;
            v = static_cast<std::int16_t>((r[d] << 8) | r[d + 1]);
            d += 2;
            break;
          case 8:
          case 9:
            v = static_cast<std::int64_t>(t) - 8;
            break;
          default: {
            static constexpr std::uint8_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
            const std::size_t w = kWidth[t];
            if (avail < w) return kDeclined;
            v = types::codec::read_be_signed(r + d, w);
            d += w;
            break;
          }
        }
        o = (v > c.value) - (v < c.value);
      } else if ((t & 1) != 0) {
        if (c.kind != kText) return kDeclined;
        const std::size_t w = (t - 13) / 2;
        if (w > len - d) return kDeclined;
        const auto klen = static_cast<std::size_t>(c.value);
        const std::size_t m = std::min(w, klen);
        const int cmp = m == 0 ? 0 : std::memcmp(r + d, c.text, m);
        o = cmp != 0 ? (cmp > 0 ? 1 : -1) : (w > klen) - (w < klen);
        d += w;
      } else {
        return kDeclined;
      }
      if (o != 0) return c.desc ? -o : o;
    }
    // Equal so far: a key longer than the columns prepared needs the rest
    // of the comparison unless the record has no more columns.
    if (more_ && s < header) return kDeclined;
    return tie_;
  }

  // The same as an ordering; false when declined.
  bool order(const std::uint8_t* r, std::size_t len, std::strong_ordering& out) const {
    const int o = compare(r, len);
    if (o == kDeclined) return false;
    out = o < 0 ? std::strong_ordering::less
                : (o > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    return true;
  }
  bool order(std::span<const std::uint8_t> record, std::strong_ordering& out) const {
    return order(record.data(), record.size(), out);
  }

 private:
  enum Kind : std::uint8_t { kInt, kText, kOther };
  // The serial types 1 to 6, 8 and 9: the stored integers.
  static constexpr std::uint16_t kIntegerSerialTypes = 0x37e;
  // Only the first n_ are written (by the constructor, every field), and
  // only they are read: a key is prepared on every seek, so the rest stay
  // unset.
  struct Column {
    std::int64_t value;  // the integer, or the text's length
    const std::uint8_t* text;
    std::uint16_t int_types;  // kIntegerSerialTypes for an integer key value, else none
    Kind kind;
    bool desc;
  };

  Column cols_[kMaxColumns];
  int tie_;
  std::uint8_t n_ = 0;
  bool more_ = false;
};

// The order of an index record against the key (see IndexKeyOrder), for a
// single comparison.
inline bool index_order_in_place(std::span<const std::uint8_t> record,
                                 std::span<const types::ValueRef> key,
                                 std::span<const types::KeyInfo> key_info, std::strong_ordering tie,
                                 std::strong_ordering& out) {
  return IndexKeyOrder(key, key_info, tie).order(record, out);
}

}  // namespace qorda_core::storage::btree
