#include "fulltext/columnar_writer.h"

#include <algorithm>
#include <cstring>

#include "fulltext/columnar_reader.h"

namespace ombry::fulltext::columnar {
namespace {

using u8span = std::span<const uint8_t>;

u8span as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The low-order bytes of v up to its highest non-zero byte.
size_t significant_bytes(uint64_t v) {
  size_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

void append_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t read_le(u8span p, size_t max_len) {
  if (p.size() > max_len) fatal("Invalid op metadata byte");
  uint64_t v = 0;
  for (size_t i = 0; i < p.size(); ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// One decoded operation of a column's stream.
struct ColumnOp {
  bool new_row;
  u8span payload;
};

// Walks a stream; a damaged stream is a broken invariant of this writer.
template <class F>
void for_each_op(u8span ops, F&& f) {
  size_t pos = 0;
  while (pos < ops.size()) {
    const uint8_t meta = ops[pos++];
    if (meta & 0x80) fatal("Invalid op metadata byte");
    const size_t len = meta & 0x3F;
    if (pos + len > ops.size()) fatal("Invalid op metadata byte");
    f(ColumnOp{(meta & 0x40) == 0, ops.subspan(pos, len)});
    pos += len;
  }
}

struct NumImage {
  NumericalType type;
  uint64_t bits;
};

NumImage decode_numerical(u8span p) {
  if (p.empty() || p[0] > 2) fatal("Invalid op metadata byte");
  const auto t = static_cast<NumericalType>(p[0]);
  uint64_t u = read_le(p.subspan(1), 8);
  if (t == NumericalType::I64) u = (u >> 1) ^ (0 - (u & 1));
  return {t, u};
}

uint64_t numerical_to_u64(NumImage v, NumericalType resolved) {
  switch (resolved) {
    case NumericalType::I64:
      if (v.type == NumericalType::F64) fatal("internal error: entered unreachable code");
      return to_u64(static_cast<int64_t>(v.bits));
    case NumericalType::U64:
      if (v.type == NumericalType::F64) fatal("internal error: entered unreachable code");
      return v.bits;
    case NumericalType::F64:
      switch (v.type) {
        case NumericalType::I64:
          return to_u64(static_cast<double>(static_cast<int64_t>(v.bits)));
        case NumericalType::U64:
          return to_u64(static_cast<double>(v.bits));
        case NumericalType::F64:
          return to_u64(std::bit_cast<double>(v.bits));
      }
  }
  return 0;
}

// The column index and value list rebuilt from a stream.
struct Collected {
  Cardinality cardinality;
  std::vector<uint32_t> rows;  // Optional: rows with a value; Multivalued: rows with values
  std::vector<uint32_t> start_offsets;  // Multivalued
};

template <class V, class Decode>
Collected collect(u8span ops, Cardinality card, Decode&& decode, std::vector<V>& values) {
  Collected c{card, {}, {}};
  values.clear();
  uint32_t current_row = 0;
  bool row_has_value = false;
  for_each_op(ops, [&](const ColumnOp& op) {
    if (op.new_row) {
      current_row = static_cast<uint32_t>(read_le(op.payload, 4));
      row_has_value = false;
      if (card == Cardinality::Optional) c.rows.push_back(current_row);
      return;
    }
    if (card == Cardinality::Multivalued && !row_has_value) {
      row_has_value = true;
      c.rows.push_back(current_row);
      c.start_offsets.push_back(static_cast<uint32_t>(values.size()));
    }
    values.push_back(decode(op.payload));
  });
  if (card == Cardinality::Multivalued)
    c.start_offsets.push_back(static_cast<uint32_t>(values.size()));
  return c;
}

SerializableColumnIndex index_of(const Collected& c, uint32_t num_rows) {
  switch (c.cardinality) {
    case Cardinality::Full:
      return {SerializableColumnIndex::Full{}};
    case Cardinality::Optional:
      return {SerializableOptionalIndex{iterable_of(c.rows), num_rows}};
    case Cardinality::Multivalued:
      return {SerializableMultivalueIndex{SerializableOptionalIndex{iterable_of(c.rows), num_rows},
                                          iterable_of(c.start_offsets)}};
  }
  return {SerializableColumnIndex::Full{}};
}

std::string_view numerical_type_name(NumericalType t) {
  return column_type_name(column_type_of(t));
}

}  // namespace

// ---- serializer ----

ColumnarSerializer::ColumnarSerializer(Write& out)
    : out_(&out), dir_sink_(dir_bytes_), dir_(dir_sink_) {
  dir_bytes_.reserve(100000);
}

Result<void, IoError> ColumnarSerializer::write_column(std::string_view name, ColumnType type,
                                                       std::span<const uint8_t> bytes) {
  const uint64_t start = written_;
  TRY(out_->write_all(bytes));
  written_ += bytes.size();
  TRY(dir_.insert(column_key(name, type), sstable::ValueRange{start, written_}));
  return {};
}

Result<void, IoError> ColumnarSerializer::finish(uint32_t num_rows) {
  TRY(dir_.finish());
  TRY(out_->write_all(dir_bytes_));
  std::vector<uint8_t> footer;
  append_u64_le(footer, dir_bytes_.size());
  append_u32_le(footer, num_rows);
  append_u32_le(footer, 2);
  footer.insert(footer.end(), kColumnarMagic, kColumnarMagic + 4);
  TRY(out_->write_all(footer));
  return out_->flush();
}

Result<void, IoError> write_u64_column(const SerializableColumnIndex& index,
                                       const Iterable<uint64_t>& values,
                                       std::vector<uint8_t>& out) {
  const uint32_t index_len = TRY(serialize_column_index(index, out));
  TRY(serialize_u64_based_column_values(values, kNumericCodecs, out));
  append_u32_le(out, index_len);
  return {};
}

Result<void, IoError> write_u128_column(const SerializableColumnIndex& index,
                                        const Iterable<u128>& values, std::vector<uint8_t>& out) {
  const uint32_t index_len = TRY(serialize_column_index(index, out));
  TRY(write_u128_value_area(values, out));
  append_u32_le(out, index_len);
  return {};
}

// ---- recording ----

NumericalType ColumnarWriter::NumericalRec::resolved() const {
  if (forced != 0xFF) return static_cast<NumericalType>(forced);
  if (signed_ok) return NumericalType::I64;
  if (unsigned_ok) return NumericalType::U64;
  return NumericalType::F64;
}

ColumnarWriter::ColumnarWriter() = default;

size_t ColumnarWriter::mem_usage() const {
  size_t n = numerical_.mem_usage() + datetime_.mem_usage() + bool_.mem_usage() + ip_.mem_usage() +
             bytes_.mem_usage() + str_.mem_usage() + arena_.mem_usage();
  for (const auto& d : dictionaries_) n += d.mem_usage();
  return n;
}

ArenaHashMap& ColumnarWriter::map_of(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return numerical_;
    case ColumnType::DateTime:
      return datetime_;
    case ColumnType::Bool:
      return bool_;
    case ColumnType::IpAddr:
      return ip_;
    case ColumnType::Bytes:
      return bytes_;
    case ColumnType::Str:
      return str_;
  }
  return numerical_;
}

void ColumnarWriter::record_op(ColumnRec& rec, uint32_t row, std::span<const uint8_t> add_value) {
  const uint32_t expected = rec.last_row_plus1;
  if (row >= expected) {
    if (row > expected) {
      rec.cardinality =
          std::max<uint8_t>(rec.cardinality, static_cast<uint8_t>(Cardinality::Optional));
    }
    rec.last_row_plus1 = row + 1;
    uint8_t op[5];
    const size_t n = significant_bytes(row);
    op[0] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) op[1 + i] = static_cast<uint8_t>(row >> (8 * i));
    rec.values.extend_from_slice(arena_, {op, n + 1});
  } else {
    rec.cardinality = static_cast<uint8_t>(Cardinality::Multivalued);
  }
  rec.values.extend_from_slice(arena_, add_value);
}

void ColumnarWriter::record_numerical(uint32_t row, std::string_view column, NumericalValue value) {
  const NumericalType t = value.type();
  uint64_t image = 0;
  size_t n = 8;
  switch (t) {
    case NumericalType::I64: {
      const int64_t v = std::get<int64_t>(value.v);
      image = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
      n = significant_bytes(image);
      break;
    }
    case NumericalType::U64:
      image = std::get<uint64_t>(value.v);
      n = significant_bytes(image);
      break;
    case NumericalType::F64:
      image = std::bit_cast<uint64_t>(std::get<double>(value.v));
      break;
  }
  std::vector<uint8_t> op;
  op.push_back(static_cast<uint8_t>(0x40 + 1 + n));
  op.push_back(static_cast<uint8_t>(t));
  append_le(op, image, n);
  numerical_.mutate_or_create<NumericalRec>(as_bytes(column), [&](std::optional<NumericalRec> old) {
    NumericalRec rec = old.value_or(NumericalRec{});
    if (rec.forced != 0xFF) {
      if (rec.forced != static_cast<uint8_t>(t)) {
        fatal("Input type forbidden. This column has been forced to type " +
              std::string(numerical_type_name(static_cast<NumericalType>(rec.forced))) +
              ", received " + std::string(numerical_type_name(t)));
      }
    } else if (t == NumericalType::I64) {
      if (std::get<int64_t>(value.v) < 0) rec.unsigned_ok = false;
    } else if (t == NumericalType::U64) {
      if (std::get<uint64_t>(value.v) >= static_cast<uint64_t>(INT64_MAX)) rec.signed_ok = false;
    } else {
      rec.signed_ok = false;
      rec.unsigned_ok = false;
    }
    record_op(rec.col, row, op);
    return rec;
  });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view column, int64_t nanos) {
  const uint64_t image = (static_cast<uint64_t>(nanos) << 1) ^ static_cast<uint64_t>(nanos >> 63);
  const size_t n = significant_bytes(image);
  std::vector<uint8_t> op{static_cast<uint8_t>(0x40 + 1 + n), 0};
  append_le(op, image, n);
  datetime_.mutate_or_create<ColumnRec>(as_bytes(column), [&](std::optional<ColumnRec> old) {
    ColumnRec rec = old.value_or(ColumnRec{});
    record_op(rec, row, op);
    return rec;
  });
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view column, bool value) {
  const uint8_t op[2] = {0x41, static_cast<uint8_t>(value ? 1 : 0)};
  bool_.mutate_or_create<ColumnRec>(as_bytes(column), [&](std::optional<ColumnRec> old) {
    ColumnRec rec = old.value_or(ColumnRec{});
    record_op(rec, row, op);
    return rec;
  });
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view column, const IpV6& value) {
  uint8_t op[17];
  op[0] = 0x50;
  std::memcpy(op + 1, value.bytes.data(), 16);
  ip_.mutate_or_create<ColumnRec>(as_bytes(column), [&](std::optional<ColumnRec> old) {
    ColumnRec rec = old.value_or(ColumnRec{});
    record_op(rec, row, op);
    return rec;
  });
}

ColumnarWriter::StrRec ColumnarWriter::new_str_rec() {
  StrRec rec;
  rec.dict_id = static_cast<uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return rec;
}

void ColumnarWriter::record_dict_value(uint32_t row, std::string_view column, ColumnType t,
                                       std::span<const uint8_t> bytes) {
  // One lookup per value, so the column map grows at the same calls always.
  map_of(t).mutate_or_create<StrRec>(as_bytes(column), [&](std::optional<StrRec> old) {
    StrRec rec = old ? *old : new_str_rec();
    SharedArenaHashMap& dict = dictionaries_[rec.dict_id];
    const uint32_t next_id = static_cast<uint32_t>(dict.len());
    const uint32_t id = dict.mutate_or_create<uint32_t>(
        bytes, arena_, [&](std::optional<uint32_t> prev) { return prev.value_or(next_id); });
    const size_t n = significant_bytes(id);
    uint8_t op[5];
    op[0] = static_cast<uint8_t>(0x40 + n);
    for (size_t i = 0; i < n; ++i) op[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    record_op(rec.col, row, {op, n + 1});
    return rec;
  });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view column, std::string_view text) {
  record_dict_value(row, column, ColumnType::Str, as_bytes(text));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view column,
                                  std::span<const uint8_t> bytes) {
  record_dict_value(row, column, ColumnType::Bytes, bytes);
}

void ColumnarWriter::record_column_type(std::string_view column, ColumnType type, bool sort) {
  if (sort && type != ColumnType::Bytes && type != ColumnType::Str) {
    fatal("sort_values_within_row is only allowed for Bytes and Str columns");
  }
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: {
      map_of(type).mutate_or_create<StrRec>(as_bytes(column), [&](std::optional<StrRec> old) {
        StrRec rec = old ? *old : new_str_rec();
        rec.sort_values_within_row = sort;
        return rec;
      });
      return;
    }
    case ColumnType::Bool:
    case ColumnType::IpAddr:
    case ColumnType::DateTime:
      map_of(type).mutate_or_create<ColumnRec>(
          as_bytes(column), [](std::optional<ColumnRec> old) { return old.value_or(ColumnRec{}); });
      return;
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const auto t = *numerical_type_of(type);
      numerical_.mutate_or_create<NumericalRec>(
          as_bytes(column), [&](std::optional<NumericalRec> old) {
            NumericalRec rec = old.value_or(NumericalRec{});
            if (old) {
              const bool accepted =
                  rec.forced != 0xFF
                      ? rec.forced == static_cast<uint8_t>(t)
                      : (t == NumericalType::F64 || (t == NumericalType::I64 && rec.signed_ok) ||
                         (t == NumericalType::U64 && rec.unsigned_ok));
              if (!accepted) {
                fatal(
                    "assertion failed: "
                    "self.compatible_numerical_types.is_type_accepted(numerical_type)");
              }
            }
            rec.forced = static_cast<uint8_t>(t);
            return rec;
          });
      return;
    }
  }
}

// ---- serialization ----

namespace {

struct Entry {
  std::string name;
  ColumnType type;
  ColumnarWriter::ColumnRec col;
  NumericalType resolved = NumericalType::I64;
  uint32_t dict_id = 0;
  bool sort_values = false;
};

}  // namespace

std::vector<uint8_t> ColumnarWriter::operation_bytes(std::string_view column, ColumnType type) {
  std::vector<uint8_t> out;
  ArenaHashMap& map = map_of(type);
  map.for_each([&](std::span<const uint8_t> key, Addr addr) {
    if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) != column) return;
    ColumnRec rec = map.arena().read<ColumnRec>(addr);  // every record starts with its ColumnRec
    rec.values.read_to_end(arena_, out);
  });
  return out;
}

