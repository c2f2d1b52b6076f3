#include "fulltext/columnar_merge.h"

#include <algorithm>
#include <map>
#include <queue>
#include <set>

#include "fulltext/columnar_writer.h"

namespace ombry::fulltext::columnar {
namespace {

using Sink32 = std::function<void(uint32_t)>;

uint32_t num_values_of(const ColumnIndex& idx, uint32_t row) {
  if (idx.is_empty()) return 0;
  if (idx.cardinality() == Cardinality::Full) return 1;
  return idx.value_row_ids(row).len();
}

bool has_value(const ColumnIndex& idx, uint32_t row) { return num_values_of(idx, row) > 0; }

Cardinality max_card(Cardinality a, Cardinality b) { return a < b ? b : a; }

// Cardinality of one shuffled input: measured on its surviving rows.
Cardinality shuffled_cardinality(const ColumnIndex& idx,
                                 const std::optional<ReadOnlyBitSet>& alive) {
  const Cardinality own = idx.cardinality();
  if (!alive) return own;
  if (own == Cardinality::Full) return Cardinality::Full;
  Cardinality c = Cardinality::Full;
  auto it = alive->iter();
  while (auto row = it.next()) {
    const uint32_t n = num_values_of(idx, *row);
    c = max_card(c, n == 0   ? Cardinality::Optional
                    : n == 1 ? Cardinality::Full
                             : Cardinality::Multivalued);
    if (c == own) break;
  }
  return c;
}

// Docs of a stacked input that have at least one value, shifted by `offset`.
void stacked_docs_with_values(const ColumnIndex& idx, uint32_t offset, uint32_t rows,
                              const Sink32& sink) {
  if (idx.is_empty()) return;
  if (idx.cardinality() == Cardinality::Full) {
    for (uint32_t r = 0; r < rows; ++r) sink(offset + r);
  } else if (const auto* o = idx.optional()) {
    o->iter_non_null_docs()([&](uint32_t r) { sink(offset + r); });
  } else if (const auto* m = idx.multivalued()) {
    if (m->docs_with_values) {
      m->docs_with_values->iter_non_null_docs()([&](uint32_t r) { sink(offset + r); });
    } else {
      const auto& start = *m->start_index_column;
      for (uint32_t d = 0; d + 1 < start.num_vals(); ++d) {
        if (start.get_val(d) < start.get_val(d + 1)) sink(offset + d);
      }
    }
  }
}

// Value counts of the docs that stacked_docs_with_values lists, in order.
void stacked_value_counts(const ColumnIndex& idx, uint32_t rows, const Sink32& sink) {
  if (idx.is_empty()) return;
  if (idx.cardinality() == Cardinality::Full) {
    for (uint32_t r = 0; r < rows; ++r) sink(1);
  } else if (const auto* o = idx.optional()) {
    for (uint32_t k = 0; k < o->num_non_null_rows(); ++k) sink(1);
  } else if (const auto* m = idx.multivalued()) {
    const auto& start = *m->start_index_column;
    for (uint32_t k = 0; k + 1 < start.num_vals(); ++k) {
      const uint32_t a = start.get_val(k), b = start.get_val(k + 1);
      if (b > a) sink(b - a);
    }
  }
}

Iterable<uint32_t> integrate(std::function<void(const Sink32&)> counts) {
  return [counts = std::move(counts)](const Sink32& sink) {
    uint32_t total = 0;
    sink(0);
    counts([&](uint32_t n) {
      total += n;
      sink(total);
    });
  };
}

// ---- grouping ----

uint8_t category_of(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return 0;
    case ColumnType::Bytes:
      return 1;
    case ColumnType::Str:
      return 2;
    case ColumnType::Bool:
      return 3;
    case ColumnType::IpAddr:
      return 4;
    case ColumnType::DateTime:
      return 5;
  }
  return 0;
}

struct GroupedColumnsHandle {
  std::optional<ColumnType> required_type;
  std::vector<std::optional<DynamicColumnHandle>> slots;
};

using GroupKey = std::pair<std::string, uint8_t>;

Result<std::map<GroupKey, GroupedColumnsHandle>, IoError> group_columns_for_merge(
    std::span<const ColumnarReader* const> readers, const std::vector<RequiredColumn>& required) {
  std::map<GroupKey, GroupedColumnsHandle> groups;
  auto group = [&](const std::string& name, ColumnType t) -> GroupedColumnsHandle& {
    auto [it, inserted] = groups.try_emplace(GroupKey{name, category_of(t)});
    if (inserted) it->second.slots.resize(readers.size());
    return it->second;
  };
  for (const RequiredColumn& rc : required) {
    GroupedColumnsHandle& g = group(rc.name, rc.type);
    if (!g.required_type) {
      g.required_type = rc.type;
    } else if (*g.required_type != rc.type) {
      return err(IoError{
          IoErrorKind::InvalidInput,
          "Required column conflicts with another required column of the same type category."});
    }
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    auto cols = TRY(readers[i]->all_columns());
    for (auto& [name, handle] : cols) group(name, handle.column_type()).slots[i] = handle;
  }
  return groups;
}

// True when some surviving row of the input has a value in the column.
bool any_survivor_has_value(const ColumnIndex& idx, const ReadOnlyBitSet& alive) {
  if (idx.is_empty()) return false;
  if (idx.cardinality() == Cardinality::Full) return alive.iter().next().has_value();
  if (const auto* o = idx.optional()) {
    bool found = false;
    o->iter_non_null_docs()([&](uint32_t r) {
      if (!found && alive.contains(r)) found = true;
    });
    return found;
  }
  auto it = alive.iter();
  while (auto row = it.next()) {
    if (num_values_of(idx, *row) > 0) return true;
  }
  return false;
}

Result<std::vector<std::optional<DynamicColumn>>, IoError> open_group(const GroupedColumnsHandle& g,
                                                                      const MergeRowOrder& order) {
  std::vector<std::optional<DynamicColumn>> columns(g.slots.size());
  const auto* shuffled = std::get_if<ShuffledMergeOrder>(&order);
  for (size_t i = 0; i < g.slots.size(); ++i) {
    if (!g.slots[i]) continue;
    DynamicColumn c = TRY(g.slots[i]->open());
    if (c.num_values() == 0) continue;
    if (shuffled && i < shuffled->alive_sets.size() && shuffled->alive_sets[i] &&
        !any_survivor_has_value(c.column_index(), *shuffled->alive_sets[i])) {
      continue;
    }
    columns[i] = std::move(c);
  }
  return columns;
}

template <class T>
std::pair<T, T> min_max(const DynamicColumn& c) {
  const auto& v = c.get<Column<T>>()->values;
  return {v->min_value(), v->max_value()};
}

ColumnType column_type_after_merge(const std::optional<ColumnType>& required,
                                   const std::vector<std::optional<DynamicColumn>>& columns) {
  if (required) return *required;
  std::set<ColumnType> types;
  for (const auto& c : columns) {
    if (c) types.insert(c->column_type());
  }
  if (types.size() == 1) return *types.begin();
  bool signed_ok = true, unsigned_ok = true;
  for (const auto& c : columns) {
    if (!c) continue;
    switch (c->column_type()) {
      case ColumnType::I64: {
        auto [lo, hi] = min_max<int64_t>(*c);
        if (lo < 0 || hi < 0) unsigned_ok = false;
        break;
      }
      case ColumnType::U64: {
        auto [lo, hi] = min_max<uint64_t>(*c);
        const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
        if (!(lo < limit && hi < limit)) signed_ok = false;
        break;
      }
      case ColumnType::F64:
        signed_ok = unsigned_ok = false;
        break;
      default:
        fatal("internal error: a merged column group mixes non-numeric types");
    }
  }
  if (signed_ok) return ColumnType::I64;
  if (unsigned_ok) return ColumnType::U64;
  return ColumnType::F64;
}

Result<void, IoError> coerce_columns(ColumnType target,
                                     std::vector<std::optional<DynamicColumn>>& columns) {
  const auto numeric = numerical_type_of(target);
  for (auto& slot : columns) {
    if (!slot) continue;
    if (!numeric) {
      if (slot->column_type() != target) {
        return err(IoError{IoErrorKind::InvalidInput,
                           "Cannot coerce column of type `" +
                               std::string(column_type_name(slot->column_type())) + "` to `" +
                               std::string(column_type_name(target)) + "`"});
      }
      continue;
    }
    auto coerced = coerce_numerical(std::move(*slot), *numeric);
    if (!coerced) return err(IoError{IoErrorKind::InvalidInput, ""});
    slot = std::move(*coerced);
  }
  return {};
}

// The values of every input row in merged order, through each input's index.
template <class V, class Get>
Iterable<V> merged_values(const std::vector<ColumnIndex>& indexes,
                          const std::vector<uint32_t>& num_vals, const MergeRowOrder& order,
                          Get get) {
  return [&indexes, &num_vals, &order, get](const std::function<void(V)>& sink) {
    if (const auto* stacked = std::get_if<StackMergeOrder>(&order)) {
      (void)stacked;
      for (size_t i = 0; i < indexes.size(); ++i) {
        for (uint32_t v = 0; v < num_vals[i]; ++v) sink(get(i, v));
      }
      return;
    }
    for (const RowAddr& a : std::get<ShuffledMergeOrder>(order).row_addrs) {
      const RowRange r = indexes[a.segment_ord].value_row_ids(a.row_id);
      for (uint32_t v = r.start; v < r.end && v < num_vals[a.segment_ord]; ++v)
        sink(get(a.segment_ord, v));
    }
  };
}

// ---- dictionaries ----

struct TermHead {
  std::string key;
  uint32_t segment;
  uint64_t ord;
  bool operator>(const TermHead& o) const {
    if (key != o.key) return key > o.key;
    return segment > o.segment;
  }
};

// Bit t set when term ordinal t is used by at least one surviving row.
std::vector<bool> compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  const uint64_t n = column.num_terms();
  std::vector<bool> bits(n, false);
  auto it = alive.iter();
  while (auto row = it.next()) {
    for (uint64_t t : column.term_ords(*row)) {
      if (t < n) bits[t] = true;
    }
  }
  return bits;
}

