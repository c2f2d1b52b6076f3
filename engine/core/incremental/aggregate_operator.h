// The state a view's aggregate operator keeps per group: the group's net
// row count and one accumulator per input column and aggregate kind, the
// aggregate columns of the group's view row made from it, and its two
// stored forms: a self-describing list of values and the record blob the
// operator's state rows hold (group key first), which decode without the
// operator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/types/value.h"

namespace qorda_core::incremental {

// One aggregate of a view: its kind and the input column it reads.
struct AggregateFunction {
  enum class Kind : std::uint8_t {
    Count,
    CountDistinct,
    Sum,
    SumDistinct,
    Avg,
    AvgDistinct,
    Min,
    Max,
  };
  Kind kind = Kind::Count;
  std::size_t column = 0;  // unused by Count

  static AggregateFunction count() { return {Kind::Count, 0}; }
  static AggregateFunction of(Kind kind, std::size_t column) { return {kind, column}; }

  // The descriptor in the stored form: Count is the single integer 0, every
  // other kind its type code and then its column.
  std::vector<types::Value> to_values() const;
  // Reads one descriptor at `pos` and moves `pos` past it.
  static VResult<AggregateFunction> from_values(std::span<const types::Value> values,
                                                std::size_t& pos);
  bool operator==(const AggregateFunction&) const = default;
};

// (column, value row) pairs by column, then by row order.
struct DistinctKeyLess {
  bool operator()(const std::pair<std::size_t, HashableRow>& a,
                  const std::pair<std::size_t, HashableRow>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return HashableRowLess{}(a.second, b.second);
  }
};

// The exact totals of one column's non-NULL values, as SQL's SUM, AVG and
// COUNT of a column give them: how many there are, how many are not
// integers (while none is, the sum is the exact integer), the integer sum
// and the sum of the others.
struct NumericTotals {
  std::int64_t non_null = 0;
  std::int64_t approximate = 0;
  std::int64_t integer_sum = 0;
  double real_sum = 0.0;
  bool operator==(const NumericTotals&) const = default;
};

struct AggregateState {
  std::int64_t count = 0;
  std::map<std::size_t, double> sums;
  std::map<std::size_t, std::pair<double, std::int64_t>> avgs;
  std::map<std::size_t, types::Value> mins;
  std::map<std::size_t, types::Value> maxs;
  std::map<std::size_t, std::uint64_t> distinct_counts;
  std::map<std::size_t, double> distinct_sums;
  // Per column: the totals of every value (SUM, AVG, COUNT of the column)
  // and of each distinct value once (their DISTINCT forms).
  std::map<std::size_t, NumericTotals> totals;
  std::map<std::size_t, NumericTotals> distinct_totals;
  // In memory only: the weight of each distinct value of a column, the
  // value held as a row whose rowid is the column.
  std::map<std::pair<std::size_t, HashableRow>, std::int64_t, DistinctKeyLess>
      distinct_value_weights;

  // The count, the number of aggregates, then per aggregate its descriptor
  // and its accumulator values; then, when there are any, the text
  // "totals" and per column totals (0 plain or 1 distinct, column,
  // non-NULL count, non-integer count, integer sum, other sum).
  std::vector<types::Value> to_value_vector(std::span<const AggregateFunction> aggregates) const;
  static VResult<AggregateState> from_value_vector(std::span<const types::Value> values);
  // The record of (key count, key values..., value vector...).
  VResult<std::vector<std::uint8_t>> to_blob(std::span<const AggregateFunction> aggregates,
                                             std::span<const types::Value> group_key) const;
  static VResult<std::pair<AggregateState, std::vector<types::Value>>> from_blob(
      std::span<const std::uint8_t> bytes);
  // The aggregate columns of the group's view row, one per aggregate.
  std::vector<types::Value> to_values(std::span<const AggregateFunction> aggregates) const;
};

// The identity of one distinct value of one column: the hash of the row
// (column as rowid, the value).
Hash128 hash_value(const types::Value& value, std::size_t column);

// -- Group keys and the keys of state rows --------------------------------------
// The group key text names a group everywhere and its zset id derives from
// it, so the rendering is part of the stored format.

// The values of `row` at the `group_by` positions, NULL past its end.
std::vector<types::Value> extract_group_key(std::span<const std::size_t> group_by,
                                            std::span<const types::Value> row);
// The key's values rendered one by one ("Null", "Numeric(Integer(-7))",
// "Numeric(Float(NonNan(2.5)))", "Text(Text { value: \"a\", subtype: Text })",
// "Blob([1, 255])") and joined with ",".
std::string group_key_to_string(std::span<const types::Value> key);

// What a state row of the aggregate operator holds (the low two bits of
// its storage id).
enum class StateRowKind : std::uint8_t { Aggregate = 0, MinMax = 1, Distinct = 2 };
// operator_id << 16 | column << 2 | kind; "Column index too large" from
// column 16384 on.
VResult<std::int64_t> storage_id(std::int64_t operator_id, std::size_t column, StateRowKind kind);
// The group's zset id: the name-based UUID of the key text, or 16 zero
// bytes for a view without GROUP BY.
std::vector<std::uint8_t> group_zset_id(std::string_view key_text, bool grouped);
// The record (storage id, zset id, element id) the state index is sought by.
VResult<std::vector<std::uint8_t>> state_row_key(std::int64_t storage_id,
                                                 std::span<const std::uint8_t> zset_id,
                                                 const types::Value& element_id);

}  // namespace qorda_core::incremental
