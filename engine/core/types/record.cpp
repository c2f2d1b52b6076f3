#include "engine/core/types/record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/core/types/record_codec.h"

namespace qorda_core::types {

namespace {

using codec::read_varint;

VarloError invalid_varint() { return VarloError::corrupt("Invalid varint"); }

// The header of a payload: serial-type bytes and data area.
struct Header {
  Payload serials;
  Payload data;
};

// Common steps of every reader after the empty-payload case.
VResult<Header> parse_header(Payload payload) {
  const auto h = read_varint(payload);
  if (!h) return ombry::err(invalid_varint());
  if (h->value < h->len || h->value > payload.size()) {
    return ombry::err(VarloError::corrupt("Payload too small for indicated header size"));
  }
  const auto header_size = static_cast<std::size_t>(h->value);
  return Header{payload.subspan(h->len, header_size - h->len), payload.subspan(header_size)};
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Walks serial types one by one, tracking the data offset of the next column.
class SerialCursor {
 public:
  explicit SerialCursor(Header h) : h_(h) {}

  bool at_end() const { return pos_ >= h_.serials.size(); }

  // Reads the next serial type; nullopt for a broken varint.
  std::optional<std::uint64_t> next_type() {
    const auto v = read_varint(h_.serials.subspan(pos_));
    if (!v) return std::nullopt;
    pos_ += v->len;
    return v->value;
  }

  // Skips `count` columns from here, adding their data sizes to `skipped`.
  // Sets *ran_out when the header ends first.
  VResult<void> skip(std::size_t count, std::uint64_t& skipped, bool* ran_out) {
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) {
        *ran_out = true;
        return {};
      }
      const auto t = next_type();
      if (!t) return ombry::err(invalid_varint());
      if (*t == 10 || *t == 11) {
        return ombry::err(VarloError::corrupt("Invalid serial type: " + std::to_string(*t)));
      }
      skipped = add_saturating(skipped, serial_type_size(*t));
    }
    return {};
  }

  // The data from `offset` on, or nullopt when the offset is past the end.
  std::optional<Payload> data_from(std::uint64_t offset) const {
    if (offset > h_.data.size()) return std::nullopt;
    return h_.data.subspan(static_cast<std::size_t>(offset));
  }

  std::size_t remaining_data(std::uint64_t offset) const {
    return offset > h_.data.size() ? 0 : h_.data.size() - static_cast<std::size_t>(offset);
  }

 private:
  Header h_;
  std::size_t pos_ = 0;
};

VarloError data_too_small() {
  return VarloError::corrupt("Data section too small for indicated serial type size");
}

// Complete serial-type varints in `serials`.
std::size_t count_varints(Payload serials) {
  std::size_t n = 0;
  while (!serials.empty()) {
    const auto v = read_varint(serials);
    if (!v) break;
    serials = serials.subspan(v->len);
    ++n;
  }
  return n;
}

// Reads the wanted columns (ascending) in one pass.
template <std::size_t N>
VResult<std::array<ValueRef, N>> multi_values(Payload payload,
                                              const std::array<std::size_t, N>& wanted) {
  if (payload.empty()) return ombry::err(invalid_varint());
  const Header header = TRY(parse_header(payload));
  const std::size_t count = count_varints(header.serials);
  for (std::size_t w : wanted) {
    if (w >= count) return ombry::err(VarloError::internal("index out of bound"));
  }
  SerialCursor cur(header);
  std::array<ValueRef, N> out{};
  std::size_t next_column = 0;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < N; ++k) {
    std::uint64_t skipped = 0;
    bool ran_out = false;
    const std::size_t to_skip = wanted[k] - next_column;
    TRY(cur.skip(to_skip, skipped, &ran_out));
    if (ran_out || cur.at_end()) return ombry::err(VarloError::internal("index out of bound"));
    if (to_skip > 0 && skipped > cur.remaining_data(offset)) return ombry::err(data_too_small());
    offset += skipped;
    const auto t = cur.next_type();
    if (!t) return ombry::err(invalid_varint());
    const auto data = cur.data_from(offset);
    if (!data) return ombry::err(data_too_small());
    auto [v, used] = TRY(codec::read_value_serial_type(*data, *t));
    out[k] = v;
    offset += used;
    next_column = wanted[k] + 1;
  }
  return out;
}

}  // namespace