// Writes the merged dictionary into `out`; mapping[s][t] gets the merged ordinal.
Result<void, IoError> merge_dictionaries(const std::vector<const BytesColumn*>& columns,
                                         const MergeRowOrder& order,
                                         std::vector<std::vector<uint64_t>>& mapping,
                                         std::vector<uint8_t>& out) {
  using Stream = sstable::Streamer<sstable::VoidSSTable>;
  std::vector<std::optional<Stream>> streams(columns.size());
  std::vector<std::optional<std::vector<bool>>> used(columns.size());
  mapping.assign(columns.size(), {});
  const auto* shuffled = std::get_if<ShuffledMergeOrder>(&order);
  if (shuffled && shuffled->alive_sets.size() != columns.size()) {
    return err(
        IoError::other("internal error: a shuffled merge order needs one alive set per input"));
  }
  std::priority_queue<TermHead, std::vector<TermHead>, std::greater<TermHead>> heap;
  auto pull = [&](uint32_t s) -> Result<void, IoError> {
    if (streams[s]->advance()) {
      auto k = streams[s]->key();
      heap.push({std::string(reinterpret_cast<const char*>(k.data()), k.size()), s,
                 streams[s]->term_ord()});
    } else if (streams[s]->error()) {
      return err(*streams[s]->error());
    }
    return {};
  };
  for (uint32_t s = 0; s < columns.size(); ++s) {
    if (!columns[s]) continue;
    const uint64_t n = columns[s]->num_terms();
    mapping[s].assign(n, 0);
    streams[s].emplace(TRY(columns[s]->dictionary->stream()));
    if (shuffled && shuffled->alive_sets[s])
      used[s] = compute_term_bitset(*columns[s], *shuffled->alive_sets[s]);
    TRY(pull(s));
  }
  VecWriter sink(out);
  sstable::Writer<sstable::VoidSSTable> writer(sink);
  uint64_t next = 0;
  std::vector<TermHead> current;
  while (!heap.empty()) {
    current.clear();
    current.push_back(heap.top());
    heap.pop();
    while (!heap.empty() && heap.top().key == current.front().key) {
      current.push_back(heap.top());
      heap.pop();
    }
    bool survives = !shuffled;
    for (const TermHead& h : current) {
      if (!used[h.segment] || (h.ord < used[h.segment]->size() && (*used[h.segment])[h.ord]))
        survives = true;
    }
    if (survives) {
      TRY(writer.insert(current.front().key, sstable::VoidValue{}));
      for (const TermHead& h : current) {
        if (h.ord < mapping[h.segment].size()) mapping[h.segment][h.ord] = next;
      }
      ++next;
    }
    for (const TermHead& h : current) TRY(pull(h.segment));
  }
  return writer.finish();
}

