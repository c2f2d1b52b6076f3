#include "fulltext/columnar_dynamic.h"

namespace ombry::fulltext::columnar {
namespace {

template <class T>
Column<T> typed(Column<uint64_t> raw) {
  return Column<T>{std::move(raw.index), map_from_u64<T>(std::move(raw.values))};
}

Result<std::pair<ColumnIndex, std::shared_ptr<const CompactSpaceDecompressor>>, IoError> open_ip(
    const OwnedBytes& bytes, ColumnarFormatVersion v) {
  auto [index, area] = TRY(split_column(bytes, v));
  auto d = TRY(open_u128_values(area));
  TRY(check_index_fits(index, d->num_vals()));
  return std::pair<ColumnIndex, std::shared_ptr<const CompactSpaceDecompressor>>(std::move(index),
                                                                                 std::move(d));
}

template <class To, class From, class M>
DynamicColumn remap(ColumnType type, const Column<From>& c) {
  return DynamicColumn(
      type, Column<To>{c.index, std::make_shared<MonotonicMappingColumn<To, From, M>>(c.values)});
}

}  // namespace

const ColumnIndex& DynamicColumn::column_index() const {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          return c.ordinal_column.index;
        } else {
          return c.index;
        }
      },
      repr_);
}

uint32_t DynamicColumn::num_values() const {
  return std::visit(
      [](const auto& c) -> uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          return c.ordinal_column.values->num_vals();
        } else {
          return c.values->num_vals();
        }
      },
      repr_);
}

std::optional<std::pair<uint64_t, uint64_t>> DynamicColumn::numeric_min_max_u64() const {
  auto u = dynamic_column_to_u64_monotonic(*this);
  if (!u) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(u->values->min_value(), u->values->max_value());
}

Result<DynamicColumn, IoError> DynamicColumnHandle::open() const {
  const OwnedBytes bytes = TRY(bytes_.read_bytes());
  switch (type_) {
    case ColumnType::I64:
      return DynamicColumn(type_, typed<int64_t>(TRY(open_column_u64(bytes, version_))));
    case ColumnType::U64:
      return DynamicColumn(type_, TRY(open_column_u64(bytes, version_)));
    case ColumnType::F64:
      return DynamicColumn(type_, typed<double>(TRY(open_column_u64(bytes, version_))));
    case ColumnType::Bool:
      return DynamicColumn(type_, typed<bool>(TRY(open_column_u64(bytes, version_))));
    case ColumnType::DateTime:
      return DynamicColumn(type_, typed<DateTime>(TRY(open_column_u64(bytes, version_))));
    case ColumnType::IpAddr: {
      auto [index, d] = TRY(open_ip(bytes, version_));
      ColumnValuesPtr<IpV6> values =
          std::make_shared<MonotonicMappingColumn<IpV6, u128, Inverter<IpToInternal>>>(d);
      return DynamicColumn(type_, Column<IpV6>{std::move(index), std::move(values)});
    }
    case ColumnType::Bytes:
    case ColumnType::Str:
      return DynamicColumn(type_, TRY(open_column_bytes(bytes, version_)));
  }
  return err(IoError::invalid_data("Invalid data"));
}

Result<std::optional<Column<uint64_t>>, IoError> DynamicColumnHandle::open_u64_lenient() const {
  const OwnedBytes bytes = TRY(bytes_.read_bytes());
  switch (type_) {
    case ColumnType::Bytes:
    case ColumnType::Str:
      return std::optional<Column<uint64_t>>(
          TRY(open_column_bytes(bytes, version_)).ordinal_column);
    case ColumnType::IpAddr: {
      auto [index, d] = TRY(open_ip(bytes, version_));
      ColumnValuesPtr<uint64_t> values = std::make_shared<CompactSpaceU64Accessor>(d);
      return std::optional<Column<uint64_t>>(Column<uint64_t>{std::move(index), std::move(values)});
    }
    default:
      return std::optional<Column<uint64_t>>(TRY(open_column_u64(bytes, version_)));
  }
}

std::optional<DynamicColumn> coerce_numerical(DynamicColumn column, NumericalType target) {
  const ColumnType t = column.column_type();
  switch (target) {
    case NumericalType::I64:
      if (t == ColumnType::I64) return column;
      if (t == ColumnType::U64) {
        const auto& c = *column.get<Column<uint64_t>>();
        if (c.values->max_value() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return remap<int64_t, uint64_t, MapU64ToI64>(ColumnType::I64, c);
      }
      return std::nullopt;
    case NumericalType::U64:
      if (t == ColumnType::U64) return column;
      if (t == ColumnType::I64) {
        const auto& c = *column.get<Column<int64_t>>();
        if (c.values->min_value() < 0) return std::nullopt;
        return remap<uint64_t, int64_t, MapI64ToU64>(ColumnType::U64, c);
      }
      return std::nullopt;
    case NumericalType::F64:
      if (t == ColumnType::F64) return column;
      if (t == ColumnType::U64) {
        return remap<double, uint64_t, MapU64ToF64>(ColumnType::F64,
                                                    *column.get<Column<uint64_t>>());
      }
      if (t == ColumnType::I64) {
        return remap<double, int64_t, MapI64ToF64>(ColumnType::F64, *column.get<Column<int64_t>>());
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column) {
  auto wrap = [](const auto& c) { return Column<uint64_t>{c.index, map_to_u64(c.values)}; };
  switch (column.column_type()) {
    case ColumnType::Bool:
      return wrap(*column.get<Column<bool>>());
    case ColumnType::I64:
      return wrap(*column.get<Column<int64_t>>());
    case ColumnType::U64:
      return *column.get<Column<uint64_t>>();
    case ColumnType::F64:
      return wrap(*column.get<Column<double>>());
    case ColumnType::DateTime:
      return wrap(*column.get<Column<DateTime>>());
    default:
      return std::nullopt;
  }
}

}  // namespace ombry::fulltext::columnar
