// ProgramState: everything that changes while one run of a program goes on:
// the register file, the cursor slots, the program counter, the pending
// I/O, the comparison left by Compare, counters, bound parameters and the
// resumable state of a suspended instruction. One state belongs to one
// statement, is used by one thread at a time and is reset between runs;
// parameter bindings survive a reset. Handlers index registers only through
// reg()/value_at(), which report an index beyond the array as an internal
// error of the compiled program.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/record.h"
#include "engine/core/vdbe/bloom_filter.h"
#include "engine/core/vdbe/capture_info.h"
#include "engine/core/vdbe/function.h"
#include "engine/core/vdbe/hash_table.h"
#include "engine/core/vdbe/insn_operands.h"
#include "engine/core/vdbe/register.h"
#include "engine/core/vdbe/rowset.h"
#include "engine/core/vdbe/window_partition.h"

namespace qorda_core::storage {
class Pager;
}  // namespace qorda_core::storage

namespace qorda_core::mvcc {
class MvStore;
}  // namespace qorda_core::mvcc

namespace qorda_core::storage::btree {
class IntegrityWalk;
}

namespace qorda_core::vdbe {

class Sorter;
struct VirtualCursor;
class IndexMethodCursor;

// A comparison function registered on a connection: its sign is the order.
struct ExternalCollation {
  using Fn = std::int32_t (*)(void* ctx, const char* a, std::size_t a_len, const char* b,
                              std::size_t b_len);
  using Destroy = void (*)(void* ctx);
  Fn compare = nullptr;
  void* ctx = nullptr;
  // The ASCII-lower-cased name it was registered under.
  std::string name;
  // Called once, when the last handle to the collation goes.
  Destroy destroy = nullptr;

  ExternalCollation() = default;
  ExternalCollation(const ExternalCollation&) = delete;
  ExternalCollation& operator=(const ExternalCollation&) = delete;
  ~ExternalCollation() {
    if (destroy) destroy(ctx);
  }
  // Two texts through the callback; other values by the value order.
  std::strong_ordering order(const types::ValueRef& a, const types::ValueRef& b) const;
};

// The connection's registry of custom collations, as seen by handlers.
class CollationLookup {
 public:
  virtual ~CollationLookup() = default;
  // The registered collation, or ParseError "no such collation sequence: {}".
  virtual VResult<std::shared_ptr<const ExternalCollation>> get_external_collation(
      types::CollationSeq collation) const = 0;
};

// The order of two array blobs, or an error when either is not an array.
using ArrayCompareFn = VResult<std::strong_ordering> (*)(std::span<const std::uint8_t> a,
                                                         std::span<const std::uint8_t> b);

// The result of a value-level handler that continues stepping.
enum class InsnOutcome : std::uint8_t { Continue };
using InsnResult = VResult<InsnOutcome>;

// A pseudo cursor: reads the record held in a register.
struct PseudoCursor {
  std::size_t content_reg = 0;
  std::size_t num_fields = 0;
};

// One cursor slot of a run.
class Cursor {
 public:
  enum class Kind : std::uint8_t { BTree, Pseudo, Sorter, Virtual, IndexMethod };

  static Cursor btree(std::unique_ptr<storage::btree::CursorTrait> c);
  static Cursor pseudo(PseudoCursor p);
  static Cursor sorter(std::unique_ptr<Sorter> s);
  static Cursor virtual_table(std::unique_ptr<VirtualCursor> v);
  static Cursor index_method(std::unique_ptr<IndexMethodCursor> m);
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  Kind kind() const { return kind_; }
  storage::btree::CursorTrait* as_btree() const { return btree_.get(); }
  const PseudoCursor* as_pseudo() const { return kind_ == Kind::Pseudo ? &pseudo_ : nullptr; }
  Sorter* as_sorter() const { return sorter_.get(); }
  VirtualCursor* as_virtual() const { return virtual_.get(); }
  IndexMethodCursor* as_index_method() const { return index_method_.get(); }
  // Moves the B-tree cursor out, leaving the slot without one.
  std::unique_ptr<storage::btree::CursorTrait> take_btree() { return std::move(btree_); }
  // A NullRow cursor reads NULL for every column until it moves.
  bool null_row = false;
  // The cursor's tree is an ephemeral one that no other cursor reaches.
  bool private_tree = false;
  // Set by Last on a private tree: the cursor still stands on the last
  // entry, and no instruction has used the cursor since (every other use
  // goes through ProgramState::cursor, which clears it). A bounded ORDER BY
  // asks for the last entry once a row, and most rows move nothing.
  bool rests_on_last = false;
  // While it rests there: the leading key values of that entry, read by
  // the first comparison against it (they point into the cursor's record,
  // which stays as long as the cursor does not move).
  static constexpr std::size_t kLastKeys = 4;
  std::array<types::ValueRef, kLastKeys> last_keys{};
  std::uint8_t last_key_count = 0;