std::uint64_t serial_type_of(const ValueRef& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return 0;
    case ValueKind::Numeric: {
      const Numeric n = v.as_numeric();
      if (n.is_float()) return 7;
      const std::int64_t i = n.as_integer();
      if (i == 0) return 8;
      if (i == 1) return 9;
      if (i >= -128 && i <= 127) return 1;
      if (i >= -32768 && i <= 32767) return 2;
      if (i >= -8388608 && i <= 8388607) return 3;
      if (i >= -2147483648LL && i <= 2147483647LL) return 4;
      if (i >= -140737488355328LL && i <= 140737488355327LL) return 5;
      return 6;
    }
    case ValueKind::Text:
      return 2 * static_cast<std::uint64_t>(v.bytes().size()) + 13;
    case ValueKind::Blob:
      return 2 * static_cast<std::uint64_t>(v.bytes().size()) + 12;
  }
  return 0;
}

std::uint64_t serial_type_size(std::uint64_t t) {
  static constexpr std::uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  if (t < 12) return kSizes[t];
  return t % 2 == 0 ? (t - 12) / 2 : (t - 13) / 2;
}

// ---- ImmutableRecord ------------------------------------------------------

VResult<ImmutableRecord> ImmutableRecord::with_capacity(std::size_t capacity) {
  ImmutableRecord r;
  try {
    r.payload_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return ombry::err(VarloError::out_of_memory());
  } catch (const std::length_error&) {
    return ombry::err(VarloError::out_of_memory());
  }
  return r;
}

