// The columnar writer of one segment. Values are recorded per (column name,
// column type) as a byte stream of operations in one memory arena: NewRow
// (meta 0x00 + n, the row id's n significant bytes) and AddValue (meta 0x40 +
// payload length, the value's bytes); nothing is sorted until `serialize`,
// which writes every column (sorted by name, then type code) and the column
// directory and footer. Rows must be recorded in non-decreasing order per
// column. A writer belongs to one thread; recording never fails, and broken
// caller contracts (forcing a type that recorded values exclude) stop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fulltext/arena.h"
#include "fulltext/columnar_column.h"
#include "fulltext/sstable.h"
#include "fulltext/write.h"

namespace ombry::fulltext::columnar {

// Writes columns back to back, then the directory and the footer.
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(Write& out);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Keys must arrive in increasing order (name, 0x00, type code).
  Result<void, IoError> write_column(std::string_view name, ColumnType type,
                                     std::span<const uint8_t> bytes);
  Result<void, IoError> finish(uint32_t num_rows);

 private:
  Write* out_;
  uint64_t written_ = 0;
  std::vector<uint8_t> dir_bytes_;
  VecWriter dir_sink_;
  sstable::Writer<sstable::RangeSSTable> dir_;
};

// Appends a u64-mapped column: index, values (codec chosen by size), index length.
Result<void, IoError> write_u64_column(const SerializableColumnIndex& index,
                                       const Iterable<uint64_t>& values, std::vector<uint8_t>& out);
// Appends an IP column: index, compact-space value area, index length.
Result<void, IoError> write_u128_column(const SerializableColumnIndex& index,
                                        const Iterable<u128>& values, std::vector<uint8_t>& out);

class ColumnarWriter {
 public:
  ColumnarWriter();

  void record_numerical(uint32_t row, std::string_view column, NumericalValue value);
  void record_datetime(uint32_t row, std::string_view column, int64_t nanos);
  void record_bool(uint32_t row, std::string_view column, bool value);
  void record_ip_addr(uint32_t row, std::string_view column, const IpV6& value);
  void record_str(uint32_t row, std::string_view column, std::string_view text);
  void record_bytes(uint32_t row, std::string_view column, std::span<const uint8_t> bytes);
  void record_column_type(std::string_view column, ColumnType type, bool sort_values_within_row);

  size_t mem_usage() const;
  Result<void, IoError> serialize(uint32_t num_rows, Write& out);

  // The raw operation stream of a column (tests pin its bytes).
  std::vector<uint8_t> operation_bytes(std::string_view column, ColumnType type);

  struct ColumnRec {
    uint32_t last_row_plus1 = 0;  // 0: no row yet
    ExpUnrolledLinkedList values;
    uint8_t cardinality = 0;
  };
  struct NumericalRec {
    ColumnRec col;
    uint8_t forced = 0xFF;  // a NumericalType code, or 0xFF for none
    bool signed_ok = true;
    bool unsigned_ok = true;
    NumericalType resolved() const;
  };
  struct StrRec {
    ColumnRec col;
    uint32_t dict_id = 0;
    bool sort_values_within_row = false;
  };

 private:
  void record_op(ColumnRec& rec, uint32_t row, std::span<const uint8_t> add_value_op);
  ArenaHashMap& map_of(ColumnType t);
  void record_dict_value(uint32_t row, std::string_view column, ColumnType t,
                         std::span<const uint8_t> bytes);
  StrRec new_str_rec();

  ArenaHashMap numerical_;
  ArenaHashMap datetime_;
  ArenaHashMap bool_;
  ArenaHashMap ip_;
  ArenaHashMap bytes_;
  ArenaHashMap str_;
  MemoryArena arena_;
  std::vector<SharedArenaHashMap> dictionaries_;
  std::vector<uint8_t> op_buffer_;
};

}  // namespace ombry::fulltext::columnar