Result<void, IoError> merge_column(ColumnType type, const std::vector<uint32_t>& row_counts,
                                   const std::vector<std::optional<DynamicColumn>>& columns,
                                   const MergeRowOrder& order, std::vector<uint8_t>& out) {
  const size_t n = columns.size();
  std::vector<ColumnIndex> indexes;
  std::vector<uint32_t> num_vals(n, 0);
  if (type == ColumnType::IpAddr) {
    std::vector<ColumnValuesPtr<IpV6>> values(n);
    for (size_t i = 0; i < n; ++i) {
      const auto* c = columns[i] ? columns[i]->get<Column<IpV6>>() : nullptr;
      indexes.push_back(c ? c->index : ColumnIndex::empty(row_counts[i]));
      if (c) {
        values[i] = c->values;
        num_vals[i] = c->values->num_vals();
      }
    }
    auto index = merge_column_index(indexes, order);
    auto vals = merged_values<u128>(indexes, num_vals, order, [&values](size_t i, uint32_t v) {
      return ip_to_u128(values[i]->get_val(v));
    });
    return write_u128_column(index, vals, out);
  }
  if (type == ColumnType::Bytes || type == ColumnType::Str) {
    std::vector<const BytesColumn*> bytes(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      bytes[i] = columns[i] ? columns[i]->get<BytesColumn>() : nullptr;
      indexes.push_back(bytes[i] ? bytes[i]->ordinal_column.index
                                 : ColumnIndex::empty(row_counts[i]));
      if (bytes[i]) num_vals[i] = bytes[i]->ordinal_column.values->num_vals();
    }
    std::vector<std::vector<uint64_t>> mapping;
    TRY(merge_dictionaries(bytes, order, mapping, out));
    const uint32_t dict_len = static_cast<uint32_t>(out.size());
    auto index = merge_column_index(indexes, order);
    auto vals =
        merged_values<uint64_t>(indexes, num_vals, order, [&](size_t i, uint32_t v) -> uint64_t {
          const uint64_t ord = bytes[i]->ordinal_column.values->get_val(v);
          return ord < mapping[i].size() ? mapping[i][ord] : 0;
        });
    TRY(write_u64_column(index, vals, out));
    append_u32_le(out, dict_len);
    return {};
  }
  std::vector<ColumnValuesPtr<uint64_t>> values(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<Column<uint64_t>> c;
    if (columns[i]) c = dynamic_column_to_u64_monotonic(*columns[i]);
    indexes.push_back(c ? c->index : ColumnIndex::empty(row_counts[i]));
    if (c) {
      values[i] = c->values;
      num_vals[i] = c->values->num_vals();
    }
  }
  auto index = merge_column_index(indexes, order);
  auto vals = merged_values<uint64_t>(
      indexes, num_vals, order, [&values](size_t i, uint32_t v) { return values[i]->get_val(v); });
  return write_u64_column(index, vals, out);
}

}  // namespace