 private:
  Cursor() = default;
  Kind kind_ = Kind::Pseudo;
  std::unique_ptr<storage::btree::CursorTrait> btree_;
  PseudoCursor pseudo_;
  std::unique_ptr<Sorter> sorter_;
  std::unique_ptr<VirtualCursor> virtual_;
  std::unique_ptr<IndexMethodCursor> index_method_;
};

// The values bound to a statement's parameters, by 1-based index. A clear
// unbinds every parameter but keeps the buffers of modest texts and blobs,
// so a statement re-bound row after row copies each text into the room the
// last row's left and allocates only for a longer one.
class BoundParameters {
 public:
  void set(std::size_t index, types::Value value);
  void assign(std::size_t index, const types::ValueRef& value);
  // NULL when unbound.
  types::ValueRef get(std::size_t index) const {
    if (index == 0 || index > slots_.size() || !slots_[index - 1].bound) [[unlikely]]
      return types::ValueRef::null();
    return slots_[index - 1].value.as_ref();
  }
  void clear();

 private:
  // A text or blob up to this size keeps its room for the next binding;
  // a larger one is let go, so that one big binding does not stay held by
  // an idle statement.
  static constexpr std::size_t kKeptBytes = 4096;
  struct Slot {
    types::Value value;
    bool bound = false;
  };
  std::vector<Slot> slots_;
};

enum class ExecutionStatus : std::uint8_t {
  Idle = 0,
  Running = 1,
  InterruptRequested = 2,
  Interrupted = 3,
  Finished = 4,
  Failed = 5,
};

// The resumable state of the instruction that last returned for I/O; None
// between instructions. Kinds in their fixed order.
// A subprogram's nested run (its program and run state), owned by the
// Program instruction that runs it; defined with that instruction.
struct NestedRun;
// A statement an instruction runs on its own connection; defined with the
// connection port.
class NestedStatement;
// A running VACUUM; defined with the connection port.
class VacuumRun;

class ActiveOpState {
 public:
  enum class Kind : std::uint8_t {
    None,
    ClearBtree,
    Delete,
    Destroy,
    IdxDelete,
    IntegrityCheck,
    OpenEphemeral,
    Program,
    NewRowid,
    IdxInsert,
    Insert,
    NoConflict,
    Column,
    RowId,
    Transaction,
    Attach,
    JournalMode,
    ParseSchema,
    HashBuild,
    HashProbe,
    InitCdcVersion,
  };
  Kind kind = Kind::None;
  // A small step counter and scratch values the owning handler defines.
  std::uint32_t step = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::optional<types::ImmutableRecord> record;
  // The page walk of a running IntegrityCk.
  std::shared_ptr<storage::btree::IntegrityWalk> integrity_walk;
  // The subprogram run of a Program instruction while it is in progress.
  std::shared_ptr<NestedRun> nested;
  // The statement an InitCdcVersion instruction is running.
  std::shared_ptr<NestedStatement> statement;

  // Mutable access to the state of `k`: installed fresh from None, returned
  // as is when it holds `k`; another kind is the internal error "internal
  // error: entered unreachable code: active opcode state mismatch: expected
  // K, got H".
  VResult<ActiveOpState*> get(Kind k);
  void clear() { *this = ActiveOpState(); }
  static std::string_view kind_name(Kind k);
};

// The progress of the commit at the end of a run.
enum class CommitState : std::uint8_t { Ready, Committing, CommittingAttached };

class ProgramState {
 public:
  // `register_count` NULL registers and `cursor_count` empty cursor slots.
  explicit ProgramState(std::size_t register_count = 0, std::size_t cursor_count = 0);

  // Back to the state after construction, keeping bound parameters and the
  // counters; registers and cursor slots are first resized when asked.
  void reset(std::optional<std::size_t> register_count = std::nullopt,
             std::optional<std::size_t> cursor_count = std::nullopt);

