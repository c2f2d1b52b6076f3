#include "engine/core/schema/analyze_stats.h"

#include "common/ascii.h"
#include "engine/core/schema/schema.h"

namespace qorda_core::schema {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Every blank-separated piece as a number; none when there is no piece or
// one of them is not a number (a stat text with trailing words is skipped
// whole, as the stock library's own keywords are not ours to read).
std::optional<std::vector<std::uint64_t>> parse_stat_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i == start) break;
    auto n = parse_unsigned(text.substr(start, i - start));
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

const IndexStat* TableStat::index_stats(std::string_view index) const {
  auto it = indexes.find(ombry::ascii::lower(index));
  return it == indexes.end() ? nullptr : &it->second;
}

IndexStat& TableStat::index_stats_mut(std::string_view index) {
  return indexes[ombry::ascii::lower(index)];
}

const TableStat* AnalyzeStats::table_stats(std::string_view table) const {
  auto it = tables_.find(ombry::ascii::lower(table));
  return it == tables_.end() ? nullptr : &it->second;
}

TableStat& AnalyzeStats::table_stats_mut(std::string_view table) {
  return tables_[ombry::ascii::lower(table)];
}

void AnalyzeStats::remove_index(std::string_view table, std::string_view index) {
  auto it = tables_.find(ombry::ascii::lower(table));
  if (it != tables_.end()) it->second.indexes.erase(ombry::ascii::lower(index));
}

void AnalyzeStats::remove_table(std::string_view table) {
  tables_.erase(ombry::ascii::lower(table));
}

VResult<void> load_sqlite_stat1_row(AnalyzeStats& stats, const types::ValueRef& tbl,
                                    const types::ValueRef& idx, const types::ValueRef& stat,
                                    const Schema& schema) {
  if (!tbl.is_text()) return ombry::err(VarloError::conversion("Expected text value"));
  if (!stat.is_text()) return {};
  const std::string table_key = Schema::normalize_table_lookup_name(tbl.text_view());
  auto table = schema.tables().find(table_key);
  if (table == schema.tables().end() || !table->second.btree()) return {};
  auto numbers = parse_stat_numbers(stat.text_view());
  if (!numbers) return {};
  if (!idx.is_text()) {
    stats.table_stats_mut(table_key).row_count = numbers->front();
    return {};
  }
  const std::string index_key = ombry::ascii::lower(idx.text_view());
  bool known = false;
  for (const auto& index : schema.get_indices(table_key)) {
    if (ombry::ascii::lower(index->name) == index_key) {
      known = true;
      break;
    }
  }
  if (!known) return {};
  TableStat& t = stats.table_stats_mut(table_key);
  IndexStat& s = t.index_stats_mut(index_key);
  s.total_rows = numbers->front();
  s.avg_rows_per_prefix.assign(numbers->begin() + 1, numbers->end());
  if (!t.row_count) t.row_count = numbers->front();
  return {};
}

}  // namespace qorda_core::schema
