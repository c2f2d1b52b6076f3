// What ANALYZE left in sqlite_stat1, as the catalogue carries it for the
// optimizer: per table an optional row count, per index its row count and
// the average number of rows that share one value of its first 1, 2, ...
// key columns. Every name is ASCII-lower-cased before it is stored or looked
// up. A plain value: copying a catalogue copies its statistics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"

namespace qorda_core::schema {

class Schema;

struct IndexStat {
  std::optional<std::uint64_t> total_rows;
  // Average rows per distinct prefix of 1, 2, ... key columns.
  std::vector<std::uint64_t> avg_rows_per_prefix;
  bool operator==(const IndexStat&) const = default;
};

struct TableStat {
  std::optional<std::uint64_t> row_count;
  std::map<std::string, IndexStat> indexes;

  const IndexStat* index_stats(std::string_view index) const;
  IndexStat& index_stats_mut(std::string_view index);
  bool operator==(const TableStat&) const = default;
};

class AnalyzeStats {
 public:
  const TableStat* table_stats(std::string_view table) const;
  TableStat& table_stats_mut(std::string_view table);
  void remove_index(std::string_view table, std::string_view index);
  void remove_table(std::string_view table);
  bool empty() const { return tables_.empty(); }
  bool operator==(const AnalyzeStats&) const = default;

 private:
  std::map<std::string, TableStat> tables_;
};

// One row (tbl, idx, stat) of sqlite_stat1 into `stats`, resolved against
// the tables and indexes of `schema`. A non-text tbl is ConversionError
// "Expected text value"; every other row that does not fit (stat not text
// or not all unsigned numbers, no such B-tree table or index) is skipped.
VResult<void> load_sqlite_stat1_row(AnalyzeStats& stats, const types::ValueRef& tbl,
                                    const types::ValueRef& idx, const types::ValueRef& stat,
                                    const Schema& schema);

}  // namespace qorda_core::schema
