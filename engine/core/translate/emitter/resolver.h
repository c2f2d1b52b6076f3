// The statement compiler's one window onto what lies outside the syntax tree:
// which database a name lives in, that database's schema, collations, and the
// facts learned while emitting that later expressions must see (registers that
// already hold an expression's value, register affinities and collations,
// subquery result affinities). One Resolver is made per statement and handed
// by reference to every translator; nested programs get a fork. It borrows the
// main schema by shared reference and never outlives the compilation.
// Single-threaded: it belongs to the thread that prepares the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/display/subquery_numbers.h"
#include "engine/core/types/collation.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {
class Schema;
class BTreeTable;
class Column;
}  // namespace qorda_core::schema

namespace qorda_core::vdbe {
class ConnectionPort;
}

namespace qorda_core::translate {
struct TableReferences;
}

namespace qorda_core::translate::emitter {

// Database ids in the compiler: 0 main, 1 temp, 2 and up attached.
inline constexpr std::size_t MAIN_DB_ID = 0;
inline constexpr std::size_t TEMP_DB_ID = 1;

// A register known to hold the value of an expression.
struct CachedExprReg {
  qorda_parser::ast::Expr expr;
  std::size_t reg = 0;
  std::optional<types::CollationSeq> collation;
  bool collation_is_explicit = false;
  // Set when the register holds a column as stored, before custom-type decoding.
  std::uint8_t flags = 0;
};

// The affinity of a subquery's result, and whether it has one.
struct ExprAffinityInfo {
  vdbe::Affinity affinity;
  bool has_affinity = false;
};

// A subquery inside an expression, as planning left it: the SELECT (with
// the LIMIT its kind implies), what it produces, and whether it reads a
// table of an enclosing query. Every place that evaluates the subquery
// plans and emits the SELECT afresh, so each copy has its own tables.
struct PendingSubquery {
  qorda_parser::ast::Select select;
  qorda_parser::ast::SubqueryType query_type;
  bool correlated = false;
  // IN: the register of the coroutine that yields the subquery's rows.
  std::size_t yield_reg = 0;
  // The column and rowid references of the enclosing query's own tables
  // the subquery reads: grouped output keeps them with each group.
  std::vector<qorda_parser::ast::Expr> outer_columns;
};

// A CTE computed once per run for every reference of the statement: its
// ephemeral table's cursor, and the register that is set once it is filled
// (NULL before), which guards each place that may fill it.
struct SharedCteTable {
  std::size_t cursor = 0;
  std::size_t filled_reg = 0;
};

class Resolver {
 public:
  // `schema` is the main database's schema; the two flags come from the
  // database and the connection options.
  Resolver(std::shared_ptr<const schema::Schema> schema, bool custom_types_enabled,
           bool reject_double_quoted_strings, bool has_temp_database = false);

  // The connection the statement is compiled for: it knows the attached
  // databases and their schemas. Null compiles for main alone.
  void set_connection(const vdbe::ConnectionPort* connection) { connection_ = connection; }
  const vdbe::ConnectionPort* connection() const { return connection_; }

  const schema::Schema& schema() const { return *schema_; }
  const std::shared_ptr<const schema::Schema>& schema_ref() const { return schema_; }

  // The database of a (possibly qualified) name: none or "main" is 0, "temp"
  // is 1 (any ASCII case); an unknown qualifier is InvalidArgument
  // "no such database: {}" with the lower-cased name.
  VResult<std::size_t> resolve_database_id(const qorda_parser::ast::QualifiedName& name) const;
  // The database of an existing table's name: a qualified name's own; an
  // unqualified one is the temporary database's table when it has one of
  // that name, else main's.
  VResult<std::size_t> resolve_table_database_id(
      const qorda_parser::ast::QualifiedName& name) const;
  // The database in which an existing object of an unqualified name lives:
  // temp before main, main before the attached databases (lowest id first);
  // main when none holds it, so the caller reports it missing there.
  VResult<std::size_t> resolve_unqualified_existing_database_id(
      std::string_view name,
      const std::function<bool(const schema::Schema&, std::string_view)>& holds) const;
  // A table, view or materialized view of that name.
  static bool schema_has_table_like_object(const schema::Schema& schema, std::string_view name);
  // Where an existing table lives; the schema tables give 0 (main) or 1 (temp).
  std::size_t resolve_existing_table_database_id(std::string_view table_name) const;
  // "main", "temp" or the attach name of a database id.
  std::optional<std::string> get_database_name_by_index(std::size_t id) const;
  // The schema of a database other than main; the same schema for the whole
  // statement.
  VResult<std::shared_ptr<const schema::Schema>> cached_non_main_schema(std::size_t id) const;

  // Runs `op` on the schema of database `id`.
  template <class F>
  auto with_schema(std::size_t id, F&& op) const
      -> VResult<decltype(op(std::declval<const schema::Schema&>()))> {
    if (id == MAIN_DB_ID) return op(*schema_);
    auto s = TRY(cached_non_main_schema(id));
    return op(*s);
  }

  // Records that `reg` holds the value of `expr`. The first COLLATE met gives
  // an explicit collation (an unknown name counts as BINARY), else the first
  // column reference gives its column's collation. Column references must
  // resolve in `tables`: ParseError "table not found" or "column not found".
  VResult<void> cache_scalar_expr_reg(const qorda_parser::ast::Expr& expr, std::size_t reg,
                                      std::uint8_t flags, const TableReferences& tables);
  // The newest cache entry equivalent to `expr`, while the cache is enabled.
  const CachedExprReg* find_cached_expr(const qorda_parser::ast::Expr& expr) const;

