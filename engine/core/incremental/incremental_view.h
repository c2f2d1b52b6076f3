// A materialized view's run-time object: its name, stored text, SELECT,
// output columns, the root pages of its storage B-tree, state table and
// state index, and the base tables it reads. The catalogue holds it behind
// a lock; every copy of the catalogue shares it.
//
// A view that filters and projects one table is kept row by row by
// triggers of the engine's own (row_maintenance.h); any other view keeps
// its rows up to date by recomputing them from its SELECT in the statement
// that changed a base table (emit_materialized_view_refresh). Either way
// the stored rows include the transaction's own changes and a rollback
// takes them back with the change itself.
//
// A view whose SELECT the circuit compiler accepts also holds its circuit:
// it turns per-table deltas of base rows into the view's delta, over a
// transaction's uncommitted changes (nothing written) or at commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/row_maintenance.h"
#include "engine/core/incremental/view_populate.h"
#include "engine/core/incremental/view_tables.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

using schema::ViewColumnSchema;

class IncrementalView {
 public:
  // From the stored CREATE MATERIALIZED VIEW text, planned against
  // `catalogue` (which must hold every table the view reads); a column list
  // written on the view names its columns position by position.
  static VResult<IncrementalView> from_sql(std::string_view sql, const schema::Schema& catalogue,
                                           std::int64_t root_page, std::int64_t state_root,
                                           std::int64_t state_index_root);
  // The same from the parsed statement's name, column list and SELECT.
  static VResult<IncrementalView> from_stmt(
      const qorda_parser::ast::Stmt::CreateMaterializedView& stmt, std::string sql,
      const schema::Schema& catalogue, std::int64_t root_page, std::int64_t state_root,
      std::int64_t state_index_root);

  const std::string& name() const { return name_; }
  const std::string& sql() const { return sql_; }
  const qorda_parser::ast::Select& select() const { return select_; }
  std::int64_t root_page() const { return root_page_; }
  std::int64_t state_root_page() const { return state_root_; }
  std::int64_t state_index_root_page() const { return state_index_root_; }
  const ViewColumnSchema& column_schema() const { return columns_; }
  // The base tables the view reads, lower-cased, each once, in the order
  // first written.
  const std::vector<std::string>& get_referenced_table_names() const { return tables_; }
  // How the view is kept row by row; none when it is recomputed whole.
  const std::optional<RowMaintenance>& row_maintenance() const { return row_maintenance_; }

  // The base tables as the circuit reads them, each once, and what the
  // SELECT says of each (aliases, query names, conditions).
  const std::vector<std::shared_ptr<const schema::BTreeTable>>& referenced_tables() const {
    return referenced_tables_;
  }
  const ViewTables& view_tables() const { return view_tables_; }
  // The circuit, none when the compiler refuses the SELECT (why: `circuit_refusal`).
  const std::shared_ptr<DbspCircuit>& circuit() const { return circuit_; }
  const std::string& circuit_refusal() const { return circuit_refusal_; }
  // Whether the circuit can keep this view's rows: it compiled, the state
  // table and its index exist, and no table read is itself a view.
  bool keepable_by_circuit(const schema::Schema& catalogue) const;
  const std::shared_ptr<ComputationTracker>& tracker() const { return tracker_; }

  // One query per referenced table that population reads it with.
  VResult<std::vector<std::string>> populate_queries() const {
    return generate_populate_queries(referenced_tables_, view_tables_);
  }

  // Commits the per-table deltas into the circuit, its stateful operators
  // keeping their state through `cursors` (on the view's state table);
  // returns the view's delta, which the caller writes into the view's rows.
  VResult<Delta> merge_delta(const DeltaSet& deltas, DbspStateCursors* cursors = nullptr);
  // Population's step: one base row of the referenced table at
  // `table_index`, as inserted.
  VResult<Delta> process_one_row(std::int64_t rowid, std::vector<types::Value> values,
                                 std::size_t table_index, DbspStateCursors* cursors = nullptr);
  // The view's delta over uncommitted changes; state is read, none written.
  VResult<Delta> execute_with_uncommitted(const DeltaSet& deltas,
                                          DbspStateCursors* cursors = nullptr);

  // Advances population as far as it goes; the caller holds the view's
  // lock. Done at once when population has finished (or failed: an error
  // ends it, and the creating statement's failure undoes what it wrote).
  VResult<io::IOResult<void>> populate_from_table(const PrepareQuery& prepare,
                                                  const WriteViewDelta& write,
                                                  DbspStateCursors* cursors = nullptr);
  const PopulateState& populate_state() const { return populate_state_; }

 private:
  void build_circuit(const schema::Schema& catalogue);

  std::string name_;
  std::string sql_;
  qorda_parser::ast::Select select_;
  std::int64_t root_page_ = 0;
  std::int64_t state_root_ = 0;
  std::int64_t state_index_root_ = 0;
  ViewColumnSchema columns_;
  std::vector<std::string> tables_;
  std::optional<RowMaintenance> row_maintenance_;
  ViewTables view_tables_;
  std::vector<std::shared_ptr<const schema::BTreeTable>> referenced_tables_;
  std::shared_ptr<DbspCircuit> circuit_;
  std::string circuit_refusal_;
  std::shared_ptr<ComputationTracker> tracker_ = std::make_shared<ComputationTracker>();
  PopulateState populate_state_;
};

// The output columns of a SELECT planned against `catalogue`, renamed by
// `names` position by position (extra names are ignored). Each column
// keeps the declared type of the table column it reads as is.
VResult<ViewColumnSchema> derive_view_columns(const qorda_parser::ast::Select& select,
                                              const schema::Schema& catalogue,
                                              const std::vector<std::string>& names);

// The output columns alone, in order (the storage table's columns).
std::vector<schema::Column> view_output_columns(const ViewColumnSchema& columns);

// The definition of a state table's automatic index (its primary key
// operator_id, zset_id, element_id) at `root_page`; the caller sets its
// name and table name.
VResult<schema::Index> create_dbsp_state_index(std::int64_t root_page);

// The CREATE TABLE text of a view's state table.
std::string dbsp_state_table_sql(std::string_view view);

// The engine the catalogue's load builds views with.
const schema::MaterializedViewEngine& materialized_view_engine();

}  // namespace qorda_core::incremental
