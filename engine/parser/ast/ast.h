// The SQL syntax tree.
//
// Every node is a plain value that owns its children: copying is deep,
// equality is structural (a Name compares by its text only, never by its
// quotes), and dropping a tree never recurses without bound (see box.h). The
// tree holds no positions into the SQL text and no resolved schema objects,
// except the node kinds the compiler adds after binding (Column, RowId,
// Register, SubqueryResult, FieldAccess resolutions).
//
// Tagged variants are a struct holding `node`, a std::variant over alternative
// structs nested in it (Expr::Binary, Stmt::Insert, ...); variants whose
// alternatives all carry the same payload are an enum `kind` with that payload.
// Field names that are C++ keywords carry a trailing underscore (not_, new_).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/parser/ast/box.h"

// Variant wrappers default their constructor; it is deleted where the first
// alternative holds a child that cannot be empty, which is intended.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdefaulted-function-deleted"
#endif

namespace qorda_parser::ast {

namespace detail {
template <class A, class... Ts>
inline constexpr bool is_one_of = (std::is_same_v<A, Ts> || ...);

// The position of A among Ts (sizeof...(Ts) when absent), always a constant:
// a test of a node's kind is then one comparison of its stored index.
template <class A, class... Ts>
constexpr std::size_t find_index() {
  constexpr bool same[] = {std::is_same_v<A, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
    if (same[i]) return i;
  }
  return sizeof...(Ts);
}
template <class A, class... Ts>
inline constexpr std::size_t index_of = find_index<A, Ts...>();
}  // namespace detail

// Field lists for equality and the debug form. AST_RECORD prints fields by
// name, AST_TUPLE by position.
#define AST_EXPAND(x) x
#define AST_FE_1(M, a) M(a)
#define AST_FE_2(M, a, ...) M(a) AST_EXPAND(AST_FE_1(M, __VA_ARGS__))
#define AST_FE_3(M, a, ...) M(a) AST_EXPAND(AST_FE_2(M, __VA_ARGS__))
#define AST_FE_4(M, a, ...) M(a) AST_EXPAND(AST_FE_3(M, __VA_ARGS__))
#define AST_FE_5(M, a, ...) M(a) AST_EXPAND(AST_FE_4(M, __VA_ARGS__))
#define AST_FE_6(M, a, ...) M(a) AST_EXPAND(AST_FE_5(M, __VA_ARGS__))
#define AST_FE_7(M, a, ...) M(a) AST_EXPAND(AST_FE_6(M, __VA_ARGS__))
#define AST_FE_8(M, a, ...) M(a) AST_EXPAND(AST_FE_7(M, __VA_ARGS__))
#define AST_FE_9(M, a, ...) M(a) AST_EXPAND(AST_FE_8(M, __VA_ARGS__))
#define AST_FE_10(M, a, ...) M(a) AST_EXPAND(AST_FE_9(M, __VA_ARGS__))
#define AST_FE_11(M, a, ...) M(a) AST_EXPAND(AST_FE_10(M, __VA_ARGS__))
#define AST_FE_12(M, a, ...) M(a) AST_EXPAND(AST_FE_11(M, __VA_ARGS__))
#define AST_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, NAME, ...) NAME
#define AST_FOR_EACH(M, ...)                                                               \
  AST_EXPAND(AST_FE_PICK(__VA_ARGS__, AST_FE_12, AST_FE_11, AST_FE_10, AST_FE_9, AST_FE_8, \
                         AST_FE_7, AST_FE_6, AST_FE_5, AST_FE_4, AST_FE_3, AST_FE_2,       \
                         AST_FE_1)(M, __VA_ARGS__))
#define AST_VISIT_FIELD(f) v(#f, f);

#define AST_FIELDS(T, tuple, ...)                    \
  bool operator==(const T&) const = default;         \
  static constexpr std::string_view kDebugName = #T; \
  static constexpr bool kDebugTuple = tuple;         \
  template <class V>                                 \
  void visit_fields(V&& v) const {                   \
    AST_FOR_EACH(AST_VISIT_FIELD, __VA_ARGS__)       \
  }
#define AST_RECORD(T, ...) AST_FIELDS(T, false, __VA_ARGS__)
#define AST_TUPLE(T, ...) AST_FIELDS(T, true, __VA_ARGS__)
#define AST_EMPTY(T)                                 \
  bool operator==(const T&) const = default;         \
  static constexpr std::string_view kDebugName = #T; \
  static constexpr bool kDebugTuple = false;         \
  template <class V>                                 \
  void visit_fields(V&&) const {}

// What both variant forms share: the converting constructor from any
// alternative, the alternative tests and accessors, and the debug name.
#define AST_VARIANT_ACCESSORS(Self, ...)                                                           \
  template <class A,                                                                               \
            std::enable_if_t<::qorda_parser::ast::detail::is_one_of<std::decay_t<A>, __VA_ARGS__>, \
                             int> = 0>                                                             \
  Self(A&& a) : node(std::forward<A>(a)) {} /* NOLINT: implicit by design */                       \
  template <class A>                                                                               \
  bool is() const {                                                                                \
    constexpr std::size_t kIndex = ::qorda_parser::ast::detail::index_of<A, __VA_ARGS__>;          \
    static_assert(kIndex < std::variant_size_v<Node>, "not an alternative");                       \
    return node.index() == kIndex;                                                                 \
  }                                                                                                \
  template <class A>                                                                               \
  A* get_if() {                                                                                    \
    return std::get_if<A>(&node);                                                                  \
  }                                                                                                \
  template <class A>                                                                               \
  const A* get_if() const {                                                                        \
    return std::get_if<A>(&node);                                                                  \
  }                                                                                                \
  static constexpr std::string_view kDebugName = #Self;

#define AST_VARIANT(Self, ...)                                      \
  using Node = std::variant<__VA_ARGS__>;                           \
  Node node;                                                        \
  /* Defined only where the first alternative can be made empty. */ \
  Self() = default;                                                 \
  AST_VARIANT_ACCESSORS(Self, __VA_ARGS__)                          \
  bool operator==(const Self&) const = default;

// The same for the large variants (expressions, statements), whose copy,
// move, destruction and equality are defined once in ast.cpp: generated
// inline they cost every file that handles a tree several seconds.
#define AST_VARIANT_OUT_OF_LINE(Self, ...) \
  using Node = std::variant<__VA_ARGS__>;  \
  Node node;                               \
  Self() = default;                        \
  Self(const Self&);                       \
  Self(Self&&) noexcept;                   \
  Self& operator=(const Self&);            \
  Self& operator=(Self&&) noexcept;        \
  ~Self();                                 \
  AST_VARIANT_ACCESSORS(Self, __VA_ARGS__) \
  bool operator==(const Self&) const;

// ---------------------------------------------------------------------------
// Names

struct Name {
  // The quote the name was written with (" ' or `); absent for a bare name
  // and for a bracketed one.
  std::optional<char> quote;
  // The name as meant: quotes removed, doubled quotes reduced to one.
  std::string value;

