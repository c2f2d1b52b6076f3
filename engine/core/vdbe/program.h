// A compiled statement at run time. PreparedProgram is the immutable result
// of compilation (instructions, sizes, cursors, parameters, result columns),
// shared by reference counting between every statement and nested run that
// executes it. Program pairs it with the connection that runs it and is what
// the step loop is a method of; the mutable state of one run is a
// ProgramState (program_state.h). Handlers all have one signature
// (InsnFunction) and answer Done, IO, Row or Step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/io/completions.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/parameters.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {
struct PseudoCursorType;
}

namespace qorda_core::vdbe {

class ProgramState;

// The stamp of where and when a program was prepared.
struct PrepareContext {
  std::uintptr_t database_ptr = 0;
  std::uint64_t generation = 0;
  bool operator==(const PrepareContext&) const = default;
  std::string debug() const;  // "PrepareContext { database_ptr: N, generation: N }"
};

// The identity under which a cursor is registered in the builder. Keys are
// equal when table reference and is_build agree and both lack an index, or
// both have one with the same name (byte-wise).
struct CursorKey {
  qorda_parser::ast::TableInternalId table_reference_id;
  IndexRef index;
  bool is_build = false;

  static CursorKey table(qorda_parser::ast::TableInternalId id) { return {id, nullptr, false}; }
  static CursorKey index_of(qorda_parser::ast::TableInternalId id, IndexRef index) {
    return {id, std::move(index), false};
  }
  bool operator==(const CursorKey& o) const;
  std::string debug() const;
};

// The kind of a cursor slot, as the builder recorded it.
struct CursorType {
  enum class Kind : std::uint8_t {
    BTreeTable,
    BTreeIndex,
    IndexMethod,
    Pseudo,
    Sorter,
    VirtualTable,
    MaterializedView,
  };
  Kind kind = Kind::Sorter;
  BTreeTableRef table;  // BTreeTable, MaterializedView
  IndexRef index;       // BTreeIndex
  // Pseudo: the number of columns of the record it reads.
  std::size_t pseudo_columns = 0;
  VirtualTableRef vtab;  // VirtualTable

  static CursorType btree_table(BTreeTableRef t) {
    return {Kind::BTreeTable, std::move(t), {}, 0, {}};
  }
  // A cursor over a schema index: an index-method slot when a method
  // without a backing B-tree serves the index (its cursor is made by the
  // index's attachment at the first instruction that uses the slot), an
  // ordinary B-tree index cursor otherwise.
  static CursorType btree_index(IndexRef i);
  static CursorType pseudo(std::size_t columns) { return {Kind::Pseudo, {}, {}, columns, {}}; }
  static CursorType sorter() { return {Kind::Sorter, {}, {}, 0, {}}; }
  static CursorType virtual_table(VirtualTableRef t) {
    return {Kind::VirtualTable, {}, {}, 0, std::move(t)};
  }

  std::string_view kind_name() const;
  // The key description EXPLAIN shows: "k(3,B,B)" for a table of two
  // columns without rowid alias, "k(2,-NOCASE)"...; empty for other kinds.
  std::string get_explain_description() const;
};

// One column of the statement's result, as the compiler named it.
struct ResultColumn {
  std::string name;
  // The declared type of the column the result comes from, when it is one.
  std::optional<std::string> decl_type;
};

class PreparedProgram {
 public:
  std::size_t max_registers = 0;
  // Each instruction with its emission index; an address is the position.
  std::vector<std::pair<Insn, std::size_t>> insns;
  std::vector<std::pair<std::optional<CursorKey>, CursorType>> cursor_ref;
  std::vector<std::pair<std::uint32_t, std::string>> comments;
  Parameters parameters;
  bool change_cnt_on = false;
  bool readonly = true;
  std::vector<ResultColumn> result_columns;
  std::string sql;
  std::shared_ptr<std::atomic<bool>> needs_stmt_subtransactions;
  // A writing statement that opens no statement journal because all of its
  // checks run before its first write: only a fault of the storage can stop
  // it part-way, and such a fault ends the whole transaction.
  bool writes_unjournaled = false;
  std::shared_ptr<const schema::Trigger> trigger;
  bool is_subprogram = false;
  // Its B-tree cursors read leaves whose keys are out of order rather than
  // refuse them: the integrity check reports such damage as a finding.
  bool reads_damaged_trees = false;
  ResolveType resolve_type{};
  PrepareContext prepare_context;
  std::vector<bool> write_databases;
  std::vector<bool> read_databases;

  // The comment of the instruction at `addr`, if any.
  std::optional<std::string_view> comment_at(std::uint32_t addr) const;
  std::size_t cursor_count() const { return cursor_ref.size(); }
};

// What the step loop returns on success.
enum class StepResult : std::uint8_t {
  Done = 0,
  IO = 1,
  Row = 2,
  Interrupt = 3,
  Busy = 4,
  IoPending = 5,
};

// What a handler returns on success: Done (the program ended), IO (not
// finished; pc unchanged; resume state kept; optionally the completion it
// waits for), Row (result_row set, pc advanced), Step (pc set to the next
// instruction).
struct InsnFunctionStepResult {
  enum class Kind : std::uint8_t { Done = 0, IO = 1, Row = 2, Step = 3 };
  Kind kind = Kind::Step;
  std::optional<io::IOCompletions> io;

  static InsnFunctionStepResult done() { return {Kind::Done, std::nullopt}; }
  static InsnFunctionStepResult step() { return {Kind::Step, std::nullopt}; }
  static InsnFunctionStepResult row() { return {Kind::Row, std::nullopt}; }
  static InsnFunctionStepResult wait(io::IOCompletions c) { return {Kind::IO, std::move(c)}; }
  static InsnFunctionStepResult yield_io() { return {Kind::IO, std::nullopt}; }
};

class Program;

// The one handler signature: program, run state, the instruction at pc, and
// the main database's pager.
using InsnFunction = VResult<InsnFunctionStepResult> (*)(
    const Program& program, ProgramState& state, const Insn& insn,
    const std::shared_ptr<storage::Pager>& pager);

// The handler table, indexed by the instruction's ordinal.
InsnFunction insn_handler(InsnKind kind);

class Program {
 public:
  Program(std::shared_ptr<const PreparedProgram> prepared,
          std::shared_ptr<ConnectionPort> connection)
      : prepared(std::move(prepared)), connection(std::move(connection)) {}

  // Runs instructions until a row, an I/O wait, the end, a busy database,
  // an interrupt or an error. Never blocks. `waker` is called when a
  // completion the run waits for finishes (may be null).
  VResult<StepResult> step(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                           QueryMode mode, const io::Waker* waker = nullptr) const;

  // Commits the connection's transaction at the end of a run in autocommit
  // mode; resumable.
  VResult<io::IOResult<void>> commit_txn(ProgramState& state,
                                         const std::shared_ptr<storage::Pager>& pager) const;
  // The part of the commit after the main database: the temporary and
  // attached databases in index order; resumable.
  VResult<io::IOResult<void>> commit_attached(ProgramState& state) const;
  // Ends a failed or interrupted run: rolls back what the statement (or, in
  // autocommit mode, the transaction) changed. `error` is the failure, if any.
  VResult<void> abort(ProgramState& state, const std::shared_ptr<storage::Pager>& pager,
                      const VarloError* error) const;

  const std::vector<std::pair<Insn, std::size_t>>& insns() const { return prepared->insns; }

  std::shared_ptr<const PreparedProgram> prepared;
  std::shared_ptr<ConnectionPort> connection;
};

}  // namespace qorda_core::vdbe
