// Tables and columns: the in-memory definition of a B-tree table and its
// columns, as CREATE TABLE processing builds it and every translator reads
// it. A BTreeTable is immutable while the catalogue shares it; a schema
// change edits a private copy. Columns are addressed by their logical index
// (declaration order); only record encoding uses the physical slot of
// logical_to_physical_map, where generated columns come after stored ones.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/types/collation.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

namespace ast = qorda_parser::ast;

class Schema;
using types::CollationSeq;
using vdbe::Affinity;

// The largest size_t, used as a column position, stands for the rowid.
inline constexpr std::size_t kRowidColumn = static_cast<std::size_t>(-1);

struct GeneratedType {
  struct NotGenerated {
    bool operator==(const NotGenerated&) const = default;
  };
  struct Virtual {
    // As written: it names the row's columns, and each reader binds those
    // names to where it holds the row (a cursor, or registers).
    ast::Box<ast::Expr> expr;
    std::string original_sql;  // expr printed as SQL when the column was made
    // STORED: kept in the record and computed when the row is written; else
    // computed whenever the row is read and never stored.
    bool stored = false;
    bool operator==(const Virtual&) const = default;
  };
  std::variant<NotGenerated, Virtual> v;
  bool is_generated() const { return v.index() != 0; }
  const Virtual* as_virtual() const { return std::get_if<Virtual>(&v); }
  Virtual* as_virtual_mut() { return std::get_if<Virtual>(&v); }
  bool operator==(const GeneratedType&) const = default;
};

// The dependencies between the columns of one table, by position: the
// columns each generated column is computed from (transitively), the
// generated columns computed from each column (transitively), and an order
// in which every column comes after those it is computed from.
struct GeneratedColGraph {
  std::vector<std::vector<std::size_t>> dependencies;
  std::vector<std::vector<std::size_t>> dependents;
  std::vector<std::size_t> topological_sort;
};

// Holds at most one graph; the first one stored wins, and a copy of the
// table starts without one (the copy may change its columns).
class GeneratedGraphCell {
 public:
  GeneratedGraphCell() = default;
  GeneratedGraphCell(const GeneratedGraphCell& /*other*/) {}
  GeneratedGraphCell& operator=(const GeneratedGraphCell& other) {
    if (this != &other) reset();
    return *this;
  }
  ~GeneratedGraphCell() = default;
  std::shared_ptr<const GeneratedColGraph> get() const;
  // Keeps `g` unless a graph is there already; returns the one kept.
  std::shared_ptr<const GeneratedColGraph> store(std::shared_ptr<const GeneratedColGraph> g) const;
  void reset();

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const GeneratedColGraph> graph_;
};

struct ColumnFlags {
  bool primary_key = false;
  bool rowid_alias = false;
  bool notnull = false;
  bool explicit_notnull = false;
  bool unique = false;
  bool hidden = false;
  std::optional<ast::ResolveType> notnull_conflict_clause;
};

class Column {
 public:
  // Bit layout of raw(): 0 primary key, 1 rowid alias, 2 not null, 3 unique,
  // 4 hidden, 5-7 base type, 8-19 collation code, 20-22 affinity override,
  // 23-25 array dimensions.
  static Column make(std::optional<std::string> name, std::string ty_str,
                     std::optional<ast::Box<ast::Expr>> default_value,
                     std::optional<ast::Box<ast::Expr>> generated, Type base_type,
                     std::optional<CollationSeq> collation, const ColumnFlags& flags);

  std::optional<std::string> name;
  std::string ty_str;
  std::vector<ast::Box<ast::Expr>> ty_params;
  std::optional<ast::Box<ast::Expr>> default_value;
  GeneratedType generated_type;
  std::uint32_t raw = 0;
  bool explicit_notnull = false;
  std::optional<ast::ResolveType> notnull_conflict_clause;