  // From identifier text as written, quotes included. A text that opens a
  // quote or a bracket it does not close is taken whole as a bare name.
  static Name from_string(std::string_view text);
  // The same over token bytes; invalid UTF-8 becomes U+FFFD.
  static Name from_bytes(std::string_view bytes);
  // A bare name with exactly this value.
  static Name bare(std::string value) { return Name{std::nullopt, std::move(value)}; }

  // The text with which the name is written into SQL.
  std::string as_ident() const;
  // The value as a SQL string literal.
  std::string as_literal() const;
  // True when as_ident() must quote the value.
  bool needs_quotes() const;

  bool operator==(const Name& o) const { return value == o.value; }
  static constexpr std::string_view kDebugName = "Name";
};

struct QualifiedName {
  std::optional<Name> db_name;
  Name name;
  std::optional<Name> alias;

  static QualifiedName single(Name name) {
    return QualifiedName{std::nullopt, std::move(name), {}};
  }
  // The alias's value when there is one, else the name's value.
  std::string identifier() const;

  AST_RECORD(QualifiedName, db_name, name, alias)
};

// One table reference of a compiled statement, assigned by the planner.
struct TableInternalId {
  std::size_t value = 0;

  std::string to_string() const { return "t" + std::to_string(value); }
  auto operator<=>(const TableInternalId&) const = default;
  static constexpr std::string_view kDebugName = "TableInternalId";
};

// ---------------------------------------------------------------------------
// Small enumerations

enum class TransactionType : std::uint8_t { Deferred, Immediate, Exclusive, Concurrent };

enum class Operator : std::uint8_t {
  Add,
  And,
  ArrowRight,
  ArrowRightShift,
  BitwiseAnd,
  BitwiseOr,
  BitwiseNot,
  Concat,
  Equals,
  Divide,
  Greater,
  GreaterEquals,
  Is,
  IsNot,
  LeftShift,
  Less,
  LessEquals,
  Modulus,
  Multiply,
  NotEquals,
  Or,
  RightShift,
  Subtract,
  ArrayContains,
  ArrayOverlap,
};

enum class UnaryOperator : std::uint8_t { BitwiseNot, Negative, Not, Positive };
enum class LikeOperator : std::uint8_t { Glob, Like, Match, Regexp };
enum class Distinctness : std::uint8_t { Distinct, All };
enum class FrameMode : std::uint8_t { Groups, Range, Rows };
enum class FrameExclude : std::uint8_t { NoOthers, CurrentRow, Group, Ties };
enum class CompoundOperator : std::uint8_t { Union, UnionAll, Except, Intersect };
enum class Materialized : std::uint8_t { Any, Yes, No };
enum class SortOrder : std::uint8_t { Asc, Desc };
enum class NullsOrder : std::uint8_t { First, Last };
enum class GeneratedColumnType : std::uint8_t { Stored, Virtual };
enum class RefAct : std::uint8_t { SetNull, SetDefault, Cascade, Restrict, NoAction };
enum class InitDeferredPred : std::uint8_t { InitiallyDeferred, InitiallyImmediate };
enum class ResolveType : std::uint8_t { Rollback, Abort, Fail, Ignore, Replace };
enum class TriggerTime : std::uint8_t { Before, After, InsteadOf };

// Join flags in one byte.
struct JoinType {
  static constexpr std::uint8_t INNER = 0x01;
  static constexpr std::uint8_t CROSS = 0x02;
  static constexpr std::uint8_t NATURAL = 0x04;
  static constexpr std::uint8_t LEFT = 0x08;
  static constexpr std::uint8_t RIGHT = 0x10;
  static constexpr std::uint8_t OUTER = 0x20;

  std::uint8_t bits = 0;

  bool contains(std::uint8_t flags) const { return (bits & flags) == flags; }
  // The set flags' names joined by " | ", then unknown bits as hex.
  std::string to_string() const;

  bool operator==(const JoinType&) const = default;
  static constexpr std::string_view kDebugName = "JoinType";
};

// The pragmas the engine knows, in their enumeration order.
enum class PragmaName : std::uint8_t {
  ApplicationId,
  AutoVacuum,
  BusyTimeout,
  CacheSize,
  CacheSpill,
  Cipher,
  DataSyncRetry,
  DatabaseList,
  Encoding,
  FreelistCount,
  ForeignKeys,
  ForeignKeyList,
  FullColumnNames,
  FunctionList,
  IgnoreCheckConstraints,
  IntegrityCheck,
  JournalMode,
  LockingMode,
  QuickCheck,
  Hexkey,
  LegacyFileFormat,
  MaxPageCount,
  ModuleList,
  PageCount,
  PageSize,
  QueryOnly,
  SchemaVersion,
  ShortColumnNames,
  IAmADummy,
  RequireWhere,
  Synchronous,
  TempStore,
  IndexInfo,
  IndexXinfo,
  IndexList,
  TableList,
  TableInfo,
  TableXinfo,
  CaptureDataChangesConn,
  UnstableCaptureDataChangesConn,
  UserVersion,
  WalCheckpoint,
  MvccCheckpointThreshold,
  MvccGcThreshold,
  ListTypes,
  EmptyResultCallbacks,
  VdbeTrace,
  RecursiveTriggers,
  ForeignKeyCheck,
  DeferForeignKeys,
};

std::string_view pragma_name_text(PragmaName p);
// Exact, case-sensitive match of one of the texts.
std::optional<PragmaName> parse_pragma_name(std::string_view text);
std::span<const PragmaName> all_pragma_names();

// ---------------------------------------------------------------------------
// Expressions and their pieces

struct Expr;
struct SelectTable;
struct Upsert;
struct Select;

using ExprList = std::vector<Box<Expr>>;

struct Literal {
  enum class Kind : std::uint8_t {
    Numeric,
    String,
    Blob,
    Keyword,
    Null,
    True,
    False,
    CurrentDate,
    CurrentTime,
    CurrentTimestamp,
  };
  Kind kind = Kind::Null;
  // The text of the four text kinds, as written; empty for the others.
  std::string text;

