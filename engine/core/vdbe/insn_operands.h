// The operand types that instructions carry: jump targets, flag words, small
// enums and the shared references to schema objects, functions and
// subprograms. Every type here has a debug form (operand_debug) that the
// instruction's debug form prints. Operands are immutable once a program is
// built; shared references are never written through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/storage/wal.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/affinity/affinity.h"

namespace qorda_parser::ast {
enum class ResolveType : std::uint8_t;
struct ColumnDefinition;
}  // namespace qorda_parser::ast

namespace qorda_core::schema {
class BTreeTable;
class Column;
struct Index;
struct CheckConstraint;
struct ForeignKey;
struct VirtualTable;
struct Trigger;
}  // namespace qorda_core::schema

namespace qorda_core::vdbe {

class PreparedProgram;
class ScalarFunction;
class AggregateFunction;

// A jump target: unresolved label, absolute instruction index, or placeholder.
class BranchOffset {
 public:
  enum class Kind : std::uint8_t { Label, Offset, Placeholder };

  constexpr BranchOffset() : kind_(Kind::Placeholder), n_(0) {}
  static constexpr BranchOffset label(std::uint32_t id) { return BranchOffset(Kind::Label, id); }
  static constexpr BranchOffset offset(std::uint32_t index) {
    return BranchOffset(Kind::Offset, index);
  }
  static constexpr BranchOffset placeholder() { return BranchOffset(); }

  Kind kind() const { return kind_; }
  bool is_label() const { return kind_ == Kind::Label; }
  bool is_offset() const { return kind_ == Kind::Offset; }
  bool is_placeholder() const { return kind_ == Kind::Placeholder; }
  // The label number or instruction index (0 for a placeholder).
  std::uint32_t raw() const { return n_; }
  // The instruction index of a resolved offset; an unresolved label or a
  // placeholder is an internal error ("internal error: entered unreachable
  // code: Unresolved label: N" / "... Unresolved placeholder").
  VResult<std::uint32_t> as_offset() const;
  // The index of a resolved offset; check is_offset() first.
  std::uint32_t as_offset_int() const { return n_; }
  // EXPLAIN's form: the number read as a signed 32-bit value, 2147483647
  // for a placeholder.
  std::int32_t to_debug_int() const;
  // "Label(3)", "Offset(12)", "Placeholder".
  std::string debug() const;

  bool operator==(const BranchOffset&) const = default;

 private:
  constexpr BranchOffset(Kind k, std::uint32_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::uint32_t n_;
};

// The flags of a comparison instruction, one word.
struct CmpInsFlags {
  static constexpr std::uint64_t AFFINITY_MASK = 0x47;
  static constexpr std::uint64_t JUMP_IF_NULL = 0x10;
  static constexpr std::uint64_t NULL_EQ = 0x80;
  static constexpr std::uint64_t ARRAY_COMPARE = 0x100;

  std::uint64_t bits = 0;

