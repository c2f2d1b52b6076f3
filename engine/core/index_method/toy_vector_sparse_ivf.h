// The method "toy_vector_sparse_ivf": an inverted index over one column of
// sparse 32-bit float vectors that answers nearest-row queries by weighted
// Jaccard distance. It keeps two ordinary B-tree indexes beside its table:
// the postings (component, vector sum, rowid), one row per stored component
// of every indexed vector, and the statistics (position, cnt, min, max),
// one row per component ever seen. A query reads the statistics of its
// components, scans the postings of a leading portion of them in order of
// vector sum, cuts each scan short once LIMIT rows are held and the bound
// allows, and ranks every row found once by its exact distance.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/schema/index_method.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/record.h"
#include "engine/core/vdbe/index_method_cursor.h"
#include "engine/core/vector/vector_types.h"

namespace qorda_core::index_method {

enum class ScanOrder : std::uint8_t { DatasetFrequencyAsc = 0, QueryWeightDesc = 1 };

// A decoded statistics row.
struct ComponentStat {
  std::uint32_t position = 0;
  std::int64_t cnt = 0;
  double min = 0.0;
  double max = 0.0;
};

// The statistics row under a cursor (none: no row). Corrupt "stats index
// corrupted: expected row", "...: expected integer", "...: expected float".
VResult<ComponentStat> parse_stat_row(const types::ImmutableRecord* record);

class VectorSparseInvertedIndexMethod final : public schema::IndexMethod {
 public:
  std::string debug() const override { return "VectorSparseInvertedIndexMethod"; }
  VResult<std::shared_ptr<const schema::IndexMethodAttachment>> attach(
      const schema::IndexMethodConfiguration& config) const override;
};

class VectorSparseInvertedIndexMethodAttachment final : public schema::IndexMethodAttachment {
 public:
  VectorSparseInvertedIndexMethodAttachment(schema::IndexMethodConfiguration configuration,
                                            std::vector<qorda_parser::ast::Select> patterns)
      : configuration_(std::move(configuration)), patterns_(std::move(patterns)) {}
  std::string debug() const override;
  schema::IndexMethodDefinition definition() const override;
  VResult<std::unique_ptr<vdbe::IndexMethodCursor>> init() const override;

 private:
  schema::IndexMethodConfiguration configuration_;
  std::vector<qorda_parser::ast::Select> patterns_;
};

class VectorSparseInvertedIndexMethodCursor final : public vdbe::IndexMethodCursor {
 public:
  explicit VectorSparseInvertedIndexMethodCursor(schema::IndexMethodConfiguration configuration);

  VResult<io::IOResult<void>> create(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> destroy(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> open_read(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> open_write(vdbe::ConnectionPort& conn, std::size_t db) override;
  VResult<io::IOResult<void>> insert(std::span<const types::Value> values) override;
  VResult<io::IOResult<void>> remove(std::span<const types::Value> values) override;
  VResult<io::IOResult<bool>> query_start(std::span<const types::Value> values) override;
  VResult<io::IOResult<bool>> query_next() override;
  VResult<io::IOResult<types::Value>> query_column(std::size_t column) override;
  VResult<io::IOResult<std::optional<std::int64_t>>> query_rowid() override;
  VResult<io::IOResult<void>> pre_commit() override;
  VResult<io::IOResult<void>> optimize(vdbe::ConnectionPort& conn, std::size_t db) override;
  std::optional<std::pair<double, std::uint64_t>> estimate_cost(std::size_t pattern,
                                                                double table_rows) override;

  double delta() const { return delta_; }
  double scan_portion() const { return scan_portion_; }
  ScanOrder scan_order() const { return scan_order_; }

  // The progress of one insert or delete (one machine shape serves both).
  struct WriteState {
    enum class Kind : std::uint8_t {
      Init,
      Prepare,
      SeekInverted,
      NextInverted,
      InsertInverted,
      DeleteInverted,
      SeekStats,
      ReadStats,
      UpdateStats,
    };
    Kind kind = Kind::Init;
    std::optional<vector::Vector> vector;
    double sum = 0.0;
    std::int64_t rowid = 0;
    std::size_t idx = 0;
    std::optional<types::ImmutableRecord> key;
  };

  // The progress of one search.
  struct SearchState {
    enum class Kind : std::uint8_t {
      Init,
      CollectComponentsSeek,
      CollectComponentsRead,
      Seek,
      Read,
      Next,
      EvaluateSeek,
      EvaluateRead,
    };
    Kind kind = Kind::Init;
    double sum = 0.0;
    std::optional<vector::Vector> vector;
    std::size_t idx = 0;
    std::vector<std::pair<ComponentStat, float>> collecting;
    std::deque<ComponentStat> components;
    std::set<std::int64_t> collected;
    // (distance bits in total order, rowid): the nearest first.
    std::set<std::pair<std::int64_t, std::int64_t>> distances;
    std::int64_t limit = 0;
    std::optional<types::ImmutableRecord> key;
    std::optional<double> sum_threshold;
    std::optional<std::uint32_t> component;
    std::vector<std::int64_t> current;
    std::deque<std::int64_t> queue;
    std::optional<std::int64_t> rowid;
  };

 private:
  VResult<io::IOResult<void>> write_row(std::span<const types::Value> values, bool inserting);
  VResult<io::IOResult<bool>> search(std::span<const types::Value> values);

  schema::IndexMethodConfiguration configuration_;
  std::string inverted_index_name_;
  std::string stats_index_name_;
  std::unique_ptr<storage::btree::CursorTrait> inverted_cursor_;
  std::unique_ptr<storage::btree::CursorTrait> stats_cursor_;
  std::unique_ptr<storage::btree::CursorTrait> table_cursor_;
  WriteState insert_state_;
  WriteState delete_state_;
  SearchState query_state_;
  std::deque<std::pair<std::int64_t, double>> search_result_;
  double delta_ = 0.0;
  double scan_portion_ = 1.0;
  ScanOrder scan_order_ = ScanOrder::QueryWeightDesc;
};

}  // namespace qorda_core::index_method
