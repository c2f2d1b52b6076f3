// The columnar file of a segment: column data, a column directory (a sorted-
// string table from column key = name, 0x00, type code, to the column's byte
// range), u64 directory length, u32 row count, u32 format version (1 or 2)
// and the magic 02 71 77 42. Opening reads only the footer and the directory
// index; every byte range read from the directory is checked against the
// data area. The reader is immutable and shared across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_dynamic.h"
#include "fulltext/sstable.h"

namespace ombry::fulltext::columnar {

inline constexpr uint8_t kColumnarMagic[4] = {0x02, 0x71, 0x77, 0x42};
inline constexpr size_t kColumnarFooterLen = 20;

// name bytes, 0x00, type code
std::vector<uint8_t> column_key(std::string_view name, ColumnType type);

class ColumnarReader {
 public:
  static Result<ColumnarReader, IoError> open(const FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  ColumnarFormatVersion format_version() const { return version_; }
  // Every column stored under exactly this name, in type-code order.
  Result<std::vector<DynamicColumnHandle>, IoError> read_columns(std::string_view name) const;
  // Every column in key order, with its name.
  Result<std::vector<std::pair<std::string, DynamicColumnHandle>>, IoError> all_columns() const;

 private:
  using Directory = sstable::Dictionary<sstable::RangeSSTable>;
  ColumnarReader(std::shared_ptr<const Directory> dir, FileSlice data, uint32_t rows,
                 ColumnarFormatVersion v)
      : directory_(std::move(dir)), data_(std::move(data)), num_rows_(rows), version_(v) {}
  Result<DynamicColumnHandle, IoError> handle_of(std::span<const uint8_t> key,
                                                 const sstable::ValueRange& range) const;
  template <class F>
  Result<void, IoError> stream(sstable::Streamer<sstable::RangeSSTable>& s, F&& on_entry) const;

  std::shared_ptr<const Directory> directory_;
  FileSlice data_;
  uint32_t num_rows_;
  ColumnarFormatVersion version_;
};

}  // namespace ombry::fulltext::columnar
