#include "fulltext/fast_field_reader.h"

#include <algorithm>

#include "fulltext/term.h"

namespace ombry::fulltext {

using columnar::ColumnType;

Result<FastFieldReaders, TindrelError> FastFieldReaders::open(const FileSlice& file,
                                                              Schema schema) {
  auto r = columnar::ColumnarReader::open(file);
  if (!r.ok()) return err(TindrelError(std::move(r).error()));
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(*r)),
                          std::move(schema));
}

Result<std::optional<std::string>, TindrelError> FastFieldReaders::resolve_field(
    std::string_view name) const {
  auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const auto [field, path] = *found;
  const FieldEntry& e = schema_.entry(field);
  const bool is_json = e.field_type.kind() == FieldType::Kind::JsonObject;
  if (!is_json && !path.empty()) return std::optional<std::string>();
  if (!e.field_type.is_fast()) {
    return err(TindrelError::invalid_argument("Field " + debug_quote(name) +
                                              " is not configured as fast field"));
  }
  if (path.empty()) return std::optional<std::string>(e.name);
  const bool expand = e.field_type.options<JsonObjectOptions>()->expand_dots_enabled;
  std::string column = e.name;
  for (const std::string& key : split_json_path(path)) {
    column.push_back('\x01');
    for (char c : key) column.push_back(expand && c == '.' ? '\x01' : c);
  }
  return std::optional<std::string>(std::move(column));
}

Result<std::optional<columnar::DynamicColumnHandle>, TindrelError>
FastFieldReaders::dynamic_column_handle(std::string_view name, ColumnType type) const {
  auto column = TRY(resolve_field(name));
  if (!column) return std::optional<columnar::DynamicColumnHandle>();
  auto handles = reader_->read_columns(*column);
  if (!handles.ok()) return err(TindrelError(std::move(handles).error()));
  for (auto& h : *handles) {
    if (h.column_type() == type) return std::optional<columnar::DynamicColumnHandle>(h);
  }
  return std::optional<columnar::DynamicColumnHandle>();
}

Result<columnar::Column<int64_t>, TindrelError> FastFieldReaders::i64(std::string_view name) const {
  auto col = TRY(column_opt<int64_t>(name));
  if (!col) {
    return err(TindrelError::schema_error("Field `" + std::string(name) +
                                          "` is missing or is not configured as a fast field."));
  }
  return std::move(*col);
}

Result<std::optional<columnar::BytesColumn>, TindrelError> FastFieldReaders::bytes_of(
    std::string_view name, ColumnType t) const {
  auto handle = TRY(dynamic_column_handle(name, t));
  if (!handle) return std::optional<columnar::BytesColumn>();
  auto col = handle->open();
  if (!col.ok()) return err(TindrelError(std::move(col).error()));
  if (const auto* b = col->get<columnar::BytesColumn>())
    return std::optional<columnar::BytesColumn>(*b);
  return std::optional<columnar::BytesColumn>();
}

Result<std::optional<columnar::BytesColumn>, TindrelError> FastFieldReaders::str(
    std::string_view name) const {
  return bytes_of(name, ColumnType::Str);
}

Result<std::optional<columnar::BytesColumn>, TindrelError> FastFieldReaders::bytes(
    std::string_view name) const {
  return bytes_of(name, ColumnType::Bytes);
}

Result<std::optional<std::pair<columnar::Column<uint64_t>, ColumnType>>, TindrelError>
FastFieldReaders::u64_lenient_for_type(const std::optional<std::vector<ColumnType>>& allowed,
                                       std::string_view name) const {
  using Answer = std::optional<std::pair<columnar::Column<uint64_t>, ColumnType>>;
  auto column = TRY(resolve_field(name));
  if (!column) return Answer();
  auto handles = reader_->read_columns(*column);
  if (!handles.ok()) return err(TindrelError(std::move(handles).error()));
  for (const auto& h : *handles) {
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type()) == allowed->end()) {
      continue;
    }
    auto col = h.open_u64_lenient();
    if (!col.ok()) return err(TindrelError(std::move(col).error()));
    if (*col) return Answer(std::pair(std::move(**col), h.column_type()));
  }
  return Answer();
}

}  // namespace ombry::fulltext