  static Literal numeric(std::string t) { return Literal{Kind::Numeric, std::move(t)}; }
  static Literal string(std::string t) { return Literal{Kind::String, std::move(t)}; }
  static Literal of(Kind k) { return Literal{k, {}}; }

  bool operator==(const Literal&) const = default;
  static constexpr std::string_view kDebugName = "Literal";
};

struct Variable {
  std::uint32_t index = 1;
  std::optional<std::string> name;
  std::optional<std::string> col_type;

  AST_RECORD(Variable, index, name, col_type)
};

struct SortedColumn {
  Box<Expr> expr;
  std::optional<SortOrder> order;
  std::optional<NullsOrder> nulls;

  AST_RECORD(SortedColumn, expr, order, nulls)
};

struct FrameBound {
  enum class Kind : std::uint8_t {
    CurrentRow,
    Following,
    Preceding,
    UnboundedFollowing,
    UnboundedPreceding,
  };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> expr;  // Following and Preceding only

  bool operator==(const FrameBound&) const = default;
  static constexpr std::string_view kDebugName = "FrameBound";
};

struct FrameClause {
  FrameMode mode = FrameMode::Rows;
  FrameBound start;
  std::optional<FrameBound> end;
  std::optional<FrameExclude> exclude;

  AST_RECORD(FrameClause, mode, start, end, exclude)
};

struct Window {
  std::optional<Name> base;
  ExprList partition_by;
  std::vector<SortedColumn> order_by;
  std::optional<FrameClause> frame_clause;

  AST_RECORD(Window, base, partition_by, order_by, frame_clause)
};

struct WindowDef {
  Name name;
  Window window;

  AST_RECORD(WindowDef, name, window)
};

// OVER ( window ) or OVER name.
using Over = std::variant<Window, Name>;

struct FunctionTail {
  std::optional<Box<Expr>> filter_clause;
  std::optional<Over> over_clause;

  AST_RECORD(FunctionTail, filter_clause, over_clause)
};

// TYPE(n) when scale is absent, TYPE(p, s) otherwise.
struct TypeSize {
  Box<Expr> size;
  std::optional<Box<Expr>> scale;

  bool operator==(const TypeSize&) const = default;
  static constexpr std::string_view kDebugName = "TypeSize";
};

struct Type {
  std::string name;
  std::optional<TypeSize> size;
  std::uint32_t array_dimensions = 0;

  AST_RECORD(Type, name, size, array_dimensions)
};

struct FieldAccessResolution {
  struct StructField {
    std::size_t field_index = 0;
    AST_RECORD(StructField, field_index)
  };
  struct UnionVariant {
    std::uint8_t tag_index = 0;
    AST_RECORD(UnionVariant, tag_index)
  };
  AST_VARIANT(FieldAccessResolution, StructField, UnionVariant)
};

struct SubqueryType {
  struct Exists {
    std::size_t result_reg = 0;
    AST_RECORD(Exists, result_reg)
  };
  struct RowValue {
    std::size_t result_reg_start = 0;
    std::size_t num_regs = 0;
    AST_RECORD(RowValue, result_reg_start, num_regs)
  };
  struct In {
    std::size_t cursor_id = 0;
    std::shared_ptr<const std::string> affinity_str;
    bool operator==(const In& o) const {
      return cursor_id == o.cursor_id &&
             (affinity_str == o.affinity_str ||
              (affinity_str && o.affinity_str && *affinity_str == *o.affinity_str));
    }
    static constexpr std::string_view kDebugName = "In";
    static constexpr bool kDebugTuple = false;
    template <class V>
    void visit_fields(V&& v) const {
      v("cursor_id", cursor_id);
      v("affinity_str", affinity_str ? *affinity_str : std::string());
    }
  };
  AST_VARIANT(SubqueryType, Exists, RowValue, In)
};

// An alias: written with AS, written without it, or the expression's own text
// recorded by the parser for an unaliased result column.
struct As {
  enum class Kind : std::uint8_t { As, Elided, ImplicitColumnName };
  Kind kind = Kind::As;
  Name name;

  bool operator==(const As&) const = default;
  static constexpr std::string_view kDebugName = "As";
};

struct Limit {
  Box<Expr> expr;
  std::optional<Box<Expr>> offset;

  AST_RECORD(Limit, expr, offset)
};

struct IndexedColumn {
  Name col_name;
  std::optional<Name> collation_name;
  std::optional<SortOrder> order;

  AST_RECORD(IndexedColumn, col_name, collation_name, order)
};

struct Indexed {
  enum class Kind : std::uint8_t { IndexedBy, NotIndexed };
  Kind kind = Kind::NotIndexed;
  Name name;  // IndexedBy only

  bool operator==(const Indexed&) const = default;
  static constexpr std::string_view kDebugName = "Indexed";
};

struct CommonTableExpr;

struct With {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;

