// The plan model: the records that the planner fills from the syntax tree,
// the optimizer completes (access methods, join order, consumed terms) and
// the emitter walks to produce a program. A Plan owns every record in it;
// schema objects (tables, indexes) are shared handles, never copied. Bound
// expressions are syntax-tree nodes in which names have become Column and
// RowId references carrying the TableInternalId of one JoinedTable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/schema/schema.h"
#include "engine/core/translate/plan/bitset.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/seek.h"
#include "engine/core/vdbe/affinity/affinity.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::translate {

namespace ast = qorda_parser::ast;
using schema::Index;
using schema::Table;
using types::CollationSeq;
using vdbe::Affinity;
using vdbe::BranchOffset;

struct SelectPlan;
struct Plan;
struct Aggregate;

using types::IterationDirection;
using types::SeekOp;

// ---------------------------------------------------------------------------
// Access methods

struct SeekKeyComponent {
  struct Expr {
    ast::Box<ast::Expr> expr;
  };
  struct Null {};
  struct None {};
  std::variant<Expr, Null, None> v = None{};
};

struct SeekKey {
  SeekKeyComponent last_component;
  SeekOp op = SeekOp::ge(false);
  Affinity affinity;
};

// One equality component of a seek prefix: the value it must equal.
struct SeekRangeConstraint {
  std::size_t where_term_idx = 0;
  ast::Box<ast::Expr> expr;
  ast::SortOrder sort_order = ast::SortOrder::Asc;
  Affinity affinity;
};

struct SeekDef {
  std::vector<SeekRangeConstraint> prefix;
  SeekKey start;
  SeekKey end;
  IterationDirection iter_dir = IterationDirection::Forwards;
};

struct InSeekSource {
  struct LiteralList {
    std::vector<ast::Box<ast::Expr>> values;
    Affinity affinity;
  };
  struct Subquery {
    std::size_t cursor_id = 0;
  };
  std::variant<LiteralList, Subquery> v;
};

struct Scan {
  struct BTreeTable {
    IterationDirection iter_dir = IterationDirection::Forwards;
    std::shared_ptr<const Index> index;  // null: the table's own B-tree
  };
  struct VirtualTable {
    std::int32_t idx_num = 0;
    std::optional<std::string> idx_str;
    std::vector<ast::Box<ast::Expr>> constraints;
  };
  struct Subquery {
    IterationDirection iter_dir = IterationDirection::Forwards;
  };
  std::variant<BTreeTable, VirtualTable, Subquery> v;
};

struct Search {
  struct RowidEq {
    ast::Box<ast::Expr> cmp_expr;
  };
  struct Seek {
    std::shared_ptr<const Index> index;  // null: the table's rowid B-tree
    SeekDef seek_def;
  };
  struct InSeek {
    std::shared_ptr<const Index> index;
    InSeekSource source;
  };
  std::variant<RowidEq, Seek, InSeek> v;
};

// The access methods that are built later (index methods, hash joins,
// multi-index scans) keep their place in the variant order.
struct IndexMethodQuery {
  std::shared_ptr<const Index> index;
  std::size_t pattern_idx = 0;
  std::vector<ast::Box<ast::Expr>> arguments;
  // Pseudo column number (from kIndexMethodPseudoColumnBase) to the
  // position of the pattern result column the method answers it with.
  std::map<std::size_t, std::size_t> covered_columns;
};
// The first pseudo column number of an index-method access: column
// references at or above it are answered by the method's cursor.
inline constexpr std::size_t kIndexMethodPseudoColumnBase = 1000000;
// One equality of a hash join: the WHERE term and the side of it that reads
// the hashed table; the other side is computed from the rows before it.
struct HashJoinKey {
  std::size_t where_clause_idx = 0;
  bool build_on_lhs = false;
};
enum class HashJoinType : std::uint8_t { Inner, LeftOuter, FullOuter };
// The table carrying this access is read once into a hash table keyed by
// its side of the equalities; each row of the tables before it then looks
// its keys up there instead of scanning or seeking the table.
struct HashJoinOp {
  std::size_t build_table_idx = 0;
  std::size_t probe_table_idx = 0;
  std::vector<HashJoinKey> join_keys;
  std::size_t mem_budget = 67108864;
  bool materialize_build_input = false;
  bool use_bloom_filter = false;
  HashJoinType join_type = HashJoinType::Inner;
  double cost = 0.0;  // the planner's price, for the comparison only
};
// The union of several seeks, one per operand of an OR term, or their
// intersection, one per AND-ed term: the rowids each finds are gathered
// (kept, for an intersection, only when every branch before found them
// too), then every row is read once, in rowid order. The terms themselves
// stay to be tested on each row.
struct MultiIndexBranch {
  std::shared_ptr<const Index> index;  // null: the table's rowid B-tree
  SeekDef seek_def;
  // An IN-list branch: one equality seek per listed value instead.
  std::optional<InSeekSource> in_source;
};
struct MultiIndexScanOp {
  enum class SetOp : std::uint8_t { Union, Intersection };
  SetOp set_op = SetOp::Union;
  std::size_t where_term_idx = 0;
  // An intersection's other branch terms.
  std::vector<std::size_t> additional_terms;
  std::vector<MultiIndexBranch> branches;
};

