// The fast-field readers of one segment: its columnar file behind a shared
// pointer, and the schema that turns a field name (or a field name followed
// by a JSON path) into a column name. Immutable, shared by search threads.
// The SQL index method reads each row's rowid with `i64("rowid")`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_reader.h"
#include "fulltext/error.h"
#include "fulltext/schema.h"

namespace ombry::fulltext {

template <class T>
struct FastValueType;
template <>
struct FastValueType<bool> {
  static constexpr auto kType = columnar::ColumnType::Bool;
};
template <>
struct FastValueType<int64_t> {
  static constexpr auto kType = columnar::ColumnType::I64;
};
template <>
struct FastValueType<uint64_t> {
  static constexpr auto kType = columnar::ColumnType::U64;
};
template <>
struct FastValueType<double> {
  static constexpr auto kType = columnar::ColumnType::F64;
};
template <>
struct FastValueType<IpV6> {
  static constexpr auto kType = columnar::ColumnType::IpAddr;
};
template <>
struct FastValueType<DateTime> {
  static constexpr auto kType = columnar::ColumnType::DateTime;
};

class FastFieldReaders {
 public:
  static Result<FastFieldReaders, TindrelError> open(const FileSlice& file, Schema schema);

  const columnar::ColumnarReader& columnar() const { return *reader_; }
  // The column name of a field or JSON path; none for an unknown name.
  Result<std::optional<std::string>, TindrelError> resolve_field(std::string_view name) const;
  Result<std::optional<columnar::DynamicColumnHandle>, TindrelError> dynamic_column_handle(
      std::string_view name, columnar::ColumnType type) const;

  template <class T>
  Result<std::optional<columnar::Column<T>>, TindrelError> column_opt(std::string_view name) const {
    auto handle = TRY(dynamic_column_handle(name, FastValueType<T>::kType));
    if (!handle) return std::optional<columnar::Column<T>>();
    auto col = handle->open();
    if (!col.ok()) return err(TindrelError(std::move(col).error()));
    if (const auto* typed = col->template get<columnar::Column<T>>()) {
      return std::optional<columnar::Column<T>>(*typed);
    }
    return std::optional<columnar::Column<T>>();
  }
  // Fails with a schema error when the column is missing or of another type.
  Result<columnar::Column<int64_t>, TindrelError> i64(std::string_view name) const;
  Result<std::optional<columnar::BytesColumn>, TindrelError> str(std::string_view name) const;
  Result<std::optional<columnar::BytesColumn>, TindrelError> bytes(std::string_view name) const;
  Result<std::optional<std::pair<columnar::Column<uint64_t>, columnar::ColumnType>>, TindrelError>
  u64_lenient_for_type(const std::optional<std::vector<columnar::ColumnType>>& allowed,
                       std::string_view name) const;

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> r, Schema s)
      : reader_(std::move(r)), schema_(std::move(s)) {}
  Result<std::optional<columnar::BytesColumn>, TindrelError> bytes_of(std::string_view name,
                                                                      columnar::ColumnType t) const;
  std::shared_ptr<const columnar::ColumnarReader> reader_;
  Schema schema_;
};

}  // namespace ombry::fulltext
