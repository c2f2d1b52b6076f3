// Dynamic columns: a handle names a stored column (its bytes, not yet read,
// its type and the file's format version); opening it gives the typed column
// of its type. Numeric columns can be re-typed between i64, u64 and f64 by a
// mapping in front of the same values (`coerce_numerical`), and every column
// has a lenient u64 view whose values order like the column's own.
#pragma once

#include <optional>
#include <variant>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_column.h"

namespace ombry::fulltext::columnar {

class DynamicColumn {
 public:
  using Repr = std::variant<Column<bool>, Column<int64_t>, Column<uint64_t>, Column<double>,
                            Column<IpV6>, Column<DateTime>, BytesColumn>;
  DynamicColumn(ColumnType type, Repr repr) : type_(type), repr_(std::move(repr)) {}

  ColumnType column_type() const { return type_; }
  // The column as T when T is its type's value type (Str and Bytes: BytesColumn).
  template <class T>
  const T* get() const {
    return std::get_if<T>(&repr_);
  }
  const ColumnIndex& column_index() const;
  uint32_t num_values() const;
  // Min and max of a numeric column's values, as their internal u64 forms.
  std::optional<std::pair<uint64_t, uint64_t>> numeric_min_max_u64() const;

 private:
  ColumnType type_;
  Repr repr_;
};

class DynamicColumnHandle {
 public:
  DynamicColumnHandle(FileSlice bytes, ColumnType type, ColumnarFormatVersion version)
      : bytes_(std::move(bytes)), type_(type), version_(version) {}
  ColumnType column_type() const { return type_; }
  ColumnarFormatVersion format_version() const { return version_; }
  const FileSlice& file_slice() const { return bytes_; }

  Result<DynamicColumn, IoError> open() const;
  // Stored u64 forms (numbers), term ordinals (text, bytes), compact values (IP).
  Result<std::optional<Column<uint64_t>>, IoError> open_u64_lenient() const;

 private:
  FileSlice bytes_;
  ColumnType type_;
  ColumnarFormatVersion version_;
};

// The column re-typed to `target`, or none when its values do not fit.
std::optional<DynamicColumn> coerce_numerical(DynamicColumn column, NumericalType target);

// Numeric, bool and date columns seen through their order-preserving u64 map.
std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column);

}  // namespace ombry::fulltext::columnar
