// The catalogue of one database: its tables, indexes, views and triggers
// under ASCII-lower-cased names, the map from root page to table, and the
// schema cookie it was read at. A shared catalogue is never changed: a
// schema change edits a private copy (try_make_mut) and publishes it. The
// objects inside are shared handles, so a compiled statement keeps what it
// looked up alive after the catalogue moves on. No lock of its own: readers
// share it freely, writers hold their copy uniquely.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/schema/analyze_stats.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/sequence.h"
#include "engine/core/schema/table.h"
#include "engine/core/schema/type_def.h"
#include "engine/core/schema/virtual_table.h"

namespace qorda_core::incremental {
class IncrementalView;
}  // namespace qorda_core::incremental

namespace qorda_core::schema {

class Schema;
struct Trigger;

// A materialized view's run-time object behind its own lock; every copy of
// the catalogue shares the one object.
struct LockedIncrementalView {
  std::mutex mutex;
  std::shared_ptr<incremental::IncrementalView> view;
  // Set before the object is shared, read without the lock: the triggers
  // that maintain the view row by row (empty: it is recomputed whole).
  std::vector<std::shared_ptr<const Trigger>> row_maintenance;
  // Kept by its circuit: the row-change instructions record the changes
  // of the tables it reads and the commit merges them into its rows (each
  // with its weight in a last column); no trigger and no recompute.
  bool circuit_kept = false;
};

// Whether any view kept by its circuit has been built in this process: the
// row-change instructions skip recording while none has.
bool circuit_views_built();

// What the incremental-view engine builds for one stored view: the view,
// its output columns (the storage table's) and the tables it reads.
struct BuiltMaterializedView {
  std::shared_ptr<incremental::IncrementalView> view;
  bool circuit_kept = false;
  std::vector<Column> columns;
  std::vector<std::string> referenced_tables;
  std::vector<std::shared_ptr<const Trigger>> row_maintenance;
};

// The incremental-view engine as the catalogue's load uses it: `build`
// takes (catalogue, CREATE MATERIALIZED VIEW text, view root, state root or
// 0, state-index root or 0, whether the stored rows carry weights);
// `state_index` gives the definition of a state
// table's automatic index for its root page (name and table set by the
// caller).
struct MaterializedViewEngine {
  std::function<VResult<BuiltMaterializedView>(const Schema&, const std::string&, std::int64_t,
                                               std::int64_t, std::int64_t, bool)>
      build;
  std::function<VResult<Index>(std::int64_t)> state_index;
};

// A view whose stored rows carry their weights (the circuit's form) says
// so in its schema row: its tbl_name is its state table's name, where a
// view of the older form names itself.
std::string circuit_view_tbl_name(std::string_view view);

// The name of a view's version-1 state table ("__qorda_internal_dbsp_state_v1_"
// and the lower-cased view name) and of its automatic index.
inline constexpr std::uint32_t kDbspStateVersion = 1;
std::string dbsp_state_table_name(std::string_view view);
std::string dbsp_state_index_name(std::string_view view);

// Every table name a SELECT reads from, subqueries and joins included, in
// the order written (a CTE's name counts too: it is harmless extra).
std::vector<std::string> tables_read_by(const ast::Select& select);

// What the catalogue knows of a planner-made FROM-clause subquery: its name
// and result columns. The planner's record (with its plan) derives from it.
struct SubqueryTable {
  std::string name;
  std::vector<Column> columns;
  virtual ~SubqueryTable() = default;
};

// A table-like object: a B-tree table, a virtual table, or a planner-made
// FROM-clause subquery (which never enters the catalogue).
class Table {
 public:
  using Subquery = SubqueryTable;
  using Node = std::variant<std::shared_ptr<const BTreeTable>, std::shared_ptr<const VirtualTable>,
                            std::shared_ptr<const Subquery>>;
  Node node;

  static Table btree(std::shared_ptr<const BTreeTable> t) { return Table{std::move(t)}; }
  static Table virtual_table(std::shared_ptr<const VirtualTable> t) { return Table{std::move(t)}; }
  static Table subquery(std::shared_ptr<const Subquery> s) { return Table{std::move(s)}; }

