#include "fulltext/fast_field_merge.h"

namespace ombry::fulltext {

using columnar::ColumnType;

std::vector<columnar::RequiredColumn> required_fast_columns(const Schema& schema) {
  std::vector<columnar::RequiredColumn> out;
  for (const FieldEntry& e : schema.fields()) {
    if (!e.field_type.is_fast()) continue;
    std::optional<ColumnType> t;
    switch (e.field_type.kind()) {
      case FieldType::Kind::Str:
      case FieldType::Kind::Facet:
        t = ColumnType::Str;
        break;
      case FieldType::Kind::U64:
        t = ColumnType::U64;
        break;
      case FieldType::Kind::I64:
        t = ColumnType::I64;
        break;
      case FieldType::Kind::F64:
        t = ColumnType::F64;
        break;
      case FieldType::Kind::Bool:
        t = ColumnType::Bool;
        break;
      case FieldType::Kind::Date:
        t = ColumnType::DateTime;
        break;
      case FieldType::Kind::Bytes:
        t = ColumnType::Bytes;
        break;
      case FieldType::Kind::IpAddr:
        t = ColumnType::IpAddr;
        break;
      case FieldType::Kind::JsonObject:
        break;  // columns appear per path
    }
    if (t) out.push_back({e.name, *t});
  }
  return out;
}

Result<void, TindrelError> merge_fast_field_files(
    const Schema& schema, std::span<const FileSlice> files, std::span<const uint32_t> row_counts,
    bool stacked, std::span<const std::pair<uint32_t, uint32_t>> new_to_old, Write& out) {
  if (files.size() != row_counts.size()) {
    return err(TindrelError::internal_error("fast-field merge: one row count per input is needed"));
  }
  std::vector<columnar::ColumnarReader> readers;
  readers.reserve(files.size());
  for (const FileSlice& f : files) {
    auto r = columnar::ColumnarReader::open(f);
    if (!r.ok()) return err(TindrelError(std::move(r).error()));
    readers.push_back(std::move(*r));
  }
  std::vector<const columnar::ColumnarReader*> ptrs;
  for (const auto& r : readers) ptrs.push_back(&r);
  columnar::MergeRowOrder order;
  if (stacked) {
    order = columnar::StackMergeOrder::from_row_counts(row_counts);
  } else {
    columnar::ShuffledMergeOrder sh;
    std::vector<BitSet> alive;
    for (uint32_t n : row_counts) alive.emplace_back(n);
    for (const auto& [seg, row] : new_to_old) {
      if (seg >= row_counts.size() || row >= row_counts[seg]) {
        return err(TindrelError::internal_error(
            "fast-field merge: a merged row points outside its segment"));
      }
      sh.row_addrs.push_back({seg, row});
      alive[seg].insert(row);
    }
    for (const BitSet& b : alive) {
      auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(b.serialize()));
      if (!set.ok()) return err(TindrelError(std::move(set).error()));
      sh.alive_sets.emplace_back(std::move(*set));
    }
    order = std::move(sh);
  }
  auto r = columnar::merge_columnar_files(ptrs, required_fast_columns(schema), order, out);
  if (!r.ok()) return err(TindrelError(std::move(r).error()));
  return {};
}

}  // namespace ombry::fulltext