  // Binds parameter `index` (1-based); the list grows with NULLs as needed.
  void bind_at(std::size_t index, types::Value value) {
    bound_parameters.set(index, std::move(value));
  }
  // The same with a copy of `value`, written into the room the parameter's
  // last text or blob left.
  void bind_ref_at(std::size_t index, const types::ValueRef& value) {
    bound_parameters.assign(index, value);
  }
  // The bound value of parameter `index`, NULL when unbound.
  types::ValueRef parameter(std::size_t index) const { return bound_parameters.get(index); }
  void clear_bindings() { bound_parameters.clear(); }

  // Inline below: every handler reaches its registers and cursors through
  // them; the failures are built out of line.
  VResult<Register*> reg(std::size_t index);
  VResult<types::ValueRef> value_at(std::size_t index) const;
  // Checks that registers [start, start + count) exist.
  VResult<void> check_range(std::size_t start, std::size_t count) const;
  // The cursor in slot `id`, or an internal error when the slot is out of
  // range or empty.
  VResult<Cursor*> cursor(std::size_t id);
  VarloError register_out_of_range(std::size_t index) const;
  VarloError cursor_not_open(std::size_t id) const;
  VResult<storage::btree::CursorTrait*> btree_cursor(std::size_t id);

  std::vector<Register> registers;
  std::vector<std::optional<Cursor>> cursors;
  std::vector<std::uint64_t> sequence_counters;
  std::optional<io::IOCompletions> pending_io;
  std::optional<std::pair<std::size_t, std::size_t>> result_row;  // first register, count
  std::uint32_t pc = 0;
  std::optional<std::strong_ordering> last_compare;
  ExecutionStatus execution_status = ExecutionStatus::Idle;
  std::uint64_t insn_count = 0;
  std::uint64_t handler_count = 0;
  std::atomic<std::int64_t> n_change{0};
  std::atomic<std::int64_t> pending_total_changes{0};
  BoundParameters bound_parameters;
  std::set<std::uint32_t> once_done;
  std::vector<std::size_t> ended_coroutines;
  ActiveOpState active_op_state;
  CommitState commit_state = CommitState::Ready;
  // The rows a DISTINCT has seen, by hash table id; each key compares under
  // the collations it was first used with.
  // The collations are shared and the comparator has no move of its own:
  // the set copies its comparator even when it is moved, so a copy is made
  // cheap instead.
  struct DistinctKeyLess {
    explicit DistinctKeyLess(std::vector<types::CollationSeq> c)
        : collations(std::make_shared<const std::vector<types::CollationSeq>>(std::move(c))) {}
    DistinctKeyLess(const DistinctKeyLess&) = default;
    DistinctKeyLess& operator=(const DistinctKeyLess&) = default;
    ~DistinctKeyLess() = default;
    std::shared_ptr<const std::vector<types::CollationSeq>> collations;
    bool operator()(const std::vector<types::Value>& a, const std::vector<types::Value>& b) const;
  };
  std::map<std::size_t, std::set<std::vector<types::Value>, DistinctKeyLess>> distinct_sets;
  // The hash tables of hash joins and hash DISTINCT, and the bloom filters
  // of the Filter instructions, by the ids the compiler gave them.
  std::map<std::size_t, HashTable> hash_tables;
  std::map<std::size_t, BloomFilter> bloom_filters;
  // The B-tree cursors a run opened over the main database, by slot: a
  // reset parks each one (its pages let go, its position cleared) and the
  // next run's open of the same tree in that slot takes it back instead of
  // building a new cursor. A statement run once per row (an INSERT re-bound)
  // would otherwise build and tear down its cursors every row.
  struct ReusableCursor {
    // The slot's cursor as the open made it; parked only while it is
    // still the one in the slot.
    const storage::btree::CursorTrait* opened = nullptr;
    const storage::Pager* pager = nullptr;
    std::int64_t root = 0;
    std::unique_ptr<storage::btree::CursorTrait> parked;
  };
  std::vector<ReusableCursor> reusable_cursors;
  // The buffer of a record register the last reset cleared, for the next
  // MakeRecord into a register that holds no record: a statement re-run
  // per row (one INSERT re-bound) builds its row without an allocation.
  types::ImmutableRecord spare_record;
  // The deferred seek of each table cursor slot: the index cursor to follow.
  std::vector<std::optional<std::size_t>> deferred_seeks;
  // The phase of a multi-call instruction that has no resumable state of
  // its own (a seek finishing with one step); 0 between instructions.
  std::uint8_t insn_phase = 0;
  // The run opened a statement subtransaction that Halt releases.
  bool statement_open = false;
  // The store and transaction in which the run opened its statement
  // savepoint instead of the pager (statement_open is set with it).
  std::shared_ptr<mvcc::MvStore> mv_statement_store;
  std::uint64_t mv_statement_tx = 0;
  // How many view changes the connection had recorded when it did: undoing
  // the statement goes back to that count.
  std::uint64_t view_changes_mark = 0;
  // The row a write replaces or removes in a table a circuit-kept view
  // reads, captured before the B-tree changes (rowid and stored record).
  std::optional<std::pair<std::int64_t, types::ImmutableRecord>> view_old_row;
  // The temporary and attached databases on which the run opened one too,
  // in the order it did.
  std::vector<std::shared_ptr<storage::Pager>> savepoint_pagers;
  // The pager whose checkpoint this run's Checkpoint instruction started
  // and waits for; a run that fails meanwhile abandons that checkpoint, so
  // its locks do not outlive the run.
  std::shared_ptr<storage::Pager> checkpoint_pager;
  // The VACUUM the run's Vacuum or VacuumInto instruction is in the middle
  // of; an abort gives back what it holds.
  std::shared_ptr<VacuumRun> vacuum_run;
  // The conflict resolution of the constraint halt that failed the run (a
  // ResolveType ordinal): FAIL keeps the rows written before it, ROLLBACK
  // ends the whole transaction; none means ABORT.
  std::optional<std::uint8_t> halt_resolution;
  // A change-capture setting the run produced (the inner none turns
  // capture off); handed to the connection when the statement ends well.
  std::optional<std::optional<CaptureDataChangesInfo>> pending_cdc_info;
  // The run holds its connection's write side: counted in the
  // connection's active writes until the statement ends or is reset.
  bool is_writer = false;
  // The run began a write on the pager itself (autocommit writes).
  bool began_write = false;
  std::optional<std::vector<Register>> trace_snapshot;
  // Foreign keys: the statement's immediate violations, and what the run
  // added to the connection's deferred counts (undone with the statement;
  // the second is of immediate keys held back by defer_foreign_keys).
  // A nested run counts in its statement's state, `fk_root`.
  std::int64_t fk_immediate = 0;
  std::int64_t fk_deferred_delta = 0;
  std::int64_t fk_deferred_imm_delta = 0;
  ProgramState* fk_root = nullptr;
  // How deep this run is nested in Program instructions.
  std::size_t depth = 0;