  bool primary_key() const { return (raw & 1u) != 0; }
  bool is_rowid_alias() const { return (raw & 2u) != 0; }
  bool notnull() const { return (raw & 4u) != 0; }
  bool unique() const { return (raw & 8u) != 0; }
  bool hidden() const { return (raw & 16u) != 0; }
  Type base_type() const { return static_cast<Type>((raw >> 5) & 7u); }
  // The declared collation; nothing when the column has none.
  std::optional<CollationSeq> collation() const;
  std::uint32_t array_dimensions() const { return (raw >> 23) & 7u; }
  bool is_generated() const { return generated_type.is_generated(); }
  // Generated and not stored: the record has no slot for it.
  bool is_virtual_generated() const {
    const auto* g = generated_type.as_virtual();
    return g != nullptr && !g->stored;
  }
  bool is_stored_generated() const {
    const auto* g = generated_type.as_virtual();
    return g != nullptr && g->stored;
  }

  void set_primary_key(bool on) { set_bit(0, on); }
  void set_rowid_alias(bool on) { set_bit(1, on); }
  void set_notnull(bool on) { set_bit(2, on); }
  void set_unique(bool on) { set_bit(3, on); }
  void set_hidden(bool on) { set_bit(4, on); }
  void set_base_type(Type t);
  void set_collation(std::optional<CollationSeq> c);
  // 0 none, 1 INTEGER, 2 TEXT, 3 BLOB, 4 REAL, 5 NUMERIC.
  void set_affinity_override(std::uint32_t code);
  // Fails for more than seven dimensions.
  VResult<void> set_array_dimensions(std::uint32_t dims);

  Affinity affinity() const;
  Affinity affinity_with_strict(bool is_strict) const;

  // Converts one column definition on its own (ALTER TABLE ADD COLUMN,
  // virtual-table declarations).
  static VResult<Column> try_from(const ast::ColumnDefinition& def);

  bool operator==(const Column&) const = default;

 private:
  void set_bit(unsigned bit, bool on) { raw = on ? (raw | (1u << bit)) : (raw & ~(1u << bit)); }
};

struct UniqueSet {
  std::vector<std::pair<std::string, ast::SortOrder>> columns;
  std::vector<std::optional<CollationSeq>> collations;
  bool is_primary_key = false;
  std::optional<ast::ResolveType> conflict_clause;
  bool operator==(const UniqueSet&) const = default;
};

struct CheckConstraint {
  static CheckConstraint make(std::optional<std::string> name, const ast::Expr& expr,
                              std::optional<std::string> column);
  std::optional<std::string> name;
  ast::Box<ast::Expr> expr;
  std::optional<std::string> column;
  // Copied from a column's domain when the table loaded; the table's own
  // SQL does not hold it, so regenerated SQL leaves it out.
  bool from_domain = false;
  bool operator==(const CheckConstraint&) const = default;
};

struct ForeignKey {
  std::vector<std::string> child_columns;
  std::string parent_table;
  std::vector<std::string> parent_columns;  // empty: the parent's PRIMARY KEY
  ast::RefAct on_delete = ast::RefAct::NoAction;
  ast::RefAct on_update = ast::RefAct::NoAction;
  bool deferred = false;
  std::size_t decl_order = 0;
  bool operator==(const ForeignKey&) const = default;
};

struct TableFlags {
  bool has_rowid = true;
  bool is_strict = false;
  bool has_autoincrement = false;
};

class BTreeTable {
 public:
  static BTreeTable make(std::int64_t root_page, std::string name,
                         std::vector<std::pair<std::string, ast::SortOrder>> primary_key_columns,
                         std::vector<Column> columns, TableFlags flags,
                         std::vector<UniqueSet> unique_sets,
                         std::vector<std::shared_ptr<const ForeignKey>> foreign_keys,
                         std::vector<CheckConstraint> check_constraints,
                         std::optional<ast::ResolveType> rowid_alias_conflict_clause);

  std::int64_t root_page = 0;
  std::string name;
  std::vector<std::pair<std::string, ast::SortOrder>> primary_key_columns;
  std::vector<Column> columns;
  bool has_rowid = true;
  bool is_strict = false;
  bool has_autoincrement = false;
  std::vector<UniqueSet> unique_sets;
  std::vector<std::shared_ptr<const ForeignKey>> foreign_keys;
  std::vector<CheckConstraint> check_constraints;
  std::optional<ast::ResolveType> rowid_alias_conflict_clause;
  bool has_virtual_columns = false;  // any generated column, stored or not
  std::vector<std::size_t> logical_to_physical_map;
  // Built on first use from the generated columns; every copy starts empty.
  GeneratedGraphCell column_dependencies;