Result<void, IoError> ColumnarWriter::serialize(uint32_t num_rows, Write& out) {
  std::vector<Entry> entries;
  auto name_of = [](std::span<const uint8_t> key) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  };
  numerical_.for_each([&](std::span<const uint8_t> key, Addr a) {
    auto rec = numerical_.arena().read<NumericalRec>(a);
    Entry e{name_of(key), column_type_of(rec.resolved()), rec.col};
    e.resolved = rec.resolved();
    entries.push_back(std::move(e));
  });
  for (ColumnType t : {ColumnType::Bytes, ColumnType::Str}) {
    ArenaHashMap& map = map_of(t);
    map.for_each([&](std::span<const uint8_t> key, Addr a) {
      auto rec = map.arena().read<StrRec>(a);
      Entry e{name_of(key), t, rec.col};
      e.dict_id = rec.dict_id;
      e.sort_values = rec.sort_values_within_row;
      entries.push_back(std::move(e));
    });
  }
  for (ColumnType t : {ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime}) {
    ArenaHashMap& map = map_of(t);
    map.for_each([&](std::span<const uint8_t> key, Addr a) {
      entries.push_back(Entry{name_of(key), t, map.arena().read<ColumnRec>(a)});
    });
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int c = std::string_view(a.name).compare(b.name);
    if (c != 0) return c < 0;
    return static_cast<uint8_t>(a.type) < static_cast<uint8_t>(b.type);
  });

  ColumnarSerializer ser(out);
  std::vector<uint8_t> column;
  std::vector<uint64_t> values;
  for (const Entry& e : entries) {
    // A name holding 0x00 could not be told apart from its key's separator.
    if (e.name.find('\0') != std::string::npos) continue;
    Cardinality card = static_cast<Cardinality>(e.col.cardinality);
    if (card == Cardinality::Full && e.col.last_row_plus1 < num_rows) card = Cardinality::Optional;
    op_buffer_.clear();
    e.col.values.read_to_end(arena_, op_buffer_);
    column.clear();
    switch (e.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64: {
        auto c = collect(
            op_buffer_, card,
            [&](u8span p) { return numerical_to_u64(decode_numerical(p), e.resolved); }, values);
        TRY(write_u64_column(index_of(c, num_rows), iterable_of(values), column));
        break;
      }
      case ColumnType::DateTime: {
        auto c = collect(
            op_buffer_, card,
            [&](u8span p) { return numerical_to_u64(decode_numerical(p), NumericalType::I64); },
            values);
        TRY(write_u64_column(index_of(c, num_rows), iterable_of(values), column));
        break;
      }
      case ColumnType::Bool: {
        auto c = collect(
            op_buffer_, card, [](u8span p) -> uint64_t { return !p.empty() && p[0] == 1 ? 1 : 0; },
            values);
        TRY(write_u64_column(index_of(c, num_rows), iterable_of(values), column));
        break;
      }
      case ColumnType::IpAddr: {
        std::vector<u128> ips;
        auto c = collect(
            op_buffer_, card,
            [](u8span p) {
              if (p.size() != 16) fatal("Invalid op metadata byte");
              IpV6 ip;
              std::memcpy(ip.bytes.data(), p.data(), 16);
              return ip_to_u128(ip);
            },
            ips);
        TRY(write_u128_column(index_of(c, num_rows), iterable_of(ips), column));
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: {
        // Terms sorted bytewise give the ordinals; ids map to them.
        std::vector<std::pair<std::string_view, uint32_t>> terms;
        dictionaries_[e.dict_id].for_each(arena_, [&](std::span<const uint8_t> key, Addr a) {
          terms.emplace_back(
              std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
              arena_.read<uint32_t>(a));
        });
        std::sort(terms.begin(), terms.end());
        std::vector<uint32_t> ordinal_of(terms.size());
        {
          VecWriter sink(column);
          sstable::Writer<sstable::VoidSSTable> dict(sink);
          for (uint32_t i = 0; i < terms.size(); ++i) {
            TRY(dict.insert(terms[i].first, sstable::VoidValue{}));
            if (terms[i].second < ordinal_of.size()) ordinal_of[terms[i].second] = i;
          }
          TRY(dict.finish());
        }
        const uint32_t dict_len = static_cast<uint32_t>(column.size());
        auto c = collect(
            op_buffer_, card,
            [&](u8span p) -> uint64_t {
              const uint64_t id = read_le(p, 4);
              return id < ordinal_of.size() ? ordinal_of[id] : 0;
            },
            values);
        if (c.cardinality == Cardinality::Multivalued && e.sort_values) {
          for (size_t k = 0; k + 1 < c.start_offsets.size(); ++k) {
            std::sort(values.begin() + c.start_offsets[k], values.begin() + c.start_offsets[k + 1]);
          }
        }
        TRY(write_u64_column(index_of(c, num_rows), iterable_of(values), column));
        append_u32_le(column, dict_len);
        break;
      }
    }
    TRY(ser.write_column(e.name, e.type, column));
  }
  return ser.finish(num_rows);
}

}  // namespace ombry::fulltext::columnar