  bool jump_if_null() const { return (bits & JUMP_IF_NULL) != 0; }
  bool null_eq() const { return (bits & NULL_EQ) != 0; }
  bool array_compare() const { return (bits & ARRAY_COMPARE) != 0; }
  CmpInsFlags with_jump_if_null() const { return {bits | JUMP_IF_NULL}; }
  CmpInsFlags with_null_eq() const { return {bits | NULL_EQ}; }
  CmpInsFlags with_affinity(Affinity a) const {
    return {(bits & ~AFFINITY_MASK) |
            static_cast<std::uint64_t>(0x41 + static_cast<int>(a.kind()))};
  }
  // 0x42 Text, 0x43 Numeric, 0x44 Integer, 0x45 Real; anything else Blob.
  Affinity affinity() const;
  // "CmpInsFlags(N)".
  std::string debug() const;
  bool operator==(const CmpInsFlags&) const = default;
};

// The flag word of Insert; the Insert handler defines the bits.
struct InsertFlags {
  static constexpr std::uint8_t NO_OLD_IMAGE = 0x01;  // views get no old image
  static constexpr std::uint8_t REQUIRE_SEEK = 0x02;  // seek to the key first
  static constexpr std::uint8_t NOT_REPORTED = 0x04;  // no rowid, counts or views
  static constexpr std::uint8_t KEEP_LAST_ROWID = 0x08;
  static constexpr std::uint8_t TOTAL_ONLY = 0x10;  // total changes only
  static constexpr std::uint8_t NOT_COUNTED = 0x20;
  std::uint8_t bits = 0;
  bool has(std::uint8_t f) const { return (bits & f) != 0; }
  std::string debug() const;  // "InsertFlags(N)"
  bool operator==(const InsertFlags&) const = default;
};

// The flag word of IdxInsert; the index-insert handler defines the bits.
struct IdxInsertFlags {
  static constexpr std::uint8_t USE_SEEK = 0x01;
  static constexpr std::uint8_t NO_OP_DUPLICATE = 0x02;
  static constexpr std::uint8_t NCHANGE = 0x04;  // a row of a WITHOUT ROWID table: counted
  std::uint8_t bits = 0;
  bool has(std::uint8_t f) const { return (bits & f) != 0; }
  std::string debug() const;  // "IdxInsertFlags(N)"
  bool operator==(const IdxInsertFlags&) const = default;
};

// A literal root page, or the register that holds it.
struct RegisterOrLiteral {
  enum class Kind : std::uint8_t { Register, Literal };
  Kind kind = Kind::Literal;
  std::int64_t n = 0;
  static RegisterOrLiteral reg(std::size_t r) {
    return {Kind::Register, static_cast<std::int64_t>(r)};
  }
  static RegisterOrLiteral literal(std::int64_t v) { return {Kind::Literal, v}; }
  std::string debug() const;    // "Register(n)" / "Literal(n)"
  std::string display() const;  // the bare number
  bool operator==(const RegisterOrLiteral&) const = default;
};

// Database header fields addressed by ReadCookie and SetCookie.
enum class Cookie : std::uint8_t {
  SchemaVersion = 1,
  DatabaseFormat = 2,
  DefaultPageCacheSize = 3,
  LargestRootPageNumber = 4,
  DatabaseTextEncoding = 5,
  UserVersion = 6,
  IncrementalVacuum = 7,
  ApplicationId = 8,
};
std::string_view cookie_name(Cookie c);

enum class SavepointOp : std::uint8_t { Begin = 0, Release = 1, RollbackTo = 2 };
std::string_view savepoint_op_name(SavepointOp op);

enum class SortComparatorType : std::uint8_t {
  NumericLt = 0,
  StringReverse = 1,
  TestUintLt = 2,
  ArrayLt = 3,
};
std::string_view sort_comparator_name(SortComparatorType t);

// The strongest transaction a program needs on a database.
enum class TransactionMode : std::uint8_t { None = 0, Read = 1, Write = 2, Concurrent = 3 };
std::string_view transaction_mode_name(TransactionMode m);

enum class QueryMode : std::uint8_t { Normal = 0, Explain = 1, ExplainQueryPlan = 2 };

enum class CdcVersion : std::uint8_t { V1 = 1, V2 = 2 };

// ResolveType ordinals: Rollback 0, Abort 1, Fail 2, Ignore 3, Replace 4.
using ResolveType = qorda_parser::ast::ResolveType;
std::string_view resolve_type_name(ResolveType r);

using CheckpointMode = storage::CheckpointMode;
using CreateBTreeFlags = std::uint8_t;  // 1 table (intkey), 2 index
inline constexpr CreateBTreeFlags kCreateBTreeTable = 1;
inline constexpr CreateBTreeFlags kCreateBTreeIndex = 2;

// A scalar function with its argument count, as the Function instruction
// calls it. The function object belongs to the function library.
struct FuncCtx {
  std::shared_ptr<const ScalarFunction> func;
  std::size_t arg_count = 0;
  bool operator==(const FuncCtx&) const = default;
};

// An aggregate function, as the aggregate instructions step and finish it.
struct AccumulatorFunc {
  std::shared_ptr<const AggregateFunction> func;
  std::size_t arg_count = 0;
  bool operator==(const AccumulatorFunc&) const = default;
};

// One sorter key: order, optional collation, optional NULLS placement.
struct SortKeySpec {
  types::SortOrder order = types::SortOrder::Asc;
  std::optional<types::CollationSeq> collation;
  std::optional<types::NullsOrder> nulls;
  bool operator==(const SortKeySpec&) const = default;
};

struct ViewCursor {
  std::string view_name;
  std::size_t cursor = 0;
  bool operator==(const ViewCursor&) const = default;
};

struct HashBuildData {
  std::size_t cursor_id = 0;
  std::size_t key_start_reg = 0;
  std::size_t num_keys = 0;
  std::size_t hash_table_id = 0;
  std::size_t mem_budget = 0;
  std::vector<types::CollationSeq> collations;
  std::optional<std::size_t> payload_start_reg;
  std::size_t num_payload = 0;
  bool track_matched = false;
  bool operator==(const HashBuildData&) const = default;
};

struct HashDistinctData {
  std::size_t hash_table_id = 0;
  std::size_t key_start_reg = 0;
  std::size_t num_keys = 0;
  std::vector<types::CollationSeq> collations;
  BranchOffset target_pc;
  bool operator==(const HashDistinctData&) const = default;
};

// The program a Program instruction runs: a built one, or one still being
// compiled (a recursive foreign-key action) behind a set-once cell that
// holds a weak reference, so no reference cycle forms.
class Subprogram {
 public:
  class PendingCell {
   public:
    // Fills the cell once; later calls change nothing.
    void set(const std::shared_ptr<const PreparedProgram>& p);
    std::shared_ptr<const PreparedProgram> get() const;
    bool is_set() const { return set_; }

