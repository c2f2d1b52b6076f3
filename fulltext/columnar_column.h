// Columns of a columnar file. A column is its column index plus its values:
// numeric and IP columns store index bytes, value bytes and the index length
// as u32; text and byte-string columns store a sorted term dictionary (keys-
// only sorted-string table), then an ordinal column laid out as a numeric
// one, then the dictionary length as u32. Opening splits shared bytes and
// checks every stored length and the index against the values, so a damaged
// column is an invalid-data error. Opened columns are immutable and shared.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_column_index.h"
#include "fulltext/columnar_compact_space.h"
#include "fulltext/columnar_values.h"
#include "fulltext/sstable.h"

namespace ombry::fulltext::columnar {

enum class ColumnType : uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};
inline constexpr uint8_t kNumColumnTypes = 8;
std::string_view column_type_name(ColumnType t);
std::optional<ColumnType> column_type_from_code(uint8_t code);

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };
std::optional<NumericalType> numerical_type_of(ColumnType t);
inline ColumnType column_type_of(NumericalType t) { return static_cast<ColumnType>(t); }

struct NumericalValue {
  std::variant<int64_t, uint64_t, double> v;
  NumericalType type() const { return static_cast<NumericalType>(v.index()); }
  // Integer texts first (signed, then unsigned), then a double, normalised
  // to an integer when it has no fractional part and fits.
  static std::optional<NumericalValue> from_str(std::string_view text);
  std::string debug() const;
  bool operator==(const NumericalValue&) const = default;
};

// The values of one row, read lazily: a damaged index may claim a range far
// larger than anything worth holding in memory.
template <class T>
class ValuesForDoc {
 public:
  ValuesForDoc(const ColumnValues<T>* values, RowRange rows)
      : values_(values),
        start_(rows.start),
        end_(std::min(rows.end, values ? values->num_vals() : 0)) {}
  class iterator {
   public:
    iterator(const ColumnValues<T>* v, uint32_t i) : v_(v), i_(i) {}
    T operator*() const { return v_->get_val(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const ColumnValues<T>* v_;
    uint32_t i_;
  };
  iterator begin() const { return {values_, start_}; }
  iterator end() const { return {values_, std::max(start_, end_)}; }
  uint32_t size() const { return end_ > start_ ? end_ - start_ : 0; }
  bool empty() const { return size() == 0; }
  std::vector<T> to_vec() const {
    std::vector<T> out;
    for (T v : *this) out.push_back(v);
    return out;
  }

 private:
  const ColumnValues<T>* values_;
  uint32_t start_, end_;
};

template <class T>
struct Column {
  ColumnIndex index;
  ColumnValuesPtr<T> values;

  // The values of a row in value-row order; none for a row without values.
  ValuesForDoc<T> values_for_doc(uint32_t row) const {
    return ValuesForDoc<T>(values.get(), index.value_row_ids(row));
  }
  uint32_t num_values() const { return values->num_vals(); }
};

using Dictionary = sstable::Dictionary<sstable::VoidSSTable>;

struct BytesColumn {
  std::shared_ptr<const Dictionary> dictionary;
  Column<uint64_t> ordinal_column;

  uint64_t num_terms() const { return dictionary->num_terms(); }
  // Every term in ordinal order.
  Result<std::vector<std::string>, IoError> terms() const;
  ValuesForDoc<uint64_t> term_ords(uint32_t row) const {
    return ordinal_column.values_for_doc(row);
  }
};

// Opens the raw u64 values of a numeric column, checking index and values agree.
Result<Column<uint64_t>, IoError> open_column_u64(const OwnedBytes& bytes, ColumnarFormatVersion v);
// The index and the value-area bytes of a numeric or IP column.
Result<std::pair<ColumnIndex, OwnedBytes>, IoError> split_column(const OwnedBytes& bytes,
                                                                 ColumnarFormatVersion v);
// Refuses an index that points at more value rows than the values hold.
Result<void, IoError> check_index_fits(const ColumnIndex& index, uint32_t num_vals);
Result<BytesColumn, IoError> open_column_bytes(const OwnedBytes& bytes, ColumnarFormatVersion v);

}  // namespace ombry::fulltext::columnar