struct Operation {
  std::variant<Scan, Search, IndexMethodQuery, HashJoinOp, MultiIndexScanOp> v =
      Scan{Scan::BTreeTable{}};

  static Operation default_scan() { return Operation{}; }
  // The index the access method reads, if any.
  std::shared_ptr<const Index> index() const;
};

// ---------------------------------------------------------------------------
// Tables of a query

enum class JoinType : std::uint8_t { Inner, LeftOuter, FullOuter, Semi, Anti };

struct JoinInfo {
  JoinType join_type = JoinType::Inner;
  std::vector<ast::Name> using_;
  bool no_reorder = false;
};

struct ExpressionIndexUsage {
  ast::Box<ast::Expr> normalized_expr;
  BitSet columns_mask;
};

struct JoinedTable {
  Operation op;
  Table table;
  std::string identifier;
  ast::TableInternalId internal_id;
  std::optional<JoinInfo> join_info;
  BitSet col_used_mask;
  std::vector<std::size_t> column_use_counts;
  std::vector<ExpressionIndexUsage> expression_index_usages;
  std::size_t database_id = 0;
  std::optional<ast::Indexed> indexed;

  // Records one use of column `pos` (the rowid sentinel is not a column).
  void mark_column_used(std::size_t pos);
  const std::vector<schema::Column>& columns() const { return table.columns(); }
  const schema::BTreeTable* btree() const { return table.btree(); }
};

struct OuterQueryReference {
  std::string identifier;
  ast::TableInternalId internal_id;
  Table table;
  ColumnMask using_dedup_hidden_cols;
  BitSet col_used_mask;
  bool rowid_referenced = false;
  std::size_t scope_depth = 0;

  bool is_used() const { return !col_used_mask.empty() || rowid_referenced; }
  void mark_column_used(std::size_t pos) { col_used_mask.set(pos); }
};

// One definition of a WITH clause: a name only a FROM item can use.
struct CteDefinition {
  std::string identifier;
  // Taken when the clause is read, so every table after it numbers alike
  // wherever the definition is planned.
  ast::TableInternalId internal_id;
  std::shared_ptr<const ast::Select> select;
  std::vector<std::string> explicit_columns;
  std::size_t id = 0;
  bool materialize_hint = false;  // declared AS MATERIALIZED, or named twice
};

// The definitions of one WITH clause and the clauses around it. Every scope
// nested in the clause holds the same list through one pointer: a chain of
// n CTEs plans n nested bodies, and copying the definitions into each
// would make the chain's planning quadratic.
struct CteScope {
  std::vector<CteDefinition> definitions;
  std::shared_ptr<const CteScope> enclosing;

  // The innermost definition named `identifier` (lower case), or none.
  const CteDefinition* find(std::string_view identifier) const;
};

