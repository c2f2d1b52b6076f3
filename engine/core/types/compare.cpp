#include "engine/core/types/compare.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/types/record_codec.h"

namespace qorda_core::types {

namespace {

using std::strong_ordering;

strong_ordering order_of(int c) {
  return c < 0 ? strong_ordering::less
               : (c > 0 ? strong_ordering::greater : strong_ordering::equal);
}

strong_ordering bytes_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return order_of(c);
  }
  return a.size() <=> b.size();
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The order of the real f relative to the integer i, exactly: i is never
// rounded to a double before the decision.
strong_ordering real_vs_int(double f, std::int64_t i) {
  if (std::isnan(f)) return strong_ordering::less;
  if (f < -9223372036854775808.0) return strong_ordering::less;
  if (f >= 9223372036854775808.0) return strong_ordering::greater;
  const auto t = static_cast<std::int64_t>(f);
  if (t != i) return t <=> i;
  const auto fi = static_cast<double>(i);
  if (f > fi) return strong_ordering::greater;
  if (f < fi) return strong_ordering::less;
  return strong_ordering::equal;
}

strong_ordering numeric_order(Numeric a, Numeric b) {
  if (a.is_integer() && b.is_integer()) return a.as_integer() <=> b.as_integer();
  if (a.is_float() && b.is_float()) {
    const double x = a.as_float(), y = b.as_float();
    if (x < y) return strong_ordering::less;
    if (x > y) return strong_ordering::greater;
    return strong_ordering::equal;
  }
  if (a.is_float()) return real_vs_int(a.as_float(), b.as_integer());
  return reverse(real_vs_int(b.as_float(), a.as_integer()));
}

int class_rank(ValueKind k) {
  switch (k) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Numeric:
      return 1;
    case ValueKind::Text:
      return 2;
    case ValueKind::Blob:
      return 3;
  }
  return 0;
}

strong_ordering nocase_order(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<std::uint8_t>(a[i]);
    auto y = static_cast<std::uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return x <=> y;
    if (x == 0) break;  // a NUL in both: the lengths decide
  }
  return a.size() <=> b.size();
}

std::string_view rtrim_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

VarloError invalid_varint() { return VarloError::corrupt("Invalid varint"); }

VarloError payload_too_short(std::uint64_t header, std::size_t len) {
  return VarloError::corrupt("Record payload too short: claimed header size " +
                             std::to_string(header) + " but payload only " + std::to_string(len) +
                             " bytes");
}

// Header of a stored record for the comparators: serial bytes and data.
struct RecordHeader {
  std::span<const std::uint8_t> serials;
  std::span<const std::uint8_t> data;
};

VResult<RecordHeader> comparator_header(Payload record) {
  const auto h = codec::read_varint(record);
  if (!h) return ombry::err(invalid_varint());
  if (h->value > record.size()) return ombry::err(payload_too_short(h->value, record.size()));
  const auto size = static_cast<std::size_t>(h->value);
  // A header size below its own varint leaves no serial types.
  const std::size_t start = size < h->len ? size : h->len;
  return RecordHeader{record.subspan(start, size - start), record.subspan(size)};
}

// One value of the general comparison, with its own failure texts.
VResult<std::pair<ValueRef, std::size_t>> decode_generic(std::span<const std::uint8_t> data,
                                                         std::uint64_t t) {
  static constexpr std::size_t kWidth[] = {0, 1, 2, 3, 4, 6, 8, 8};
  static constexpr const char* kShort[] = {
      "",
      "Invalid UInt8 value",
      "Invalid BEInt16 value",
      "Invalid BEInt24 value",
      "Invalid BEInt32 value",
      "Invalid BEInt48 value",
      "Invalid BEInt64 value",
      "Invalid BEFloat64 value",
  };
  if (t == 0) return std::pair{ValueRef::null(), std::size_t{0}};
  if (t <= 7) {
    const std::size_t w = kWidth[t];
    if (data.size() < w) return ombry::err(VarloError::corrupt(kShort[t]));
    if (t == 7) {
      const auto bits = static_cast<std::uint64_t>(codec::read_be_signed(data.data(), 8));
      return std::pair{ValueRef::from_f64(std::bit_cast<double>(bits)), w};
    }
    return std::pair{ValueRef::integer(codec::read_be_signed(data.data(), w)), w};
  }
  if (t == 8) return std::pair{ValueRef::integer(0), std::size_t{0}};
  if (t == 9) return std::pair{ValueRef::integer(1), std::size_t{0}};
  if (t == 10 || t == 11) {
    return ombry::err(VarloError::corrupt("Invalid serial type: " + std::to_string(t)));
  }
  if (t % 2 == 0) {
    const std::uint64_t n = (t - 12) / 2;
    if (data.size() < n) return ombry::err(VarloError::corrupt("Invalid Blob value"));
    return std::pair{ValueRef::blob(data.first(static_cast<std::size_t>(n))),
                     static_cast<std::size_t>(n)};
  }
  const std::uint64_t n = (t - 13) / 2;
  if (data.size() < n) {
    return ombry::err(VarloError::corrupt("Invalid String value, length " +
                                          std::to_string(data.size()) + " < expected length " +
                                          std::to_string(n)));
  }
  const auto b = data.first(static_cast<std::size_t>(n));
  return std::pair{
      ValueRef::text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())),
      static_cast<std::size_t>(n)};
}