   private:
    bool set_ = false;
    std::weak_ptr<const PreparedProgram> program_;
  };

  Subprogram() = default;
  static Subprogram prepared(std::shared_ptr<const PreparedProgram> p);
  static Subprogram pending(std::shared_ptr<PendingCell> cell);

  bool is_pending() const { return cell_ != nullptr; }
  // A strong reference; InternalError "recursive foreign-key action
  // subprogram was not resolved" when the cell is empty or the program gone.
  VResult<std::shared_ptr<const PreparedProgram>> prepared_program() const;
  const std::shared_ptr<const PreparedProgram>& held() const { return program_; }
  std::string debug() const;
  bool operator==(const Subprogram&) const = default;

 private:
  std::shared_ptr<const PreparedProgram> program_;
  std::shared_ptr<PendingCell> cell_;
};

// Operand aliases that the instruction table names (no commas inside).
using Bytes = std::vector<std::uint8_t>;
using OptReg = std::optional<std::size_t>;
using OptU16 = std::optional<std::uint16_t>;
using OptBranch = std::optional<BranchOffset>;
using CollationSeq = types::CollationSeq;
using OptCollation = std::optional<types::CollationSeq>;
using OptResolveType = std::optional<ResolveType>;
using OptComparator = std::optional<SortComparatorType>;
using OptValue = std::optional<types::Value>;
using OptText = std::optional<std::string>;
using SharedText = std::shared_ptr<const std::string>;
using SharedTextList = std::shared_ptr<const std::vector<std::string>>;
using RegisterList = std::vector<std::size_t>;
using I64List = std::vector<std::int64_t>;
using KeyInfoList = std::vector<types::KeyInfo>;
using SortKeyList = std::vector<SortKeySpec>;
using ComparatorList = std::vector<std::optional<SortComparatorType>>;
using ViewCursorList = std::vector<ViewCursor>;
using BTreeTableRef = std::shared_ptr<const schema::BTreeTable>;
using IndexRef = std::shared_ptr<const schema::Index>;
using IndexRefList = std::vector<IndexRef>;
using VirtualTableRef = std::shared_ptr<const schema::VirtualTable>;
using ColumnRef = std::shared_ptr<const schema::Column>;
using CheckConstraintList = std::vector<std::shared_ptr<const schema::CheckConstraint>>;
using ForeignKeyList = std::vector<std::shared_ptr<const schema::ForeignKey>>;
using ColumnDefinitionRef = std::shared_ptr<const qorda_parser::ast::ColumnDefinition>;
using HashBuildDataRef = std::shared_ptr<const HashBuildData>;
using HashDistinctDataRef = std::shared_ptr<const HashDistinctData>;

// A window's frame and functions, as WindowCompute evaluates them over one
// buffered partition. Each buffered row holds the window's ORDER BY keys
// from `order_col`, then every function's arguments (from its `arg_col`)
// and FILTER value; the offsets of the frame bounds are in registers.
struct WindowFrameData {
  enum class Mode : std::uint8_t { Rows, Range, Groups };
  enum class Bound : std::uint8_t {
    UnboundedPreceding,
    Preceding,
    CurrentRow,
    Following,
    UnboundedFollowing
  };
  enum class Exclude : std::uint8_t { NoOthers, CurrentRow, Group, Ties };
  enum class Func : std::uint8_t {
    Aggregate,
    RowNumber,
    Rank,
    DenseRank,
    PercentRank,
    CumeDist,
    Ntile,
    Lag,
    Lead,
    FirstValue,
    LastValue,
    NthValue
  };
  struct Function {
    Func kind = Func::Aggregate;
    AccumulatorFunc agg;  // Func::Aggregate
    std::size_t arg_col = 0;
    std::size_t argc = 0;
    std::optional<std::size_t> filter_col;
    std::optional<types::CollationSeq> collation;  // min and max compare under it
    bool operator==(const Function&) const = default;
  };
  std::size_t buffer_id = 0;
  Mode mode = Mode::Range;
  Bound start = Bound::UnboundedPreceding;
  Bound end = Bound::CurrentRow;
  std::optional<std::size_t> start_reg;
  std::optional<std::size_t> end_reg;
  Exclude exclude = Exclude::NoOthers;
  std::size_t order_col = 0;
  std::vector<SortKeySpec> order_keys;
  std::vector<Function> functions;
  bool operator==(const WindowFrameData&) const = default;
};
using WindowFrameDataRef = std::shared_ptr<const WindowFrameData>;

// Narrows a register or count for the 16-bit operands; above 65535 it is the
// internal error "value exceeds u16::MAX".
VResult<std::uint16_t> to_u16(std::size_t v);

}  // namespace qorda_core::vdbe