  AST_RECORD(With, recursive, ctes)
};

struct ResultColumn {
  struct Expr {
    Box<ast::Expr> expr;
    std::optional<As> as;
    AST_TUPLE(Expr, expr, as)
  };
  struct Star {
    AST_EMPTY(Star)
  };
  struct TableStar {
    ast::Name name;
    AST_TUPLE(TableStar, name)
  };
  AST_VARIANT(ResultColumn, Expr, Star, TableStar)
};

struct GroupBy {
  ExprList exprs;
  std::optional<Box<Expr>> having;

  AST_RECORD(GroupBy, exprs, having)
};

struct JoinOperator {
  enum class Kind : std::uint8_t { Comma, TypedJoin };
  Kind kind = Kind::Comma;
  std::optional<JoinType> join_type;  // TypedJoin only; absent for a bare JOIN

  bool operator==(const JoinOperator&) const = default;
  static constexpr std::string_view kDebugName = "JoinOperator";
};

struct JoinConstraint {
  struct On {
    Box<Expr> expr;
    AST_TUPLE(On, expr)
  };
  struct Using {
    std::vector<Name> names;
    AST_TUPLE(Using, names)
  };
  AST_VARIANT(JoinConstraint, On, Using)
};

struct JoinedSelectTable {
  JoinOperator op;
  Box<SelectTable> table;
  std::optional<JoinConstraint> constraint;

  AST_RECORD(JoinedSelectTable, op, table, constraint)
};

struct FromClause {
  Box<SelectTable> select;
  std::vector<JoinedSelectTable> joins;

  AST_RECORD(FromClause, select, joins)
};

struct OneSelect {
  struct Select {
    std::optional<Distinctness> distinctness;
    std::vector<ResultColumn> columns;
    std::optional<FromClause> from;
    std::optional<Box<Expr>> where_clause;
    std::optional<GroupBy> group_by;
    std::vector<WindowDef> window_clause;
    AST_RECORD(Select, distinctness, columns, from, where_clause, group_by, window_clause)
  };
  struct Values {
    std::vector<ExprList> rows;
    AST_TUPLE(Values, rows)
  };
  AST_VARIANT_OUT_OF_LINE(OneSelect, Select, Values)

  // The number of output columns when known without a schema: the first
  // row's width for VALUES, nothing when a result column is * or t.*.
  std::optional<std::size_t> column_count() const;
};

struct CompoundSelect {
  CompoundOperator op = CompoundOperator::Union;
  OneSelect select;

  AST_RECORD(CompoundSelect, op, select)
};

struct SelectBody {
  OneSelect select;
  std::vector<CompoundSelect> compounds;

  AST_RECORD(SelectBody, select, compounds)
};

struct Select {
  std::optional<With> with;
  SelectBody body;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;

  // column_count() of the first arm; later arms are not looked at.
  std::optional<std::size_t> column_count() const { return body.select.column_count(); }

  AST_RECORD(Select, with, body, order_by, limit)
};

struct CommonTableExpr {
  Name tbl_name;
  std::vector<IndexedColumn> columns;
  Materialized materialized = Materialized::Any;
  Select select;

  AST_RECORD(CommonTableExpr, tbl_name, columns, materialized, select)
};

struct SelectTable {
  struct Table {
    QualifiedName name;
    std::optional<As> alias;
    std::optional<ast::Indexed> indexed;
    AST_TUPLE(Table, name, alias, indexed)
  };
  struct TableCall {
    QualifiedName name;
    ExprList args;
    std::optional<As> alias;
    AST_TUPLE(TableCall, name, args, alias)
  };
  struct Select {
    ast::Select select;
    std::optional<As> alias;
    AST_TUPLE(Select, select, alias)
  };
  struct Sub {
    FromClause from;
    std::optional<As> alias;
    AST_TUPLE(Sub, from, alias)
  };
  AST_VARIANT_OUT_OF_LINE(SelectTable, Table, TableCall, Select, Sub)
};

struct Expr {
  struct Between {
    Box<Expr> lhs;
    bool not_ = false;
    Box<Expr> start;
    Box<Expr> end;
    AST_RECORD(Between, lhs, not_, start, end)
  };
  struct Binary {
    Box<Expr> lhs;
    Operator op = Operator::Add;
    Box<Expr> rhs;
    AST_TUPLE(Binary, lhs, op, rhs)
  };
  struct Register {
    std::size_t reg = 0;
    AST_TUPLE(Register, reg)
  };
  struct Case {
    std::optional<Box<Expr>> base;
    std::vector<std::pair<Box<Expr>, Box<Expr>>> when_then_pairs;
    std::optional<Box<Expr>> else_expr;
    AST_RECORD(Case, base, when_then_pairs, else_expr)
  };
  struct Cast {
    Box<Expr> expr;
    std::optional<ast::Type> type_name;
    AST_RECORD(Cast, expr, type_name)
  };
  struct Collate {
    Box<Expr> expr;
    ast::Name collation;
    AST_TUPLE(Collate, expr, collation)
  };
  struct DoublyQualified {
    ast::Name schema;
    ast::Name table;
    ast::Name column;
    AST_TUPLE(DoublyQualified, schema, table, column)
  };
  struct Exists {
    ast::Select select;
    AST_TUPLE(Exists, select)
  };
  struct FieldAccess {
    Box<Expr> base;
    ast::Name field;
    std::optional<FieldAccessResolution> resolved;
    AST_RECORD(FieldAccess, base, field, resolved)
  };
  struct FunctionCall {
    ast::Name name;
    std::optional<Distinctness> distinctness;
    ExprList args;
    std::vector<SortedColumn> order_by;
    std::vector<SortedColumn> within_group;
    FunctionTail filter_over;
    AST_RECORD(FunctionCall, name, distinctness, args, order_by, within_group, filter_over)
  };
  struct FunctionCallStar {
    ast::Name name;
    FunctionTail filter_over;
    AST_RECORD(FunctionCallStar, name, filter_over)
  };
  struct Id {
    ast::Name name;
    AST_TUPLE(Id, name)
  };
  struct Column {
    std::optional<std::size_t> database;
    TableInternalId table;
    std::size_t column = 0;
    bool is_rowid_alias = false;
    AST_RECORD(Column, database, table, column, is_rowid_alias)
  };
  struct RowId {
    std::optional<std::size_t> database;
    TableInternalId table;
    AST_RECORD(RowId, database, table)
  };
  struct InList {
    Box<Expr> lhs;
    bool not_ = false;
    ExprList rhs;
    AST_RECORD(InList, lhs, not_, rhs)
  };
  struct InSelect {
    Box<Expr> lhs;
    bool not_ = false;
    ast::Select rhs;
    AST_RECORD(InSelect, lhs, not_, rhs)
  };
  struct InTable {
    Box<Expr> lhs;
    bool not_ = false;
    QualifiedName rhs;
    ExprList args;
    AST_RECORD(InTable, lhs, not_, rhs, args)
  };
  struct IsNull {
    Box<Expr> expr;
    AST_TUPLE(IsNull, expr)
  };
  struct Like {
    Box<Expr> lhs;
    bool not_ = false;
    LikeOperator op = LikeOperator::Like;
    Box<Expr> rhs;
    std::optional<Box<Expr>> escape;
    AST_RECORD(Like, lhs, not_, op, rhs, escape)
  };
  struct Literal {
    ast::Literal literal;
    AST_TUPLE(Literal, literal)
  };
  struct Name {
    ast::Name name;
    AST_TUPLE(Name, name)
  };
  struct NotNull {
    Box<Expr> expr;
    AST_TUPLE(NotNull, expr)
  };
  struct Parenthesized {
    ExprList exprs;
    AST_TUPLE(Parenthesized, exprs)
  };
  struct Qualified {
    ast::Name table;
    ast::Name column;
    AST_TUPLE(Qualified, table, column)
  };
  struct Raise {
    ResolveType resolve = ResolveType::Abort;
    std::optional<Box<Expr>> message;
    AST_TUPLE(Raise, resolve, message)
  };
  struct Subquery {
    ast::Select select;
    AST_TUPLE(Subquery, select)
  };
  struct Unary {
    UnaryOperator op = UnaryOperator::Not;
    Box<Expr> expr;
    AST_TUPLE(Unary, op, expr)
  };
  struct Variable {
    ast::Variable variable;
    AST_TUPLE(Variable, variable)
  };
  struct SubqueryResult {
    TableInternalId subquery_id;
    std::optional<Box<Expr>> lhs;
    bool not_in = false;
    SubqueryType query_type;
    AST_RECORD(SubqueryResult, subquery_id, lhs, not_in, query_type)
  };
  struct Default {
    AST_EMPTY(Default)
  };
  struct Array {
    ExprList elements;
    AST_RECORD(Array, elements)
  };
  struct Subscript {
    Box<Expr> base;
    Box<Expr> index;
    AST_RECORD(Subscript, base, index)
  };