  const BTreeTable* btree() const {
    auto* p = std::get_if<0>(&node);
    return p ? p->get() : nullptr;
  }
  std::shared_ptr<const BTreeTable> btree_shared() const {
    auto* p = std::get_if<0>(&node);
    return p ? *p : nullptr;
  }
  const VirtualTable* virtual_table() const {
    auto* p = std::get_if<1>(&node);
    return p ? p->get() : nullptr;
  }
  const Subquery* subquery() const {
    auto* p = std::get_if<2>(&node);
    return p ? p->get() : nullptr;
  }

  // The table's name (the subquery's planner-given name).
  const std::string& name() const;
  const std::vector<Column>& columns() const;
  VResult<std::int64_t> get_root_page() const;
  std::optional<std::pair<std::size_t, const Column*>> get_column_by_name(
      std::string_view name) const;
};

struct View {
  std::string name;  // as written in CREATE VIEW
  std::string sql;
  ast::Select select;
  std::vector<Column> columns;
};

struct Trigger {
  std::string name;
  std::string sql;
  std::string table_name;
  ast::TriggerTime time = ast::TriggerTime::Before;
  ast::TriggerEvent event;
  bool for_each_row = false;
  std::optional<ast::Box<ast::Expr>> when_clause;
  std::vector<ast::TriggerCmd> commands;
  bool temporary = false;
  std::optional<std::size_t> target_database_id;
  // An engine-made AFTER trigger that keeps a materialized view's rows in
  // step with one row change of the table it reads; its body may write the
  // view's own B-tree.
  bool view_maintenance = false;
};

enum class ObjectType : std::uint8_t { Table, View, Index };
// "table", "view", "index".
std::string_view object_type_name(ObjectType t);

// True for names starting "sqlite_" or "__qorda_internal_" (case folded).
bool is_system_table(std::string_view name);

class Schema {
 public:
  // A new catalogue holding its schema table.
  static std::shared_ptr<Schema> with_options(bool generated_columns_enabled = false);

  // ASCII lower-casing, then sqlite_master / sqlite_temp_schema /
  // sqlite_temp_master become sqlite_schema.
  static std::string normalize_table_lookup_name(std::string_view name);

  // Lookups.
  std::optional<Table> get_table(std::string_view name) const;
  std::shared_ptr<const BTreeTable> get_btree_table(std::string_view name) const;
  std::shared_ptr<const View> get_view(std::string_view name) const;
  // A stored view whose SQL does not parse: it can only be dropped.
  bool is_unparseable_view(std::string_view name) const;
  // Every view by its lower-cased name (PRAGMA table_list).
  const std::map<std::string, std::shared_ptr<const View>>& views() const { return views_; }
  std::optional<ObjectType> get_object_type(std::string_view name) const;
  const Index* get_index(std::string_view table_name, std::string_view index_name) const;
  // The table's indexes that its row writes maintain, in catalogue order
  // (handles are shared): every index but those whose method keeps a
  // backing B-tree of its own.
  std::vector<std::shared_ptr<const Index>> get_indices(std::string_view table_name) const;
  // Every index of the table, those of backing-B-tree methods too (what
  // DROP TABLE, REINDEX and renames must reach).
  std::vector<std::shared_ptr<const Index>> get_all_indices(std::string_view table_name) const;
  // Whether an index of the table is served by the full-text method.
  bool has_fts_index(std::string_view table_name) const;
  std::shared_ptr<const Trigger> get_trigger(std::string_view name) const;
  std::vector<std::shared_ptr<const Trigger>> get_triggers_for_table(
      std::string_view table_name) const;
  // Every trigger, grouped by the lower-cased name of the table (or view)
  // it is on.
  const std::map<std::string, std::deque<std::shared_ptr<const Trigger>>>& triggers() const {
    return triggers_;
  }
  bool has_child_fks(std::string_view table_name) const;
  // Where the B-tree table stands in creation order (the schema table's
  // order when loaded, then each CREATE after); larger is newer, 0 for no
  // such table. Foreign-key actions run newest child table first.
  std::uint64_t creation_rank(std::string_view table_name) const;
  bool is_unique_idx_name(std::string_view name) const;
  // The name of the B-tree table with this root page, if any.
  std::optional<std::string> table_name_by_root_page(std::int64_t root_page) const;

