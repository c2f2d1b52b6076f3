#include "fulltext/columnar_column_index.h"

namespace ombry::fulltext::columnar {
namespace {

// Offsets k..k+1 of a start column, empty when k+1 is outside it or the
// offsets fall (a damaged column: never read outside, never inverted).
RowRange offsets_at(const ColumnValues<uint32_t>& start, uint32_t k, uint32_t k_end) {
  const uint32_t n = start.num_vals();
  if (k >= n || k_end >= n) return {};
  const uint32_t a = start.get_val(k);
  const uint32_t b = start.get_val(k_end);
  if (b < a) return {};
  return {a, b};
}

// The multivalued batch walk: `pos` moves on while the next offset is <= the
// value row; each value row becomes pos, repeated positions written once.
void walk_offsets(const ColumnValues<uint32_t>& start, uint32_t pos, std::vector<uint32_t>& ranks) {
  const uint32_t n = start.num_vals();
  size_t w = 0;
  std::optional<uint32_t> last;
  for (size_t i = 0; i < ranks.size(); ++i) {
    const uint32_t row = ranks[i];
    while (pos + 1 < n && start.get_val(pos + 1) <= row) ++pos;
    ranks[w] = pos;
    if (last != pos) ++w;
    last = pos;
  }
  ranks.resize(w);
}

}  // namespace

Cardinality ColumnIndex::cardinality() const {
  switch (repr_.index()) {
    case 0:
      return std::get<Empty>(repr_).num_docs == 0 ? Cardinality::Full : Cardinality::Optional;
    case 1:
      return Cardinality::Full;
    case 2:
      return Cardinality::Optional;
    default:
      return Cardinality::Multivalued;
  }
}

RowRange ColumnIndex::value_row_ids(uint32_t doc) const {
  if (std::holds_alternative<Full>(repr_)) return {doc, doc + 1};
  if (const auto* o = optional()) {
    if (auto r = o->rank_if_exists(doc)) return {*r, *r + 1};
    return {};
  }
  if (const auto* m = multivalued()) {
    if (m->docs_with_values) {
      if (auto k = m->docs_with_values->rank_if_exists(doc)) {
        return offsets_at(*m->start_index_column, *k, *k + 1);
      }
      return {};
    }
    return offsets_at(*m->start_index_column, doc, doc + 1);
  }
  return {};
}

RowRange ColumnIndex::docid_range_to_rowids(uint32_t a, uint32_t b) const {
  if (std::holds_alternative<Full>(repr_)) return {a, b};
  if (const auto* o = optional()) return {o->rank(a), o->rank(b)};
  if (const auto* m = multivalued()) {
    const auto& start = *m->start_index_column;
    uint32_t ka = a, kb = b;
    if (m->docs_with_values) {
      ka = m->docs_with_values->rank(a);
      kb = m->docs_with_values->rank(b);
    }
    const uint32_t n = start.num_vals();
    if (n == 0) return {};
    const uint32_t sa = start.get_val(std::min(ka, n - 1));
    const uint32_t sb = start.get_val(std::min(kb, n - 1));
    return {sa, std::max(sa, sb)};
  }
  return {};
}

void ColumnIndex::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  if (is_empty()) {
    ranks.clear();
    return;
  }
  if (is_full()) return;
  if (const auto* o = optional()) {
    o->select_batch(ranks);
    return;
  }
  if (ranks.empty()) return;
  const auto* m = multivalued();
  const auto& start = *m->start_index_column;
  if (m->docs_with_values) {
    const uint32_t pos = m->docs_with_values->rank(docid_start);
    if (!(pos < start.num_vals() && start.get_val(pos) <= ranks[0])) {
      fatal("assertion failed: cur_pos_in_idx <= ranks[0]");
    }
    walk_offsets(start, pos, ranks);
    for (uint32_t& r : ranks) r = m->docs_with_values->select(r);
    return;
  }
  if (!(docid_start < start.num_vals() && start.get_val(docid_start) <= ranks[0])) {
    fatal("assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
  }
  walk_offsets(start, docid_start, ranks);
}

Result<ColumnIndex, IoError> open_column_index(const OwnedBytes& bytes, ColumnarFormatVersion v) {
  if (bytes.is_empty()) {
    return err(IoError::unexpected_eof("Failed to deserialize column index. Empty buffer."));
  }
  const uint8_t code = bytes[0];
  if (code > 2) return err(IoError::invalid_data("Invalid data"));
  OwnedBytes rest = bytes.slice_from(1);
  if (code == 0) return ColumnIndex(ColumnIndex::Full{});
  if (code == 1) return ColumnIndex(TRY(open_optional_index(rest)));
  if (v == ColumnarFormatVersion::V1) {
    MultivaluedIndex m{std::nullopt, TRY(load_u64_based_column_values<uint32_t>(rest))};
    return ColumnIndex(std::move(m));
  }
  if (rest.len() < 4)
    return err(IoError::invalid_data("Multivalued index is shorter than its length"));
  const uint32_t opt_len = load_u32_le(rest.data() + rest.len() - 4);
  if (opt_len > rest.len() - 4) {
    return err(IoError::invalid_data("Multivalued index is shorter than its length"));
  }
  OptionalIndex docs = TRY(open_optional_index(rest.slice(0, opt_len)));
  auto start = TRY(load_u64_based_column_values<uint32_t>(rest.slice(opt_len, rest.len() - 4)));
  if (uint64_t{start->num_vals()} != uint64_t{docs.num_non_null_rows()} + 1) {
    return err(IoError::invalid_data("Multivalued index offsets do not match its documents"));
  }
  return ColumnIndex(MultivaluedIndex{std::move(docs), std::move(start)});
}

Result<uint32_t, IoError> serialize_column_index(const SerializableColumnIndex& index,
                                                 std::vector<uint8_t>& out) {
  const size_t begin = out.size();
  out.push_back(static_cast<uint8_t>(index.cardinality()));
  if (const auto* o = std::get_if<SerializableOptionalIndex>(&index.repr)) {
    serialize_optional_index(o->non_null_row_ids, o->num_rows, out);
  } else if (const auto* m = std::get_if<SerializableMultivalueIndex>(&index.repr)) {
    const size_t opt_begin = out.size();
    serialize_optional_index(m->doc_ids_with_values.non_null_row_ids,
                             m->doc_ids_with_values.num_rows, out);
    const uint32_t opt_len = static_cast<uint32_t>(out.size() - opt_begin);
    TRY(serialize_u32_based_column_values(m->start_offsets, kOffsetCodecs, out));
    append_u32_le(out, opt_len);
  }
  return static_cast<uint32_t>(out.size() - begin);
}

}  // namespace ombry::fulltext::columnar