  types::CollationSeq current_collation = types::CollationSeq::binary();
  // The connection's custom collations; none registered when null.
  const CollationLookup* collations = nullptr;
  // The array comparison; without one, blobs always compare as plain values.
  ArrayCompareFn compare_arrays = nullptr;
  // The row sets of the run, by the register number that names each.
  std::unordered_map<std::size_t, RowSet> rowsets;
  // The buffered partition of each window, by the id its instructions name.
  std::unordered_map<std::size_t, WindowPartition> window_partitions;
  // Finished subprogram runs kept for reuse, by the address of the Program
  // instruction that ran them.
  std::map<std::uint32_t, std::shared_ptr<NestedRun>> subprogram_statements;
  // The JSON functions' documents converted during this run.
  JsonCacheCell json_cache;
};

[[gnu::always_inline]] inline VResult<Register*> ProgramState::reg(std::size_t index) {
  if (index >= registers.size()) [[unlikely]]
    return ombry::err(register_out_of_range(index));
  return &registers[index];
}

[[gnu::always_inline]] inline VResult<types::ValueRef> ProgramState::value_at(
    std::size_t index) const {
  if (index >= registers.size()) [[unlikely]]
    return ombry::err(register_out_of_range(index));
  return registers[index].get_value();
}

[[gnu::always_inline]] inline VResult<void> ProgramState::check_range(std::size_t start,
                                                                      std::size_t count) const {
  if (start > registers.size() || count > registers.size() - start) [[unlikely]] {
    return ombry::err(register_out_of_range(start + count - (count ? 1 : 0)));
  }
  return {};
}

[[gnu::always_inline]] inline VResult<Cursor*> ProgramState::cursor(std::size_t id) {
  if (id >= cursors.size() || !cursors[id]) [[unlikely]]
    return ombry::err(cursor_not_open(id));
  cursors[id]->rests_on_last = false;
  return &*cursors[id];
}

}  // namespace qorda_core::vdbe