  // Changes, on a catalogue the caller holds uniquely.
  VResult<void> add_btree_table(std::shared_ptr<const BTreeTable> table);
  // Puts `table` in the place of the table `old_name` (its own name may
  // differ), keeping the old table's rank in creation order.
  VResult<void> replace_btree_table(std::string_view old_name,
                                    std::shared_ptr<const BTreeTable> table);
  VResult<void> add_virtual_table(std::shared_ptr<const VirtualTable> table);
  VResult<void> add_view(View view);
  VResult<void> add_index(std::shared_ptr<const Index> index);
  void add_trigger(Trigger trigger, std::string_view table_name);
  void remove_table(std::string_view name);
  VResult<void> remove_view(std::string_view name);
  void remove_index(const Index& index);
  void remove_indices_for_table(std::string_view table_name);
  VResult<void> remove_trigger(std::string_view name);
  void remove_triggers_for_table(std::string_view table_name);

  // Custom types, keyed by the lower-cased name. add_type_from_sql parses
  // one CREATE TYPE or CREATE DOMAIN statement and stores the type under
  // its name, replacing an earlier one; remove_type of an absent name
  // changes nothing.
  VResult<void> add_type_from_sql(std::string_view sql);
  void remove_type(std::string_view name);
  std::shared_ptr<const TypeDef> get_type_def_unchecked(std::string_view name) const;
  // The chain of types `name` is built on, the named type first; empty
  // when `name` is no registered type. A chain that comes back to a type
  // already in it (only a damaged catalogue holds one) is an error.
  VResult<std::vector<std::shared_ptr<const TypeDef>>> resolve_base_type_chain(
      std::string_view name) const;
  // As resolve_base_type_chain for the callers that leave a column as it
  // is when its type cannot be resolved: a looping chain is empty.
  std::vector<std::shared_ptr<const TypeDef>> resolve_type_unchecked(std::string_view name) const;
  const std::map<std::string, std::shared_ptr<const TypeDef>>& types() const { return types_; }
  // After the types were registered: every STRICT table that uses one gets
  // its columns' storage affinities and its domains' constraints, on a copy
  // that replaces it.
  VResult<void> resolve_all_custom_type_affinities();

  // Sequences, keyed by the ASCII-lower-cased name. add_sequence replaces
  // an entry of the same name; remove_sequence also drops the sequence's
  // backing table from the tables (either may be absent).
  std::shared_ptr<const Sequence> get_sequence(std::string_view name) const;
  void add_sequence(std::shared_ptr<const Sequence> sequence);
  void remove_sequence(std::string_view name);
  // Replaces the whole sequence map (keys as given); backing tables stay.
  void replace_sequences(std::map<std::string, std::shared_ptr<const Sequence>> sequences) {
    sequences_ = std::move(sequences);
  }
  const std::map<std::string, std::shared_ptr<const Sequence>>& sequences() const {
    return sequences_;
  }
  // (backing table name, sequence name) for every table whose key begins
  // with the backing-table prefix.
  std::vector<std::pair<std::string, std::string>> sequence_backing_table_names() const;

  // Materialized views. Their rows wait until every table is known; then
  // populate_materialized_views builds each through `engine` and registers
  // it (its storage table joins the tables), and records the tables each
  // reads. Without an engine no view is registered; only what they read is
  // recorded.
  VResult<void> populate_materialized_views(const MaterializedViewEngine* engine = nullptr);
  // Registers a view with its storage table and CREATE text (replacing an
  // earlier one of the name).
  void add_materialized_view(std::shared_ptr<incremental::IncrementalView> view,
                             std::shared_ptr<const BTreeTable> table, std::string sql,
                             std::vector<std::shared_ptr<const Trigger>> row_maintenance = {},
                             bool circuit_kept = false);
  // The row-maintenance triggers of every registered view that reads
  // `table`, in the order the views were recorded.
  std::vector<std::shared_ptr<const Trigger>> view_maintenance_triggers(
      std::string_view table) const;
  std::shared_ptr<LockedIncrementalView> get_materialized_view(std::string_view name) const;
  bool is_materialized_view(std::string_view name) const;
  const std::map<std::string, std::shared_ptr<LockedIncrementalView>>& incremental_views() const {
    return incremental_views_;
  }
  // Whether the version-1 state table of the view is in the catalogue.
  bool has_compatible_dbsp_state_table(std::string_view view) const;
  void add_materialized_view_dependency(std::string_view table, std::string_view view);
  // The views that read `table`, in the order recorded (duplicates kept).
  std::vector<std::string> get_dependent_materialized_views(std::string_view table) const;
  // The same without a copy; null when none reads `table` (lower case).
  const std::vector<std::string>* dependent_materialized_views(const std::string& lowered) const {
    const auto it = materialized_view_dependencies_.find(lowered);
    return it == materialized_view_dependencies_.end() ? nullptr : &it->second;
  }
  // Views whose state table is missing or of another version.
  const std::set<std::string>& incompatible_materialized_views() const {
    return incompatible_materialized_views_;
  }