strong_ordering apply_order(strong_ordering o, SortOrder order) {
  return order == SortOrder::Desc ? reverse(o) : o;
}

VarloError fast_path_misuse() {
  return VarloError::internal("record compare: fast path needs a key value and a key column");
}

// The general comparison from column `i` on, over the serial types and data
// that follow the columns already decided.
VResult<strong_ordering> compare_generic_from(std::span<const std::uint8_t> serials,
                                              std::span<const std::uint8_t> data,
                                              std::span<const ValueRef> key,
                                              std::span<const KeyInfo> key_info, std::size_t i,
                                              std::size_t n, strong_ordering tie_breaker) {
  for (; i < n && !serials.empty(); ++i) {
    const auto t = codec::read_varint(serials);
    if (!t) return ombry::err(invalid_varint());
    serials = serials.subspan(t->len);
    auto [stored, used] = TRY(decode_generic(data, t->value));
    data = data.subspan(used);
    strong_ordering o =
        (stored.is_text() && key[i].is_text())
            ? compare_text(stored.text_view(), key[i].text_view(), key_info[i].collation)
            : cmp(stored, key[i]);
    o = apply_order(o, key_info[i].sort_order);
    if (o != 0) return o;
  }
  return tie_breaker;
}

// An integer stored under serial types 1..6, 8 and 9 whose bytes are all
// there; false for any other type or for short data.
bool stored_int(std::uint8_t serial, std::span<const std::uint8_t> data, std::int64_t& out,
                std::size_t& width) {
  static constexpr std::size_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
  if (serial >= 1 && serial <= 6) {
    width = kWidth[serial];
    if (data.size() < width) return false;
    out = codec::read_be_signed(data.data(), width);
    return true;
  }
  if (serial == 8 || serial == 9) {
    width = 0;
    out = serial - 8;
    return true;
  }
  return false;
}

// The common case of the integer comparison decided without building any
// result or error value: every column compared is an integer on both sides
// under a one-byte serial type, with its bytes present. False when anything
// else is met; the caller then runs the full comparison from the start.
bool compare_int_in_place(Payload record, std::span<const ValueRef> key,
                          std::span<const KeyInfo> key_info, strong_ordering tie,
                          strong_ordering& out) {
  static constexpr std::uint8_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
  const std::uint8_t* r = record.data();
  const std::size_t len = record.size();
  if (len < 2 || r[0] >= 0x80) return false;
  const std::size_t header = r[0];
  if (header < 2 || header > len) return false;
  const std::size_t n = key.size() < key_info.size() ? key.size() : key_info.size();
  std::size_t s = 1;
  std::size_t d = header;
  for (std::size_t i = 0; i < n; ++i) {
    if (s >= header) {
      out = tie;
      return true;
    }
    const std::uint8_t t = r[s];
    if (!key[i].is_integer()) return false;
    std::int64_t v = 0;
    std::size_t w = 0;
    if (t >= 1 && t <= 6) {
      w = kWidth[t];
      if (w > len - d) return false;
      v = codec::read_be_signed(r + d, w);
    } else if (t == 8 || t == 9) {
      v = t - 8;
    } else {
      return false;
    }
    const strong_ordering o =
        apply_order(v <=> key[i].as_numeric().as_integer(), key_info[i].sort_order);
    if (o != 0) {
      out = o;
      return true;
    }
    ++s;
    d += w;
  }
  out = tie;
  return true;
}