  // The first column named `name` under ASCII case folding, with its position.
  std::optional<std::pair<std::size_t, const Column*>> get_column(std::string_view name) const;
  // The position of the rowid alias column, if any.
  std::optional<std::size_t> rowid_alias_column() const;

  static std::vector<std::size_t> build_logical_to_physical_map(
      const std::vector<Column>& columns,
      const std::vector<std::pair<std::string, ast::SortOrder>>& primary_key_columns,
      bool has_rowid);

  // CREATE TABLE text that compiles back to this definition.
  std::string to_sql() const;
  // The definition of one CREATE TABLE statement of the engine's own.
  static VResult<BTreeTable> from_sql(std::string_view sql, std::int64_t root_page);

  // Brings the derived fields up to date after the columns were edited (what
  // dropping the ColumnsMut guard does).
  void columns_changed();

  // Checks that every name a generation expression uses is a column of this
  // table, then builds the dependency graph: the first error is returned.
  VResult<void> prepare_generated_columns();
  // The dependency graph of the generated columns, built once per definition.
  VResult<std::shared_ptr<const GeneratedColGraph>> column_graph() const;
  // Every position, each after the columns it is computed from.
  VResult<std::vector<std::size_t>> columns_topo_sort() const;
  // The stored columns the given columns are computed from (a column that
  // is not generated stands for itself).
  VResult<std::vector<std::size_t>> dependencies_of_columns(
      const std::vector<std::size_t>& positions) const;
  // The columns whose value may change when `updated` change: those and
  // every generated column computed from them (kRowidColumn passes through).
  VResult<std::vector<std::size_t>> columns_affected_by_update(
      const std::vector<std::size_t>& updated) const;

  // STRICT tables only. Columns of a registered type take the storage
  // class and affinity of the type's primitive base (arrays are BLOB).
  void resolve_custom_type_affinities(const Schema& catalogue);
  // STRICT tables only. A column declared with a domain takes the NOT NULL
  // and CHECK constraints of every domain of its chain, `value` replaced by
  // the column's name.
  void propagate_domain_constraints(const Schema& catalogue);
  // What the values of a row of a STRICT table are checked against once
  // custom types are encoded: array columns as BLOB, a custom-type column
  // as the upper-cased primitive its type resolves to. The same table when
  // no column needs a change.
  static std::shared_ptr<const BTreeTable> type_check_table_ref(
      const std::shared_ptr<const BTreeTable>& table, const Schema& catalogue);
  // What they are checked against before ENCODE: a custom-type column as
  // its type's value input type (upper case), an array column and every
  // column outside `written` (when given, by table position) as ANY. The
  // columns keep their places, so the row's registers line up.
  static std::shared_ptr<const BTreeTable> input_type_check_table_ref(
      const std::shared_ptr<const BTreeTable>& table, const Schema& catalogue,
      const std::vector<bool>* written = nullptr);
};

// A domain CHECK with its placeholder `value` replaced by `column`.
ast::Expr rewrite_value_to_column(const ast::Expr& check, const std::string& column);

// How translators map logical column positions to record slots.
struct ColumnLayout {
  struct Identity {
    std::size_t column_count = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Mapped {
    std::vector<std::size_t> logical_to_physical;
    std::size_t non_virtual_count = 0;
    bool operator==(const Mapped&) const = default;
  };
  std::variant<Identity, Mapped> v;

  static ColumnLayout from_btree(const BTreeTable& table);
  static ColumnLayout from_columns(const std::vector<Column>& columns);

  std::size_t to_physical(std::size_t logical) const;
  // The number of stored (non-generated) columns.
  std::size_t stored_count() const;
  bool operator==(const ColumnLayout&) const = default;
};

// The column names an expression uses (bare names and the column part of
// qualified ones), in the order written; subqueries are not entered.
std::vector<std::string> collect_column_dependencies_of_expr(const ast::Expr& expr);

// Turns the parsed body of a CREATE TABLE into a checked table definition;
// every failure is a ParseError and nothing partial survives.
VResult<BTreeTable> create_table(std::string_view tbl_name, const ast::CreateTableBody& body,
                                 std::int64_t root_page);

}  // namespace qorda_core::schema