struct TableReferences {
  std::vector<JoinedTable> joined_tables;
  std::vector<OuterQueryReference> outer_query_refs;
  // The CTEs visible here, innermost clause first; none outside any WITH.
  std::shared_ptr<const CteScope> ctes;
  bool right_join_swapped = false;
  // The tables of enclosing scopes (joined tables here or outer references)
  // that each planned subquery of this query reads, by the subquery's id.
  std::map<ast::TableInternalId, std::vector<ast::TableInternalId>> subquery_reads;
  // Aggregate calls written in this query's subqueries that belong to a
  // query further out than this one, each with that query's depth as seen
  // from here (0: the query right around this one). Planning the subquery
  // that this query is hands them on outwards.
  std::vector<std::pair<std::size_t, Aggregate>> further_aggregates;

  const JoinedTable* find_joined_table(ast::TableInternalId id) const;
  JoinedTable* find_joined_table_mut(ast::TableInternalId id);
  const OuterQueryReference* find_outer_query_ref(ast::TableInternalId id) const;
  OuterQueryReference* find_outer_query_ref_mut(ast::TableInternalId id);
  // The table of a joined table or outer reference with this id.
  const Table* find_table(ast::TableInternalId id) const;
  bool empty() const { return joined_tables.empty() && outer_query_refs.empty(); }
};

// A subquery in FROM, wrapped as a table so plans treat every source alike.
struct FromClauseSubquery : schema::SubqueryTable {
  // Set when the subquery is a reference to a CTE: every reference of one
  // definition carries its id.
  struct CteMetadata {
    std::size_t id = 0;
    // Read from one ephemeral table filled once for all references.
    bool shared_materialization = false;
    bool materialize_hint = false;  // AS MATERIALIZED
  };
  std::shared_ptr<Plan> plan;
  std::optional<std::size_t> result_columns_start_reg;
  std::optional<std::size_t> materialized_cursor_id;
  std::optional<CteMetadata> cte;
  // Per column: its expression carries no affinity (a literal, an operator).
  // Such a column compares like that expression, taking the other side's
  // affinity, where a column of no declared type would keep its own BLOB.
  std::vector<bool> without_affinity;
};

// The affinity a column of a table reference brings into a comparison:
// none for a FROM-subquery column whose expression has none.
std::optional<Affinity> column_comparison_affinity(const Table& t, std::size_t column);

struct JoinOrderMember {
  ast::TableInternalId table_id;
  std::size_t original_idx = 0;
  bool is_outer = false;
};

// ---------------------------------------------------------------------------
// Terms, columns, aggregates

struct EvalAt {
  struct Loop {
    std::size_t pos = 0;
    bool operator==(const Loop&) const = default;
  };
  struct BeforeLoop {
    bool operator==(const BeforeLoop&) const = default;
  };
  std::variant<Loop, BeforeLoop> v = BeforeLoop{};
  bool operator==(const EvalAt&) const = default;
};

struct WhereTerm {
  ast::Box<ast::Expr> expr;
  std::optional<ast::TableInternalId> from_outer_join;
  bool consumed = false;
};

struct ResultSetColumn {
  ast::Box<ast::Expr> expr;
  std::optional<std::string> alias;
  std::optional<std::string> implicit_column_name;
  bool contains_aggregates = false;
  // The UNION type of the table column this value is written into (INSERT
  // ... SELECT, UPDATE): what a union_value() in it packs for.
  std::shared_ptr<const schema::TypeDef> union_target;

  // The column's name under the result-naming rules, if it has one.
  std::optional<std::string> name(const TableReferences& tables) const;
  // The name, or the expression printed as SQL.
  std::string name_or_expr(const TableReferences& tables) const;
};

// The aggregate functions the planner recognises for now; the last three
// are the ordered-set aggregates of WITHIN GROUP calls, whose arguments are
// the ordering expression and then the call's own (the fraction).
enum class AggFunc : std::uint8_t {
  Avg,
  Count,
  CountStar,
  GroupConcat,
  Max,
  Min,
  Sum,
  Total,
  Mode,
  PercentileCont,
  PercentileDisc,
  // One of the built-in extension set's aggregates, found by its name.
  External,
};
// "avg", "count", "count", "group_concat", "max", "min", "sum", "total",
// "mode", "percentile_cont", "percentile_disc", "external".
std::string_view agg_func_name(AggFunc f);