// Integer key columns against integer columns are decoded in place, one
// after another; the first column that is not an integer on both sides (or
// that the fast decoder cannot vouch for) goes to the general comparison,
// which gives the same order and the same error texts.
VResult<strong_ordering> compare_int(Payload record, std::span<const ValueRef> key,
                                     std::span<const KeyInfo> key_info, strong_ordering tie) {
  if (key.empty() || key_info.empty()) return ombry::err(fast_path_misuse());
  if (strong_ordering in_place = tie; compare_int_in_place(record, key, key_info, tie, in_place))
    return in_place;
  if (record.size() < 2) return compare_records_generic(record, key, key_info, 0, tie);
  const RecordHeader h = TRY(comparator_header(record));
  const auto t = codec::read_varint(h.serials);
  if (!t) return ombry::err(invalid_varint());
  static constexpr std::size_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
  std::int64_t stored;
  std::size_t width = 0;
  if (t->value >= 1 && t->value <= 6) {
    width = kWidth[t->value];
    if (h.data.size() < width) {
      return ombry::err(VarloError::corrupt("Invalid " + std::to_string(width) + "-byte int"));
    }
    stored = codec::read_be_signed(h.data.data(), width);
  } else if (t->value == 8 || t->value == 9) {
    stored = static_cast<std::int64_t>(t->value - 8);
  } else {
    return compare_records_generic(record, key, key_info, 0, tie);
  }
  if (!key[0].is_integer()) return compare_records_generic(record, key, key_info, 0, tie);
  const strong_ordering o =
      apply_order(stored <=> key[0].as_numeric().as_integer(), key_info[0].sort_order);
  if (o != 0) return o;
  if (key.size() == 1) return tie;
  const std::size_t n = key.size() < key_info.size() ? key.size() : key_info.size();
  std::span<const std::uint8_t> serials = h.serials.subspan(t->len);
  std::span<const std::uint8_t> data = h.data.subspan(width);
  std::size_t i = 1;
  for (; i < n && !serials.empty(); ++i) {
    const std::uint8_t serial = serials[0];
    std::int64_t v = 0;
    if (serial >= 0x80 || !key[i].is_integer() || !stored_int(serial, data, v, width)) break;
    const strong_ordering c =
        apply_order(v <=> key[i].as_numeric().as_integer(), key_info[i].sort_order);
    if (c != 0) return c;
    serials = serials.subspan(1);
    data = data.subspan(width);
  }
  return compare_generic_from(serials, data, key, key_info, i, n, tie);
}

VResult<strong_ordering> compare_string(Payload record, std::span<const ValueRef> key,
                                        std::span<const KeyInfo> key_info, strong_ordering tie) {
  if (key.empty() || key_info.empty()) return ombry::err(fast_path_misuse());
  if (record.size() < 2) return compare_records_generic(record, key, key_info, 0, tie);
  const RecordHeader h = TRY(comparator_header(record));
  const auto t = codec::read_varint(h.serials);
  if (!t) return ombry::err(invalid_varint());
  if (t->value < 13 || t->value % 2 == 0) {
    return compare_records_generic(record, key, key_info, 0, tie);
  }
  if (!key[0].is_text()) return compare_records_generic(record, key, key_info, 0, tie);
  const std::uint64_t n = (t->value - 13) / 2;
  if (h.data.size() < n) {
    return ombry::err(VarloError::corrupt("Invalid String value, length " +
                                          std::to_string(h.data.size()) + " < expected length " +
                                          std::to_string(n)));
  }
  const std::string_view stored(reinterpret_cast<const char*>(h.data.data()),
                                static_cast<std::size_t>(n));
  const std::string_view wanted = key[0].text_view();
  strong_ordering o = compare_text(stored, wanted, key_info[0].collation);
  if (o == 0 && stored.size() != wanted.size()) o = stored.size() <=> wanted.size();
  o = apply_order(o, key_info[0].sort_order);
  if (o != 0) return o;
  if (key.size() == 1) return tie;
  return compare_records_generic(record, key, key_info, 1, tie);
}

}  // namespace

strong_ordering cmp(const ValueRef& a, const ValueRef& b) {
  const int ra = class_rank(a.kind());
  const int rb = class_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  switch (a.kind()) {
    case ValueKind::Null:
      return strong_ordering::equal;
    case ValueKind::Numeric:
      return numeric_order(a.as_numeric(), b.as_numeric());
    case ValueKind::Text:
    case ValueKind::Blob:
      return bytes_order(a.bytes(), b.bytes());
  }
  return strong_ordering::equal;
}

bool operator==(const ValueRef& a, const ValueRef& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Numeric:
      return numeric_order(a.as_numeric(), b.as_numeric()) == 0;
    case ValueKind::Text:
    case ValueKind::Blob:
      return a.bytes().size() == b.bytes().size() &&
             (a.bytes().empty() ||
              std::memcmp(a.bytes().data(), b.bytes().data(), a.bytes().size()) == 0);
  }
  return false;
}

