// Merging the columnar files of several segments into one. The merge order
// says which input row becomes which merged row: stacked (segments appended,
// nothing dropped) or shuffled (an explicit new-to-old row list plus each
// input's alive set, so deleted rows disappear). Columns sharing a name and a
// type category become one column; numeric types are unified by value range
// unless the schema requires a type; text and byte dictionaries are merged,
// keeping only terms some surviving row uses. A merged file is laid out
// exactly as a freshly written one. Runs on one merge thread; the inputs are
// only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/columnar_column_index.h"
#include "fulltext/columnar_reader.h"
#include "fulltext/write.h"

namespace ombry::fulltext::columnar {

struct RowAddr {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;
  bool operator==(const RowAddr&) const = default;
};

struct StackMergeOrder {
  std::vector<uint32_t> cumulative_row_counts;

  static StackMergeOrder stack(std::span<const ColumnarReader* const> readers);
  static StackMergeOrder from_row_counts(std::span<const uint32_t> counts);
  uint32_t offset(size_t i) const { return i == 0 ? 0 : cumulative_row_counts[i - 1]; }
  uint32_t num_rows(size_t i) const {
    const uint32_t end = cumulative_row_counts[i];
    return end > offset(i) ? end - offset(i) : 0;
  }
  uint32_t total() const {
    return cumulative_row_counts.empty() ? 0 : cumulative_row_counts.back();
  }
};

struct ShuffledMergeOrder {
  std::vector<RowAddr> row_addrs;                         // merged row -> input row
  std::vector<std::optional<ReadOnlyBitSet>> alive_sets;  // one per input; none: all alive
};

using MergeRowOrder = std::variant<StackMergeOrder, ShuffledMergeOrder>;
uint32_t merged_row_count(const MergeRowOrder& order);

// The merged index, computed on demand from the inputs (which must outlive it).
SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                           const MergeRowOrder& order);

struct RequiredColumn {
  std::string name;
  ColumnType type;
};

Result<void, IoError> merge_columnar_files(std::span<const ColumnarReader* const> readers,
                                           const std::vector<RequiredColumn>& required,
                                           const MergeRowOrder& order, Write& out);

}  // namespace ombry::fulltext::columnar