struct DistinctCtx {
  std::size_t hash_table_id = 0;
  std::vector<CollationSeq> collations;
  BranchOffset label_on_conflict = BranchOffset::placeholder();
};

struct Aggregate {
  AggFunc func = AggFunc::Count;
  std::vector<ast::Box<ast::Expr>> args;
  ast::Box<ast::Expr> original_expr;
  ast::Distinctness distinctness = ast::Distinctness::All;
  std::optional<ast::Box<ast::Expr>> filter_expr;
  std::optional<std::size_t> fraction_reg;
  // The duplicate filter of a DISTINCT aggregate, set when its loop opens.
  std::optional<DistinctCtx> distinct_ctx;
  // The lower-case name of an External aggregate.
  std::string external_name;

  static Aggregate make(AggFunc func, std::vector<ast::Box<ast::Expr>> args,
                        const ast::Expr& original_expr, ast::Distinctness distinctness,
                        std::optional<ast::Box<ast::Expr>> filter_expr);
  bool is_distinct() const { return distinctness == ast::Distinctness::Distinct; }
  // The name error texts show: agg_func_name, or an External's own name.
  std::string_view display_name() const;
};

struct Distinctness {
  struct NonDistinct {};
  struct Distinct {
    std::optional<DistinctCtx> ctx;
  };
  std::variant<NonDistinct, Distinct> v = NonDistinct{};
  bool is_distinct() const { return v.index() == 1; }
};

struct GroupBy {
  std::vector<ast::Box<ast::Expr>> exprs;
  std::vector<ast::SortOrder> sort_order;
  std::vector<std::optional<ast::NullsOrder>> nulls_order;
  bool sort_elided = false;
  std::optional<std::vector<ast::Box<ast::Expr>>> having;
};

struct OrderTerm {
  ast::Box<ast::Expr> expr;
  ast::SortOrder order = ast::SortOrder::Asc;
  std::optional<ast::NullsOrder> nulls;
};

struct MinMaxDef {
  AggFunc func = AggFunc::Min;
  ast::Box<ast::Expr> argument;
  ast::SortOrder order = ast::SortOrder::Asc;
  std::optional<CollationSeq> collation;
};
struct SimpleAggregate {
  struct Count {};
  std::variant<MinMaxDef, Count> v;
};

// Where produced rows go.
struct QueryDestination {
  struct ResultRows {};
  struct CoroutineYield {
    std::size_t yield_reg = 0;
    BranchOffset coroutine_implementation_start = BranchOffset::placeholder();
  };
  struct EphemeralIndex {
    std::size_t cursor_id = 0;
    std::shared_ptr<const Index> index;
    std::shared_ptr<const std::string> affinity_str;
    bool is_delete = false;
  };
  enum class EphemeralRowidMode : std::uint8_t { FromResultColumns, Auto };
  struct EphemeralTable {
    std::size_t cursor_id = 0;
    std::shared_ptr<const schema::BTreeTable> table;
    EphemeralRowidMode rowid_mode = EphemeralRowidMode::Auto;
  };
  struct ExistsSubqueryResult {
    std::size_t result_reg = 0;
  };
  struct RowValueSubqueryResult {
    std::size_t result_reg_start = 0;
    std::size_t num_regs = 0;
  };
  struct RowSet {
    std::size_t rowset_reg = 0;
  };
  struct Unset {};
  std::variant<ResultRows, CoroutineYield, EphemeralIndex, EphemeralTable, ExistsSubqueryResult,
               RowValueSubqueryResult, RowSet, Unset>
      v = ResultRows{};
};

// A window function call; its value is read wherever the call is written.
struct WindowFunction {
  enum class Kind : std::uint8_t {
    RowNumber,
    Rank,
    DenseRank,
    Aggregate,
    PercentRank,
    CumeDist,
    Ntile,
    Lag,
    Lead,
    FirstValue,
    LastValue,
    NthValue
  };
  Kind kind = Kind::Aggregate;
  ast::Box<ast::Expr> call;               // the call as written, OVER clause included
  std::optional<Aggregate> aggregate;     // Kind::Aggregate
  std::vector<ast::Box<ast::Expr>> args;  // the other kinds' arguments, bound
};