VResult<void> ImmutableRecord::build(ImmutableRecord& into, std::size_t count, const void* ctx,
                                     ColumnAt at) {
  // Serial types first: their total size T fixes the header size H. Short
  // rows keep them on the stack, so a record costs one allocation.
  constexpr std::size_t kOnStack = 16;
  // Not cleared: each column's entry is written before it is read.
  std::array<Column, kOnStack> on_stack;
  std::vector<Column> on_heap;
  std::uint64_t serial_bytes = 0;
  std::uint64_t data_bytes = 0;
  if (count > kOnStack) {
    try {
      on_heap.resize(count);
    } catch (const std::bad_alloc&) {
      return ombry::err(VarloError::out_of_memory());
    } catch (const std::length_error&) {
      return ombry::err(VarloError::out_of_memory());
    }
  }
  const std::span<Column> columns =
      count > kOnStack ? std::span<Column>(on_heap) : std::span<Column>(on_stack.data(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const ValueRef v = at(ctx, i);
    const std::uint64_t t = serial_type_of(v);
    columns[i].serial_len = static_cast<std::uint8_t>(codec::write_varint(columns[i].serial, t));
    serial_bytes += columns[i].serial_len;
    data_bytes += serial_type_size(t);
  }
  std::uint64_t header = serial_bytes + 1;
  if (serial_bytes >= 127) {
    header = serial_bytes;
    for (;;) {
      const std::uint64_t next = serial_bytes + codec::varint_len(header);
      if (next == header) break;
      header = next;
    }
  }
  const std::uint64_t total = header + data_bytes;

  // A fresh record gets exactly its size; a reused one keeps a buffer that
  // is large enough.
  std::vector<std::uint8_t>& payload = into.payload_;
  payload.clear();
  into.forget_spots();
  try {
    if (payload.capacity() < total) {
      std::vector<std::uint8_t>().swap(payload);
      payload.reserve(static_cast<std::size_t>(total));
    }
    payload.resize(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return ombry::err(VarloError::out_of_memory());
  } catch (const std::length_error&) {
    return ombry::err(VarloError::out_of_memory());
  }
  std::uint8_t* out = payload.data();
  std::size_t pos = codec::write_varint(out, header);
  for (const Column& c : columns) {
    std::memcpy(out + pos, c.serial, c.serial_len);
    pos += c.serial_len;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ValueRef v = at(ctx, i);
    switch (v.kind()) {
      case ValueKind::Null:
        break;
      case ValueKind::Numeric: {
        const Numeric n = v.as_numeric();
        std::uint64_t bits;
        std::size_t width;
        if (n.is_float()) {
          bits = std::bit_cast<std::uint64_t>(n.as_float());
          width = 8;
        } else {
          bits = static_cast<std::uint64_t>(n.as_integer());
          width = static_cast<std::size_t>(serial_type_size(serial_type_of(v)));
        }
        for (std::size_t b = 0; b < width; ++b) {
          out[pos + b] = static_cast<std::uint8_t>(bits >> (8 * (width - 1 - b)));
        }
        pos += width;
        break;
      }
      case ValueKind::Text:
      case ValueKind::Blob: {
        const auto bytes = v.bytes();
        if (!bytes.empty()) std::memcpy(out + pos, bytes.data(), bytes.size());
        pos += bytes.size();
        break;
      }
    }
  }
  return {};
}

VResult<ImmutableRecord> ImmutableRecord::from_values(std::span<const ValueRef> values) {
  return from_value_fn(values.size(), [&](std::size_t i) { return values[i]; });
}

VResult<ImmutableRecord> ImmutableRecord::from_values(std::span<const Value> values) {
  return from_value_fn(values.size(), [&](std::size_t i) { return values[i].as_ref(); });
}

VResult<ImmutableRecord> ImmutableRecord::from_values(std::span<const Value* const> values) {
  return from_value_fn(values.size(), [&](std::size_t i) { return values[i]->as_ref(); });
}

VResult<void> ImmutableRecord::start_serialization(std::span<const std::uint8_t> bytes) {
  const std::size_t needed = payload_.size() + bytes.size();
  if (needed > payload_.capacity()) {
    std::size_t grow = payload_.capacity() * 2;
    if (grow < needed) grow = needed;
    if (grow < 8) grow = 8;
    try {
      payload_.reserve(grow);
    } catch (const std::bad_alloc&) {
      return ombry::err(VarloError::out_of_memory());
    } catch (const std::length_error&) {
      return ombry::err(VarloError::out_of_memory());
    }
  }
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  forget_spots();
  return {};
}

std::optional<ImmutableRecord::ColumnSpot> ImmutableRecord::decode_spots(std::size_t index) const {
  static constexpr std::uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  if (!spots_) {
    try {
      spots_ = std::make_unique<Spots>();
      spots_->found.resize(8);
    } catch (const std::bad_alloc&) {
      return std::nullopt;  // the checked readers answer instead
    }
  }
  Spots& s = *spots_;
  const std::uint8_t* p = payload_.data();
  const std::size_t size = payload_.size();
  if (s.header_pos == 0 && s.stop == Spots::Stop::More) {
    const auto h = codec::read_varint(payload_);
    if (!h || h->value < h->len || h->value > size) {
      s.stop = Spots::Stop::Unusual;
    } else {
      s.header_end = static_cast<std::size_t>(h->value);
      s.header_pos = h->len;
      s.data = h->value;
    }
  }
  // Each data offset is checked against the payload before the column's
  // size is added to it, so the sum cannot wrap. The walk keeps its place
  // in locals and stores it once at the end.
  std::size_t pos = s.header_pos;
  std::uint64_t data = s.data;
  const std::size_t end = s.header_end;
  Spots::Stop stop = s.stop;
  std::size_t count = s.count;
  while (stop == Spots::Stop::More && count <= index) {
    if (pos >= end) {
      stop = Spots::Stop::End;
      break;
    }
    std::uint64_t t = p[pos];
    std::size_t len = 1;
    if (t >= 0x80) {
      const auto v = codec::read_varint(Payload(p + pos, end - pos));
      if (!v) {
        stop = Spots::Stop::Unusual;
        break;
      }
      t = v->value;
      len = v->len;
    }
    if (data > size) {
      stop = Spots::Stop::Unusual;
      break;
    }
    if (count == s.found.size()) {
      try {
        s.found.resize(std::max<std::size_t>(8, count * 2));
      } catch (const std::bad_alloc&) {
        stop = Spots::Stop::Unusual;  // the checked readers answer instead
        break;
      }
    }
    s.found[count++] = ColumnSpot{t, static_cast<std::size_t>(data), false};
    // A reserved serial type is answered for its own column and ends the
    // walk for the ones after it.
    if (t == 10 || t == 11) {
      stop = Spots::Stop::Unusual;
      break;
    }
    pos += len;
    data += t < 12 ? kSizes[t] : (t - 12) / 2;
  }
  s.header_pos = pos;
  s.data = data;
  s.stop = stop;
  s.count = count;
  if (index < count) return s.found[index];
  if (s.stop == Spots::Stop::End) return ColumnSpot{0, 0, true};
  return std::nullopt;
}

std::string ImmutableRecord::debug() const {
  constexpr std::size_t kShown = 20;
  std::string out = "ImmutableRecord { payload: [";
  const std::size_t n = payload_.size() <= kShown ? payload_.size() : kShown;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(payload_[i]);
  }
  out += ']';
  if (payload_.size() > kShown) out += " ... (" + std::to_string(payload_.size()) + " bytes total)";
  out += " }";
  return out;
}

VResult<ValueRef> ImmutableRecord::get_value(std::size_t index) const {
  return immutable_record::value(payload_, index);
}
std::optional<ValueRef> ImmutableRecord::get_value_opt(std::size_t index) const {
  return immutable_record::value_opt(payload_, index);
}
VResult<std::vector<ValueRef>> ImmutableRecord::get_values() const {
  return immutable_record::values(payload_);
}
VResult<std::pair<ValueRef, ValueRef>> ImmutableRecord::get_two_values(std::size_t first,
                                                                       std::size_t second) const {
  return immutable_record::two_values(payload_, first, second);
}
VResult<std::vector<ValueRef>> ImmutableRecord::get_values_range(std::size_t start,
                                                                 std::size_t end) const {
  return immutable_record::values_range(payload_, start, end);
}
std::size_t ImmutableRecord::column_count() const {
  return immutable_record::column_count(payload_);
}

// ---- ValueIterator --------------------------------------------------------

VResult<ValueIterator> ValueIterator::create(Payload payload) {
  if (payload.empty()) return ombry::err(invalid_varint());
  const Header h = TRY(parse_header(payload));
  return ValueIterator(h.serials, h.data);
}

std::optional<VResult<ValueRef>> ValueIterator::next() {
  if (header_.empty()) return std::nullopt;
  const auto t = read_varint(header_);
  if (!t) {
    header_ = {};
    return VResult<ValueRef>(ombry::err(invalid_varint()));
  }
  header_ = header_.subspan(t->len);
  auto decoded = codec::read_value_serial_type(data_, t->value);
  if (!decoded.ok()) return VResult<ValueRef>(ombry::err(std::move(decoded).error()));
  data_ = data_.subspan(decoded->second);
  return VResult<ValueRef>(decoded->first);
}

std::size_t ValueIterator::size_hint() const { return count_varints(header_); }

// ---- readers --------------------------------------------------------------

namespace immutable_record {

namespace {

// The data offset and serial type of column `index` when the header size
// is one byte, every serial type before the column is one byte and none is
// reserved; false otherwise (the full walk then decides, and reports any
// damage).
bool short_header_column(Payload payload, std::size_t index, std::size_t& header_size,
                         std::uint64_t& offset, std::uint64_t& serial) {
  if (payload[0] >= 0x80) return false;
  header_size = payload[0];
  if (header_size < 1 || header_size > payload.size() || index + 1 >= header_size) return false;
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::uint8_t t = payload[1 + i];
    if (t >= 0x80 || t == 10 || t == 11) return false;
    static constexpr std::uint8_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    off += t < 10 ? kFixed[t] : (t - 12u) >> 1;
  }
  const auto t = read_varint(payload.subspan(1 + index, header_size - 1 - index));
  if (!t || t->value == 10 || t->value == 11) return false;
  offset = off;
  serial = t->value;
  return true;
}

}  // namespace

VResult<ValueRef> value(Payload payload, std::size_t index) {
  if (payload.empty()) return ombry::err(VarloError::internal("Record is invalidated"));
  // Most records have a one-byte header of one-byte serial types: the
  // column's offset is a sum over the bytes before it.
  std::size_t header_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t serial = 0;
  if (short_header_column(payload, index, header_size, offset, serial) &&
      offset <= payload.size() - header_size) {
    const std::size_t at = header_size + static_cast<std::size_t>(offset);
    // Texts, blobs and integers whose bytes are all there are read here;
    // the rest (reals, short data) by the general decoder, which names the
    // damage.
    const std::uint8_t* p = payload.data() + at;
    const std::size_t avail = payload.size() - at;
    if (serial >= 12) {
      const auto n = static_cast<std::size_t>((serial - 12) / 2);
      if (n <= avail) {
        if (serial & 1)
          return ValueRef::text(std::string_view(reinterpret_cast<const char*>(p), n));
        return ValueRef::blob(std::span<const std::uint8_t>(p, n));
      }
    } else if (serial >= 1 && serial <= 6) {
      static constexpr std::uint8_t kWidth[] = {0, 1, 2, 3, 4, 6, 8};
      const std::size_t w = kWidth[serial];
      if (w <= avail) {
        return ValueRef::integer(codec::read_be_signed(p, w));
      }
    }
    auto [v, used] = TRY(codec::read_value_serial_type(payload.subspan(at), serial));
    (void)used;
    return v;
  }
  const Header header = TRY(parse_header(payload));
  SerialCursor cur(header);
  std::uint64_t skipped = 0;
  bool ran_out = false;
  TRY(cur.skip(index, skipped, &ran_out));
  if (ran_out) return ombry::err(VarloError::internal("Index out of bounds"));
  if (index > 0 && skipped > header.data.size()) return ombry::err(data_too_small());
  if (cur.at_end()) return ombry::err(VarloError::internal("Index out of bounds"));
  const auto t = cur.next_type();
  if (!t) return ombry::err(invalid_varint());
  auto [v, used] = TRY(codec::read_value_serial_type(*cur.data_from(skipped), *t));
  (void)used;
  return v;
}

std::optional<ValueRef> value_opt(Payload payload, std::size_t index) {
  auto r = value(payload, index);
  if (!r.ok()) return std::nullopt;
  return *r;
}

VResult<std::optional<ValueRef>> last_value(Payload payload) {
  if (payload.empty()) return ombry::err(VarloError::internal("Record is invalidated"));
  ValueIterator it = TRY(ValueIterator::create(payload));
  std::optional<VResult<ValueRef>> last;
  while (auto item = it.next()) last = std::move(item);
  if (!last) return std::optional<ValueRef>();
  if (!last->ok()) return ombry::err(std::move(*last).error());
  return std::optional<ValueRef>(**last);
}

VResult<std::pair<ValueRef, ValueRef>> two_values(Payload payload, std::size_t first,
                                                  std::size_t second) {
  if (first >= second) return ombry::err(VarloError::internal("index out of bound"));
  auto r = TRY(multi_values<2>(payload, {first, second}));
  return std::pair{r[0], r[1]};
}

VResult<std::tuple<ValueRef, ValueRef, ValueRef>> three_values(Payload payload, std::size_t first,
                                                               std::size_t second,
                                                               std::size_t third) {
  if (first >= second || second >= third) {
    return ombry::err(VarloError::internal("index out of bound"));
  }
  auto r = TRY(multi_values<3>(payload, {first, second, third}));
  return std::tuple{r[0], r[1], r[2]};
}

namespace {

template <class Out, class Convert>
VResult<std::vector<Out>> collect(Payload payload, Convert convert) {
  ValueIterator it = TRY(ValueIterator::create(payload));
  std::vector<Out> out;
  while (auto item = it.next()) {
    if (!item->ok()) return ombry::err(std::move(*item).error());
    if (out.empty()) {
      const std::size_t hint = it.size_hint() + 1;
      out.reserve(hint > 4 ? hint : 4);
    }
    out.push_back(convert(**item));
  }
  return out;
}

}  // namespace

VResult<std::vector<ValueRef>> values(Payload payload) {
  return collect<ValueRef>(payload, [](const ValueRef& v) { return v; });
}

VResult<std::vector<Value>> values_owned(Payload payload) {
  return collect<Value>(payload, [](const ValueRef& v) { return v.to_owned(); });
}

VResult<std::vector<ValueRef>> values_range(Payload payload, std::size_t start, std::size_t end) {
  if (payload.empty()) return ombry::err(invalid_varint());
  const Header header = TRY(parse_header(payload));
  SerialCursor cur(header);
  std::uint64_t skipped = 0;
  bool ran_out = false;
  TRY(cur.skip(start, skipped, &ran_out));
  std::vector<ValueRef> out;
  if (ran_out) return out;
  if (start > 0 && skipped > header.data.size()) return ombry::err(data_too_small());
  const std::size_t want = end > start ? end - start : 0;
  out.reserve(want);
  std::uint64_t offset = skipped;
  while (out.size() < want && !cur.at_end()) {
    const auto t = cur.next_type();
    if (!t) return ombry::err(invalid_varint());
    auto [v, used] = TRY(codec::read_value_serial_type(*cur.data_from(offset), *t));
    out.push_back(v);
    offset += used;
  }
  return out;
}

std::size_t column_count(Payload payload) {
  if (payload.empty()) return 0;
  auto header = parse_header(payload);
  if (!header.ok()) return 0;
  return count_varints(header->serials);
}

VResult<bool> contains_null(Payload payload) {
  if (payload.empty()) return ombry::err(invalid_varint());
  const Header header = TRY(parse_header(payload));
  SerialCursor cur(header);
  while (!cur.at_end()) {
    const auto t = cur.next_type();
    if (!t) return ombry::err(invalid_varint());
    if (*t == 0) return true;
  }
  return false;
}

}  // namespace immutable_record

}  // namespace qorda_core::types