bool operator==(const Value& a, const Value& b) { return a.as_ref() == b.as_ref(); }

std::strong_ordering compare_text(std::string_view a, std::string_view b, CollationSeq collation) {
  switch (collation.kind()) {
    case CollationSeq::Kind::Unset:
    case CollationSeq::Kind::Binary:
    case CollationSeq::Kind::Custom:
      return bytes_order(as_bytes(a), as_bytes(b));
    case CollationSeq::Kind::NoCase:
      return nocase_order(a, b);
    case CollationSeq::Kind::Rtrim:
      return bytes_order(as_bytes(rtrim_spaces(a)), as_bytes(rtrim_spaces(b)));
    case CollationSeq::Kind::Locale:
      return LocaleCollationRegistry::global().compare(collation.locale_id(), a, b);
  }
  return bytes_order(as_bytes(a), as_bytes(b));
}

std::strong_ordering compare_immutable_single(const ValueRef& a, const ValueRef& b,
                                              CollationSeq collation) {
  if (a.is_text() && b.is_text()) return compare_text(a.text_view(), b.text_view(), collation);
  return cmp(a, b);
}

std::strong_ordering compare_immutable_single(const Value& a, const Value& b,
                                              CollationSeq collation) {
  return compare_immutable_single(a.as_ref(), b.as_ref(), collation);
}

VResult<std::strong_ordering> compare_with_collation(const Value& a, const Value& b,
                                                     std::optional<CollationSeq> collation) {
  return compare_immutable_single(a.as_ref(), b.as_ref(),
                                  collation.value_or(CollationSeq::binary()));
}

std::strong_ordering compare_immutable(std::span<const ValueRef> a, std::span<const ValueRef> b,
                                       std::span<const KeyInfo> key_info) {
  std::size_t n = key_info.size();
  if (a.size() < n) n = a.size();
  if (b.size() < n) n = b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto o = compare_immutable_single(a[i], b[i], key_info[i].collation);
    if (o != 0) return apply_order(o, key_info[i].sort_order);
  }
  return strong_ordering::equal;
}

std::string_view RecordCompare::debug_name() const {
  switch (kind_) {
    case Kind::Int:
      return "Int";
    case Kind::String:
      return "String";
    case Kind::Generic:
      return "Generic";
  }
  return "Generic";
}

VResult<std::strong_ordering> RecordCompare::compare(Payload record, std::span<const ValueRef> key,
                                                     std::span<const KeyInfo> key_info,
                                                     std::strong_ordering tie_breaker) const {
  switch (kind_) {
    case Kind::Int:
      return compare_int(record, key, key_info, tie_breaker);
    case Kind::String:
      return compare_string(record, key, key_info, tie_breaker);
    case Kind::Generic:
      break;
  }
  return compare_records_generic(record, key, key_info, 0, tie_breaker);
}

RecordCompare choose_record_compare(std::span<const ValueRef> key, const IndexInfo& index_info) {
  if (key.empty() || index_info.num_cols > 13 || index_info.key_info.empty()) {
    return RecordCompare::Kind::Generic;
  }
  if (key[0].is_text()) {
    return index_info.key_info[0].collation == CollationSeq::binary()
               ? RecordCompare::Kind::String
               : RecordCompare::Kind::Generic;
  }
  if (key[0].is_integer()) return RecordCompare::Kind::Int;
  return RecordCompare::Kind::Generic;
}

VResult<std::strong_ordering> compare_records_generic(Payload record, std::span<const ValueRef> key,
                                                      std::span<const KeyInfo> key_info,
                                                      std::size_t skip,
                                                      std::strong_ordering tie_breaker) {
  if (record.empty()) return strong_ordering::less;
  const RecordHeader h = TRY(comparator_header(record));
  const std::size_t n = key.size() < key_info.size() ? key.size() : key_info.size();
  if (key.empty()) return tie_breaker;

  std::span<const std::uint8_t> serials = h.serials;
  std::span<const std::uint8_t> data = h.data;
  std::size_t i = 0;
  if (skip > 0 && !serials.empty()) {
    // The fast path has decided the first column already.
    const auto t = codec::read_varint(serials);
    if (!t) return ombry::err(invalid_varint());
    serials = serials.subspan(t->len);
    const std::uint64_t size = serial_type_size(t->value);
    if (size > data.size()) return tie_breaker;
    data = data.subspan(static_cast<std::size_t>(size));
    i = 1;
  }
  return compare_generic_from(serials, data, key, key_info, i, n, tie_breaker);
}

}  // namespace qorda_core::types