// One window: the rows are sorted by its partition keys, then its ORDER BY.
struct WindowPass {
  // Which rows an aggregate sees besides the current one: every row up to
  // the current row's last peer (the default), every row up to the current
  // row itself, or the whole partition. Any other frame, and the functions
  // that read other rows than the current one, take the whole partition
  // into memory (`in_memory`) and compute every row's values from it.
  enum class Frame : std::uint8_t { UpToPeers, UpToRow, Partition };
  std::vector<ast::Box<ast::Expr>> partition_by;
  std::vector<OrderTerm> order_by;
  Frame frame = Frame::UpToPeers;
  std::vector<WindowFunction> functions;
  bool in_memory = false;
  // The frame as written (the default frame when none is).
  ast::FrameMode mode = ast::FrameMode::Range;
  ast::FrameBound start{ast::FrameBound::Kind::UnboundedPreceding, std::nullopt};
  ast::FrameBound end{ast::FrameBound::Kind::CurrentRow, std::nullopt};
  ast::FrameExclude exclude = ast::FrameExclude::NoOthers;
};

// The windows of a SELECT in the order they are computed; each reads the
// rows the one before produced, with that window's values carried along.
struct WindowPlan {
  std::vector<WindowPass> passes;
};

// A subquery inside an expression of the plan; its SELECT waits in the
// resolver until the expression that names it is emitted.
struct NonFromClauseSubquery {
  ast::TableInternalId internal_id;
  ast::SubqueryType query_type;
  bool correlated = false;
};

// ---------------------------------------------------------------------------
// Plans

struct SelectPlan {
  TableReferences table_references;
  std::vector<JoinOrderMember> join_order;
  std::vector<ResultSetColumn> result_columns;
  std::vector<WhereTerm> where_clause;
  std::optional<GroupBy> group_by;
  std::vector<OrderTerm> order_by;
  std::vector<Aggregate> aggregates;
  std::optional<ast::Box<ast::Expr>> limit;
  std::optional<ast::Box<ast::Expr>> offset;
  bool contains_constant_false_condition = false;
  QueryDestination query_destination;
  Distinctness distinctness;
  std::vector<std::vector<ast::Box<ast::Expr>>> values;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  std::optional<double> input_cardinality_hint;
  std::optional<double> estimated_output_rows;
  std::optional<SimpleAggregate> simple_aggregate;
  std::optional<WindowPlan> window;

  bool reads_table(std::size_t database_id, std::string_view name) const;
};

struct CompoundArm {
  SelectPlan plan;
  ast::CompoundOperator op = ast::CompoundOperator::Union;
};

struct CompoundSelectPlan {
  std::vector<CompoundArm> left;
  std::unique_ptr<SelectPlan> right_most;
  std::optional<ast::Box<ast::Expr>> limit;
  std::optional<ast::Box<ast::Expr>> offset;
  struct OrderKey {
    std::size_t column = 0;
    ast::SortOrder order = ast::SortOrder::Asc;
    std::optional<ast::NullsOrder> nulls;
  };
  std::optional<std::vector<OrderKey>> order_by;
};

// DELETE and UPDATE plans come with their translators; they keep their
// place in the variant order.
struct DeletePlan {
  TableReferences table_references;
};
struct UpdatePlan {
  JoinedTable target_table;
};

struct Plan {
  std::variant<std::unique_ptr<SelectPlan>, CompoundSelectPlan, std::unique_ptr<DeletePlan>,
               std::unique_ptr<UpdatePlan>>
      v;

  bool reads_table(std::size_t database_id, std::string_view name) const;
  // The result columns of a SELECT plan (of right_most for a compound).
  const std::vector<ResultSetColumn>& select_result_columns() const;
  // Gives result column i (of every arm of a compound) the UNION type
  // types[i] it is written into; a shorter list leaves the rest alone.
  void set_union_targets(const std::vector<std::shared_ptr<const schema::TypeDef>>& types);
  std::vector<ast::TableInternalId> used_outer_query_ref_ids() const;
};

}  // namespace qorda_core::translate