StackMergeOrder StackMergeOrder::from_row_counts(std::span<const uint32_t> counts) {
  StackMergeOrder o;
  uint32_t total = 0;
  for (uint32_t c : counts) o.cumulative_row_counts.push_back(total += c);
  return o;
}

StackMergeOrder StackMergeOrder::stack(std::span<const ColumnarReader* const> readers) {
  std::vector<uint32_t> counts;
  for (const auto* r : readers) counts.push_back(r->num_rows());
  return from_row_counts(counts);
}

uint32_t merged_row_count(const MergeRowOrder& order) {
  if (const auto* s = std::get_if<StackMergeOrder>(&order)) return s->total();
  return static_cast<uint32_t>(std::get<ShuffledMergeOrder>(order).row_addrs.size());
}

SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order) {
  const uint32_t merged_rows = merged_row_count(order);
  if (const auto* stacked = std::get_if<StackMergeOrder>(&order)) {
    Cardinality card = Cardinality::Full;
    for (const auto& idx : indexes) card = max_card(card, idx.cardinality());
    if (card == Cardinality::Full) return {SerializableColumnIndex::Full{}};
    auto docs = [indexes, stacked](const Sink32& sink) {
      for (size_t i = 0; i < indexes.size(); ++i) {
        stacked_docs_with_values(indexes[i], stacked->offset(i), stacked->num_rows(i), sink);
      }
    };
    if (card == Cardinality::Optional) {
      auto rows = [indexes, stacked](const Sink32& sink) {
        for (size_t i = 0; i < indexes.size(); ++i) {
          if (indexes[i].multivalued())
            fatal("No multivalued index is allowed when stacking column index");
          stacked_docs_with_values(indexes[i], stacked->offset(i), stacked->num_rows(i), sink);
        }
      };
      return {SerializableOptionalIndex{rows, merged_rows}};
    }
    auto offsets = integrate([indexes, stacked](const Sink32& sink) {
      for (size_t i = 0; i < indexes.size(); ++i)
        stacked_value_counts(indexes[i], stacked->num_rows(i), sink);
    });
    return {SerializableMultivalueIndex{SerializableOptionalIndex{docs, merged_rows}, offsets}};
  }
  const auto& shuffled = std::get<ShuffledMergeOrder>(order);
  Cardinality card = Cardinality::Full;
  for (size_t i = 0; i < std::min(indexes.size(), shuffled.alive_sets.size()); ++i) {
    card = max_card(card, shuffled_cardinality(indexes[i], shuffled.alive_sets[i]));
    if (card == Cardinality::Multivalued) break;
  }
  if (card == Cardinality::Full) return {SerializableColumnIndex::Full{}};
  auto rows = [indexes, &shuffled](const Sink32& sink) {
    for (uint32_t j = 0; j < shuffled.row_addrs.size(); ++j) {
      const RowAddr& a = shuffled.row_addrs[j];
      if (has_value(indexes[a.segment_ord], a.row_id)) sink(j);
    }
  };
  if (card == Cardinality::Optional) return {SerializableOptionalIndex{rows, merged_rows}};
  auto offsets = integrate([indexes, &shuffled](const Sink32& sink) {
    for (const RowAddr& a : shuffled.row_addrs) {
      const uint32_t n = num_values_of(indexes[a.segment_ord], a.row_id);
      if (n > 0) sink(n);
    }
  });
  return {SerializableMultivalueIndex{SerializableOptionalIndex{rows, merged_rows}, offsets}};
}