  bool expr_cache_enabled() const { return expr_cache_enabled_; }
  void set_expr_cache_enabled(bool on) { expr_cache_enabled_ = on; }
  std::vector<CachedExprReg>& expr_cache() { return expr_cache_; }
  const std::vector<CachedExprReg>& expr_cache() const { return expr_cache_; }

  std::unordered_map<std::size_t, vdbe::Affinity>& register_affinities() {
    return register_affinities_;
  }
  std::unordered_map<std::size_t, types::CollationSeq>& register_collations() {
    return register_collations_;
  }
  std::map<qorda_parser::ast::TableInternalId, ExprAffinityInfo>& subquery_affinities() const {
    return *subquery_affinities_;
  }

  // Shared by every fork: the planned subqueries by their internal id.
  std::map<qorda_parser::ast::TableInternalId, PendingSubquery>& pending_subqueries() const {
    return *pending_subqueries_;
  }

  // Shared by every fork: the CTEs computed once, by CTE id.
  std::map<std::size_t, SharedCteTable>& shared_cte_tables() const { return *shared_cte_tables_; }

  // Shared by every fork: the numbers EXPLAIN QUERY PLAN shows for the
  // statement's subqueries.
  display::SubqueryNumbers& subquery_numbers() const { return *subquery_numbers_; }

  // The self-table context: while an expression over one row of a table is
  // compiled outside a query (a CHECK constraint, a generated column, an
  // index key, an upsert's clause), the table and the registers that hold
  // the row, which stand for its columns. Declared types of those columns
  // (struct and union field access) come from here.
  struct SelfTable {
    const schema::BTreeTable* table = nullptr;
    std::size_t base = 0;
    std::size_t rowid_reg = 0;
  };
  // While the query of a view stored in a database other than temp is
  // planned: that database, where its unqualified names live.
  std::optional<std::size_t> view_database() const { return view_database_; }
  void set_view_database(std::optional<std::size_t> db) { view_database_ = db; }

  const std::optional<SelfTable>& self_table() const { return self_table_; }
  void set_self_table(std::optional<SelfTable> self) { self_table_ = self; }
  // The self table's column whose value register `reg` is, or null.
  const schema::Column* self_table_column(std::size_t reg) const;
  // The self table's column at `index`, or null (a column with table id 0).
  const schema::Column* self_table_column_at(std::size_t index) const;

  bool custom_types_enabled() const { return custom_types_enabled_; }
  bool reject_double_quoted_strings() const { return reject_double_quoted_strings_; }
  bool has_temp_database() const { return has_temp_database_; }

  // A resolver for a nested program: the same borrowed parts and subquery
  // affinities, an empty expression cache (switched off) and empty register maps.
  Resolver fork() const;
  // The same, keeping the expression cache, its switch and the register maps.
  Resolver fork_with_expr_cache() const;

 private:
  std::shared_ptr<const schema::Schema> schema_;
  std::vector<CachedExprReg> expr_cache_;
  bool expr_cache_enabled_ = false;
  std::unordered_map<std::size_t, vdbe::Affinity> register_affinities_;
  std::unordered_map<std::size_t, types::CollationSeq> register_collations_;
  // Shared by every fork, like the planner's knowledge of subquery results.
  std::shared_ptr<std::map<qorda_parser::ast::TableInternalId, ExprAffinityInfo>>
      subquery_affinities_;
  std::shared_ptr<std::map<qorda_parser::ast::TableInternalId, PendingSubquery>>
      pending_subqueries_;
  std::shared_ptr<std::map<std::size_t, SharedCteTable>> shared_cte_tables_ =
      std::make_shared<std::map<std::size_t, SharedCteTable>>();
  std::shared_ptr<display::SubqueryNumbers> subquery_numbers_ =
      std::make_shared<display::SubqueryNumbers>();
  std::optional<SelfTable> self_table_;
  std::optional<std::size_t> view_database_;
  bool custom_types_enabled_ = false;
  bool reject_double_quoted_strings_ = true;
  bool has_temp_database_ = false;
  const vdbe::ConnectionPort* connection_ = nullptr;
  // Attached schemas as first seen: one schema per database for the whole
  // statement. Shared with forks.
  std::shared_ptr<std::map<std::size_t, std::shared_ptr<const schema::Schema>>> attached_schemas_ =
      std::make_shared<std::map<std::size_t, std::shared_ptr<const schema::Schema>>>();
};

// While alive, the resolver's self-table context is the given row of a
// table; the previous context comes back at the end.
class SelfTableScope {
 public:
  SelfTableScope(Resolver& resolver, Resolver::SelfTable self)
      : resolver_(resolver), saved_(resolver.self_table()) {
    resolver.set_self_table(self);
  }
  ~SelfTableScope() { resolver_.set_self_table(saved_); }
  SelfTableScope(const SelfTableScope&) = delete;
  SelfTableScope& operator=(const SelfTableScope&) = delete;

 private:
  Resolver& resolver_;
  std::optional<Resolver::SelfTable> saved_;
};

}  // namespace qorda_core::translate::emitter