  // The large alternatives are stored boxed, so that a node stays as small as
  // a literal, a column reference or an operator: a long IN list or VALUES
  // holds one node per item. Accessors and visit() hand out the alternative
  // itself either way.
  template <class A>
  static constexpr bool kBoxed =
      detail::is_one_of<A, Case, Cast, Collate, DoublyQualified, Exists, FieldAccess, FunctionCall,
                        FunctionCallStar, InSelect, InTable, Qualified, Subquery, Variable,
                        SubqueryResult>;
  template <class A>
  using Stored = std::conditional_t<kBoxed<A>, Box<A>, A>;
  template <class A>
  static constexpr std::size_t kIndex =
      detail::index_of<A, Between, Binary, Register, Case, Cast, Collate, DoublyQualified, Exists,
                       FieldAccess, FunctionCall, FunctionCallStar, Id, Column, RowId, InList,
                       InSelect, InTable, IsNull, Like, Literal, Name, NotNull, Parenthesized,
                       Qualified, Raise, Subquery, Unary, Variable, SubqueryResult, Default, Array,
                       Subscript>;

  using Node =
      std::variant<Stored<Between>, Stored<Binary>, Stored<Register>, Stored<Case>, Stored<Cast>,
                   Stored<Collate>, Stored<DoublyQualified>, Stored<Exists>, Stored<FieldAccess>,
                   Stored<FunctionCall>, Stored<FunctionCallStar>, Stored<Id>, Stored<Column>,
                   Stored<RowId>, Stored<InList>, Stored<InSelect>, Stored<InTable>, Stored<IsNull>,
                   Stored<Like>, Stored<Literal>, Stored<Name>, Stored<NotNull>,
                   Stored<Parenthesized>, Stored<Qualified>, Stored<Raise>, Stored<Subquery>,
                   Stored<Unary>, Stored<Variable>, Stored<SubqueryResult>, Stored<Default>,
                   Stored<Array>, Stored<Subscript>>;
  Node node;

  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
  bool operator==(const Expr&) const;

  template <class A,
            std::enable_if_t<(kIndex<std::decay_t<A>> < std::variant_size_v<Node>), int> = 0>
  Expr(A&& a)  // NOLINT: implicit by design
      : node(std::in_place_index<kIndex<std::decay_t<A>>>, std::forward<A>(a)) {}

  template <class A>
  bool is() const {
    static_assert(kIndex<A> < std::variant_size_v<Node>, "not an expression kind");
    return node.index() == kIndex<A>;
  }
  template <class A>
  A* get_if() {
    auto* p = std::get_if<kIndex<A>>(&node);
    if constexpr (kBoxed<A>) {
      return p != nullptr ? p->get() : nullptr;
    } else {
      return p;
    }
  }
  template <class A>
  const A* get_if() const {
    return const_cast<Expr*>(this)->get_if<A>();
  }