  // Loading from the schema table: each row in table order, then
  // populate_indices once all rows were seen.
  // A virtual table's row is connected through `connect` (without one it
  // keeps only its name).
  VResult<void> handle_schema_row(std::string_view type, std::string_view name,
                                  std::string_view tbl_name, std::int64_t root_page,
                                  std::optional<std::string_view> sql,
                                  const VirtualTableConnector& connect = {});
  // Indexes USING a method are bound through `methods`.
  VResult<void> populate_indices(const IndexMethodLookup& methods = nullptr);

  // A private copy for a schema change: shares every object, copies the maps.
  static VResult<std::shared_ptr<Schema>> try_make_mut(const std::shared_ptr<const Schema>& s);

  std::uint32_t schema_version = 0;
  bool generated_columns_enabled = false;
  // What the last ANALYZE recorded; dropping a table or index drops its
  // entry.
  AnalyzeStats analyze_stats;

  const std::map<std::string, Table>& tables() const { return tables_; }
  const std::map<std::string, std::deque<std::shared_ptr<const Index>>>& indexes() const {
    return indexes_;
  }

 private:
  // An automatic index row waiting for its table's constraints.
  struct PendingAutoIndex {
    std::string table_name;
    std::string index_name;
    std::int64_t root_page = 0;
  };

  std::map<std::string, Table> tables_;
  std::map<std::string, std::uint64_t> creation_rank_;
  std::uint64_t last_creation_rank_ = 0;
  std::map<std::int64_t, std::string> table_name_by_root_page_;
  std::map<std::string, std::shared_ptr<const View>> views_;
  std::map<std::string, std::deque<std::shared_ptr<const Trigger>>> triggers_;
  std::map<std::string, std::deque<std::shared_ptr<const Index>>> indexes_;
  // How many indexes carry each name (ASCII lower case), so a name lookup
  // does not walk every table's list.
  std::map<std::string, std::size_t, std::less<>> index_names_;
  static std::string ascii_lower(std::string_view name);
  void forget_index_name(std::string_view name);
  std::map<std::string, std::shared_ptr<const TypeDef>> types_;
  std::map<std::string, std::shared_ptr<const Sequence>> sequences_;
  std::set<std::string> unparseable_views_;
  // CREATE MATERIALIZED VIEW rows (SQL text, root page) and the root pages
  // of their version-1 state tables and state indexes, by view name, until
  // populate_materialized_views consumes them.
  struct MaterializedViewRow {
    std::string sql;
    std::int64_t root = 0;
    bool weighted = false;  // its tbl_name names its state table
  };
  std::map<std::string, MaterializedViewRow> materialized_view_rows_;
  std::map<std::string, std::int64_t> state_table_roots_;
  std::map<std::string, std::int64_t> state_index_roots_;
  std::map<std::string, std::vector<std::string>> materialized_view_dependencies_;
  std::set<std::string> materialized_view_names_;
  std::map<std::string, std::string> materialized_view_sql_;
  std::map<std::string, std::shared_ptr<LockedIncrementalView>> incremental_views_;
  std::set<std::string> incompatible_materialized_views_;
  std::set<std::int64_t> dropped_root_pages_;
  std::vector<PendingAutoIndex> pending_auto_indexes_;
  // Tables read since the last populate_indices, whose automatic index
  // rows that call checks.
  std::vector<std::string> loaded_tables_;
  std::vector<std::pair<std::string, std::pair<std::string, std::int64_t>>> pending_indexes_;
};

}  // namespace qorda_core::schema
