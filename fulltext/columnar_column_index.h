// The column index: which value rows of a column belong to which document.
// Full: one value per document (value row = doc). Optional: zero or one, the
// doc's rank among docs with a value is its value row. Multivalued: a docs-
// with-values optional index and start offsets (u32 column values), or, in
// files of format version 1, start offsets over all documents.
//
// Stored: a cardinality byte (0, 1, 2) and the body; a multivalued body is
// the optional index, the start offsets, and the optional index's length as
// u32. Opened indexes are immutable and shared across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/columnar_optional_index.h"
#include "fulltext/columnar_values.h"

namespace ombry::fulltext::columnar {

enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

enum class ColumnarFormatVersion : uint32_t { V1 = 1, V2 = 2 };

struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t len() const { return end > start ? end - start : 0; }
  bool operator==(const RowRange&) const = default;
};

struct MultivaluedIndex {
  std::optional<OptionalIndex> docs_with_values;  // absent in the version 1 form
  ColumnValuesPtr<uint32_t> start_index_column;
};

class ColumnIndex {
 public:
  struct Empty {
    uint32_t num_docs = 0;
  };
  struct Full {};
  using Repr = std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>;

  ColumnIndex() : repr_(Full{}) {}
  explicit ColumnIndex(Repr r) : repr_(std::move(r)) {}
  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(Empty{num_docs}); }

  Cardinality cardinality() const;
  bool is_empty() const { return std::holds_alternative<Empty>(repr_); }
  const OptionalIndex* optional() const { return std::get_if<OptionalIndex>(&repr_); }
  const MultivaluedIndex* multivalued() const { return std::get_if<MultivaluedIndex>(&repr_); }
  const Empty* empty_index() const { return std::get_if<Empty>(&repr_); }

  RowRange value_row_ids(uint32_t doc) const;
  RowRange docid_range_to_rowids(uint32_t from_doc, uint32_t to_doc) const;
  bool has_value(uint32_t doc) const { return value_row_ids(doc).len() > 0 || is_full(); }
  // Value rows (increasing, owned by docs >= docid_start) become the distinct
  // docs owning them.
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;

 private:
  bool is_full() const { return std::holds_alternative<Full>(repr_); }
  Repr repr_;
};

Result<ColumnIndex, IoError> open_column_index(const OwnedBytes& bytes, ColumnarFormatVersion v);

struct SerializableOptionalIndex {
  Iterable<uint32_t> non_null_row_ids;
  uint32_t num_rows = 0;
};
struct SerializableMultivalueIndex {
  SerializableOptionalIndex doc_ids_with_values;
  Iterable<uint32_t> start_offsets;
};
struct SerializableColumnIndex {
  struct Full {};
  std::variant<Full, SerializableOptionalIndex, SerializableMultivalueIndex> repr;
  Cardinality cardinality() const { return static_cast<Cardinality>(repr.index()); }
};

// Appends the stored index; answers the bytes written.
Result<uint32_t, IoError> serialize_column_index(const SerializableColumnIndex& index,
                                                 std::vector<uint8_t>& out);

}  // namespace ombry::fulltext::columnar