  // std::visit over the alternative held, unboxed.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&](const auto& alt) -> decltype(auto) {
          if constexpr (detail::IsBoxed<std::decay_t<decltype(alt)>>::value) {
            return f(*alt);
          } else {
            return f(alt);
          }
        },
        node);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(
        [&](auto& alt) -> decltype(auto) {
          if constexpr (detail::IsBoxed<std::decay_t<decltype(alt)>>::value) {
            return f(*alt);
          } else {
            return f(alt);
          }
        },
        node);
  }

  static constexpr std::string_view kDebugName = "Expr";
};

// visit(f, e): std::visit over an expression's alternative, unboxed.
template <class F>
decltype(auto) visit(F&& f, const Expr& e) {
  return e.visit(std::forward<F>(f));
}
template <class F>
decltype(auto) visit(F&& f, Expr& e) {
  return e.visit(std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Table definitions

struct ForeignKeyClause;

struct RefArg {
  struct OnDelete {
    RefAct act = RefAct::NoAction;
    AST_TUPLE(OnDelete, act)
  };
  struct OnInsert {
    RefAct act = RefAct::NoAction;
    AST_TUPLE(OnInsert, act)
  };
  struct OnUpdate {
    RefAct act = RefAct::NoAction;
    AST_TUPLE(OnUpdate, act)
  };
  struct Match {
    Name name;
    AST_TUPLE(Match, name)
  };
  AST_VARIANT(RefArg, OnDelete, OnInsert, OnUpdate, Match)
};

struct ForeignKeyClause {
  Name tbl_name;
  std::vector<IndexedColumn> columns;
  std::vector<RefArg> args;

  AST_RECORD(ForeignKeyClause, tbl_name, columns, args)
};

struct DeferSubclause {
  bool deferrable = true;
  std::optional<InitDeferredPred> init_deferred;

  AST_RECORD(DeferSubclause, deferrable, init_deferred)
};

struct ColumnConstraint {
  struct PrimaryKey {
    std::optional<SortOrder> order;
    std::optional<ResolveType> conflict_clause;
    bool auto_increment = false;
    AST_RECORD(PrimaryKey, order, conflict_clause, auto_increment)
  };
  struct NotNull {
    bool nullable = false;
    std::optional<ResolveType> conflict_clause;
    AST_RECORD(NotNull, nullable, conflict_clause)
  };
  struct Unique {
    std::optional<ResolveType> conflict_clause;
    AST_TUPLE(Unique, conflict_clause)
  };
  struct Check {
    Box<Expr> expr;
    AST_TUPLE(Check, expr)
  };
  struct Default {
    Box<Expr> expr;
    AST_TUPLE(Default, expr)
  };
  struct Collate {
    Name collation_name;
    AST_RECORD(Collate, collation_name)
  };
  struct ForeignKey {
    ForeignKeyClause clause;
    std::optional<DeferSubclause> defer_clause;
    AST_RECORD(ForeignKey, clause, defer_clause)
  };
  struct Generated {
    Box<Expr> expr;
    std::optional<GeneratedColumnType> typ;
    AST_RECORD(Generated, expr, typ)
  };
  AST_VARIANT_OUT_OF_LINE(ColumnConstraint, PrimaryKey, NotNull, Unique, Check, Default, Collate,
                          ForeignKey, Generated)
};

struct NamedColumnConstraint {
  std::optional<Name> name;
  ColumnConstraint constraint;

  AST_RECORD(NamedColumnConstraint, name, constraint)
};

struct ColumnDefinition {
  Name col_name;
  std::optional<Type> col_type;
  std::vector<NamedColumnConstraint> constraints;

  AST_RECORD(ColumnDefinition, col_name, col_type, constraints)
};

struct TableConstraint {
  struct PrimaryKey {
    std::vector<SortedColumn> columns;
    bool auto_increment = false;
    std::optional<ResolveType> conflict_clause;
    AST_RECORD(PrimaryKey, columns, auto_increment, conflict_clause)
  };
  struct Unique {
    std::vector<SortedColumn> columns;
    std::optional<ResolveType> conflict_clause;
    AST_RECORD(Unique, columns, conflict_clause)
  };
  struct Check {
    Box<Expr> expr;
    AST_TUPLE(Check, expr)
  };
  struct ForeignKey {
    std::vector<IndexedColumn> columns;
    ForeignKeyClause clause;
    std::optional<DeferSubclause> defer_clause;
    AST_RECORD(ForeignKey, columns, clause, defer_clause)
  };
  AST_VARIANT(TableConstraint, PrimaryKey, Unique, Check, ForeignKey)
};

struct NamedTableConstraint {
  std::optional<Name> name;
  TableConstraint constraint;

  AST_RECORD(NamedTableConstraint, name, constraint)
};

struct TableOptions {
  // The words WITHOUT and ROWID as written, joined by one blank.
  std::optional<std::string> without_rowid_text;
  // The word STRICT as written.
  std::optional<std::string> strict_text;

  AST_RECORD(TableOptions, without_rowid_text, strict_text)
};

struct CreateTableBody {
  struct ColumnsAndConstraints {
    std::vector<ColumnDefinition> columns;
    std::vector<NamedTableConstraint> constraints;
    TableOptions options;
    AST_RECORD(ColumnsAndConstraints, columns, constraints, options)
  };
  struct AsSelect {
    ast::Select select;
    AST_TUPLE(AsSelect, select)
  };
  AST_VARIANT(CreateTableBody, ColumnsAndConstraints, AsSelect)
};

struct TypeParam {
  std::string name;
  std::optional<std::string> ty;

  AST_RECORD(TypeParam, name, ty)
};

struct TypeOperator {
  // The operator symbol itself (quotes of the literal removed and doubled
  // quotes reduced to one).
  std::string op;
  std::optional<std::string> func_name;

  AST_RECORD(TypeOperator, op, func_name)
};

struct TypeField {
  Name name;
  Type field_type;

  AST_RECORD(TypeField, name, field_type)
};

struct CreateTypeBody {
  struct CustomType {
    std::vector<TypeParam> params;
    std::string base;
    std::optional<Box<Expr>> encode;
    std::optional<Box<Expr>> decode;
    std::vector<TypeOperator> operators;
    std::optional<Box<Expr>> default_;
    AST_RECORD(CustomType, params, base, encode, decode, operators, default_)
  };
  struct Struct {
    std::vector<TypeField> fields;
    AST_TUPLE(Struct, fields)
  };
  struct Union {
    std::vector<TypeField> fields;
    AST_TUPLE(Union, fields)
  };
  AST_VARIANT(CreateTypeBody, CustomType, Struct, Union)
};

struct DomainConstraint {
  std::optional<std::string> name;
  Box<Expr> check;

  AST_RECORD(DomainConstraint, name, check)
};

// ---------------------------------------------------------------------------
// Triggers, INSERT bodies and upsert

struct Set {
  std::vector<Name> col_names;
  Box<Expr> expr;

  AST_RECORD(Set, col_names, expr)
};

struct UpsertIndex {
  std::vector<SortedColumn> targets;
  std::optional<Box<Expr>> where_clause;

  AST_RECORD(UpsertIndex, targets, where_clause)
};

struct UpsertDo {
  struct Set {
    std::vector<ast::Set> sets;
    std::optional<Box<Expr>> where_clause;
    AST_RECORD(Set, sets, where_clause)
  };
  struct Nothing {
    AST_EMPTY(Nothing)
  };
  AST_VARIANT(UpsertDo, Set, Nothing)
};

// One ON CONFLICT clause; `next` chains the following ones in written order.
// Copy and comparison walk the chain in a loop, so its length is unbounded.
struct Upsert {
  std::optional<UpsertIndex> index;
  UpsertDo do_clause;
  std::optional<Box<Upsert>> next;

  Upsert(std::optional<UpsertIndex> i, UpsertDo d, std::optional<Box<Upsert>> n = std::nullopt)
      : index(std::move(i)), do_clause(std::move(d)), next(std::move(n)) {}
  Upsert(const Upsert& o);
  Upsert(Upsert&&) noexcept = default;
  Upsert& operator=(const Upsert& o);
  Upsert& operator=(Upsert&&) noexcept = default;
  ~Upsert() = default;

  bool operator==(const Upsert& o) const;
  static constexpr std::string_view kDebugName = "Upsert";
};

struct InsertBody {
  struct Select {
    ast::Select select;
    std::optional<Box<Upsert>> upsert;
    AST_TUPLE(Select, select, upsert)
  };
  struct DefaultValues {
    AST_EMPTY(DefaultValues)
  };
  AST_VARIANT(InsertBody, Select, DefaultValues)
};

struct TriggerEvent {
  enum class Kind : std::uint8_t { Delete, Insert, Update, UpdateOf };
  Kind kind = Kind::Insert;
  std::vector<Name> columns;  // UpdateOf only

  bool operator==(const TriggerEvent&) const = default;
  static constexpr std::string_view kDebugName = "TriggerEvent";
};

struct TriggerCmd {
  struct Update {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Set> sets;
    std::optional<FromClause> from;
    std::optional<Box<Expr>> where_clause;
    AST_RECORD(Update, or_conflict, tbl_name, sets, from, where_clause)
  };
  struct Insert {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Name> col_names;
    ast::Select select;
    std::optional<Box<Upsert>> upsert;
    std::vector<ResultColumn> returning;
    AST_RECORD(Insert, or_conflict, tbl_name, col_names, select, upsert, returning)
  };
  struct Delete {
    Name tbl_name;
    std::optional<Box<Expr>> where_clause;
    AST_RECORD(Delete, tbl_name, where_clause)
  };
  struct Select {
    ast::Select select;
    AST_TUPLE(Select, select)
  };
  AST_VARIANT(TriggerCmd, Update, Insert, Delete, Select)
};

// ---------------------------------------------------------------------------
// Statements

struct AlterTableBody {
  struct RenameTo {
    Name name;
    AST_TUPLE(RenameTo, name)
  };
  struct AddColumn {
    ColumnDefinition column;
    AST_TUPLE(AddColumn, column)
  };
  struct AlterColumn {
    Name old;
    ColumnDefinition new_;
    AST_RECORD(AlterColumn, old, new_)
  };
  struct RenameColumn {
    Name old;
    Name new_;
    AST_RECORD(RenameColumn, old, new_)
  };
  struct DropColumn {
    Name name;
    AST_TUPLE(DropColumn, name)
  };
  AST_VARIANT(AlterTableBody, RenameTo, AddColumn, AlterColumn, RenameColumn, DropColumn)
};

struct AlterTable {
  QualifiedName name;
  AlterTableBody body;

  AST_RECORD(AlterTable, name, body)
};

struct CreateVirtualTable {
  bool if_not_exists = false;
  QualifiedName tbl_name;
  Name module_name;
  std::vector<std::string> args;

  AST_RECORD(CreateVirtualTable, if_not_exists, tbl_name, module_name, args)
};

struct Update {
  std::optional<With> with;
  std::optional<ResolveType> or_conflict;
  QualifiedName tbl_name;
  std::optional<Indexed> indexed;
  std::vector<Set> sets;
  std::optional<FromClause> from;
  std::optional<Box<Expr>> where_clause;
  std::vector<ResultColumn> returning;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;

  AST_RECORD(Update, with, or_conflict, tbl_name, indexed, sets, from, where_clause, returning,
             order_by, limit)
};

struct PragmaBody {
  enum class Kind : std::uint8_t { Equals, Call };
  Kind kind = Kind::Equals;
  Box<Expr> value;

  bool operator==(const PragmaBody&) const = default;
  static constexpr std::string_view kDebugName = "PragmaBody";
};

struct Stmt {
  struct Analyze {
    std::optional<QualifiedName> name;
    AST_RECORD(Analyze, name)
  };
  struct Attach {
    Box<Expr> expr;
    Box<Expr> db_name;
    std::optional<Box<Expr>> key;
    AST_RECORD(Attach, expr, db_name, key)
  };
  struct Begin {
    std::optional<TransactionType> typ;
    std::optional<Name> name;
    AST_RECORD(Begin, typ, name)
  };
  struct Commit {
    std::optional<Name> name;
    AST_RECORD(Commit, name)
  };
  struct CreateIndex {
    bool unique = false;
    bool if_not_exists = false;
    QualifiedName idx_name;
    Name tbl_name;
    std::optional<Name> using_;
    std::vector<SortedColumn> columns;
    std::vector<std::pair<Name, Box<Expr>>> with_clause;
    std::optional<Box<Expr>> where_clause;
    AST_RECORD(CreateIndex, unique, if_not_exists, idx_name, tbl_name, using_, columns, with_clause,
               where_clause)
  };
  struct CreateTable {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName tbl_name;
    CreateTableBody body;
    AST_RECORD(CreateTable, temporary, if_not_exists, tbl_name, body)
  };
  struct CreateTrigger {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName trigger_name;
    std::optional<TriggerTime> time;
    TriggerEvent event;
    QualifiedName tbl_name;
    bool for_each_row = false;
    std::optional<Box<Expr>> when_clause;
    std::vector<TriggerCmd> commands;
    AST_RECORD(CreateTrigger, temporary, if_not_exists, trigger_name, time, event, tbl_name,
               for_each_row, when_clause, commands)
  };
  struct CreateView {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    AST_RECORD(CreateView, temporary, if_not_exists, view_name, columns, select)
  };
  struct CreateMaterializedView {
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    AST_RECORD(CreateMaterializedView, if_not_exists, view_name, columns, select)
  };
  struct CreateType {
    bool if_not_exists = false;
    std::string type_name;
    CreateTypeBody body;
    AST_RECORD(CreateType, if_not_exists, type_name, body)
  };
  struct CreateDomain {
    bool if_not_exists = false;
    std::string domain_name;
    std::string base_type;
    std::optional<Box<Expr>> default_;
    bool not_null = false;
    std::vector<DomainConstraint> constraints;
    AST_RECORD(CreateDomain, if_not_exists, domain_name, base_type, default_, not_null, constraints)
  };
  struct Delete {
    std::optional<With> with;
    QualifiedName tbl_name;
    std::optional<Indexed> indexed;
    std::optional<Box<Expr>> where_clause;
    std::vector<ResultColumn> returning;
    std::vector<SortedColumn> order_by;
    std::optional<Limit> limit;
    AST_RECORD(Delete, with, tbl_name, indexed, where_clause, returning, order_by, limit)
  };
  struct Detach {
    Box<Expr> name;
    AST_RECORD(Detach, name)
  };
  struct DropIndex {
    bool if_exists = false;
    QualifiedName idx_name;
    AST_RECORD(DropIndex, if_exists, idx_name)
  };
  struct DropTable {
    bool if_exists = false;
    QualifiedName tbl_name;
    AST_RECORD(DropTable, if_exists, tbl_name)
  };
  struct DropTrigger {
    bool if_exists = false;
    QualifiedName trigger_name;
    AST_RECORD(DropTrigger, if_exists, trigger_name)
  };
  struct DropView {
    bool if_exists = false;
    QualifiedName view_name;
    AST_RECORD(DropView, if_exists, view_name)
  };
  struct DropType {
    bool if_exists = false;
    std::string type_name;
    AST_RECORD(DropType, if_exists, type_name)
  };
  struct DropDomain {
    bool if_exists = false;
    std::string domain_name;
    AST_RECORD(DropDomain, if_exists, domain_name)
  };
  struct Insert {
    std::optional<With> with;
    std::optional<ResolveType> or_conflict;
    QualifiedName tbl_name;
    std::vector<Name> columns;
    InsertBody body;
    std::vector<ResultColumn> returning;
    AST_RECORD(Insert, with, or_conflict, tbl_name, columns, body, returning)
  };
  struct Pragma {
    QualifiedName name;
    std::optional<PragmaBody> body;
    AST_RECORD(Pragma, name, body)
  };
  struct Reindex {
    std::optional<QualifiedName> name;
    AST_RECORD(Reindex, name)
  };
  struct Release {
    Name name;
    AST_RECORD(Release, name)
  };
  struct Rollback {
    std::optional<Name> tx_name;
    std::optional<Name> savepoint_name;
    AST_RECORD(Rollback, tx_name, savepoint_name)
  };
  struct Savepoint {
    Name name;
    AST_RECORD(Savepoint, name)
  };
  struct Vacuum {
    std::optional<Name> name;
    std::optional<Box<Expr>> into;
    AST_RECORD(Vacuum, name, into)
  };
  struct Optimize {
    std::optional<QualifiedName> idx_name;
    AST_RECORD(Optimize, idx_name)
  };
  struct CreateSequence {
    bool if_not_exists = false;
    QualifiedName seq_name;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> increment;
    std::optional<std::int64_t> min_value;
    std::optional<std::int64_t> max_value;
    bool cycle = false;
    AST_RECORD(CreateSequence, if_not_exists, seq_name, start, increment, min_value, max_value,
               cycle)
  };
  struct DropSequence {
    bool if_exists = false;
    QualifiedName seq_name;
    AST_RECORD(DropSequence, if_exists, seq_name)
  };

  AST_VARIANT_OUT_OF_LINE(Stmt, AlterTable, Analyze, Attach, Begin, Commit, CreateIndex,
                          CreateTable, CreateTrigger, CreateView, CreateMaterializedView,
                          CreateVirtualTable, CreateType, CreateDomain, Delete, Detach, DropIndex,
                          DropTable, DropTrigger, DropView, DropType, DropDomain, Insert, Pragma,
                          Reindex, Release, Rollback, Savepoint, Select, Update, Vacuum, Optimize,
                          CreateSequence, DropSequence)
};

struct Cmd {
  enum class Kind : std::uint8_t { Explain, ExplainQueryPlan, Stmt };
  Kind kind = Kind::Stmt;
  ast::Stmt stmt;

  bool operator==(const Cmd&) const = default;
  static constexpr std::string_view kDebugName = "Cmd";
};

}  // namespace qorda_parser::ast

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