Result<void, IoError> merge_columnar_files(std::span<const ColumnarReader* const> readers,
                                           const std::vector<RequiredColumn>& required,
                                           const MergeRowOrder& order, Write& out) {
  std::vector<uint32_t> row_counts;
  for (const auto* r : readers) row_counts.push_back(r->num_rows());
  if (const auto* s = std::get_if<ShuffledMergeOrder>(&order)) {
    if (s->alive_sets.size() != readers.size()) {
      return err(
          IoError::other("internal error: a shuffled merge order needs one alive set per input"));
    }
    for (const RowAddr& a : s->row_addrs) {
      if (a.segment_ord >= readers.size() || a.row_id >= row_counts[a.segment_ord]) {
        return err(IoError::other("internal error: a merged row points outside its input segment"));
      }
    }
  } else if (std::get<StackMergeOrder>(order).cumulative_row_counts.size() != readers.size()) {
    return err(IoError::other("internal error: a stacked merge order needs one count per input"));
  }
  ColumnarSerializer ser(out);
  auto groups = TRY(group_columns_for_merge(readers, required));
  std::vector<uint8_t> column;
  for (const auto& [key, handles] : groups) {
    auto columns = TRY(open_group(handles, order));
    const bool all_empty =
        std::none_of(columns.begin(), columns.end(), [](const auto& c) { return c.has_value(); });
    if (!handles.required_type && all_empty) continue;
    const ColumnType type = column_type_after_merge(handles.required_type, columns);
    TRY(coerce_columns(type, columns));
    column.clear();
    TRY(merge_column(type, row_counts, columns, order, column));
    TRY(ser.write_column(key.first, type, column));
  }
  return ser.finish(merged_row_count(order));
}

}  // namespace ombry::fulltext::columnar
