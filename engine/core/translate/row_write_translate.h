// Writing one row into a table with its constraints, shared by INSERT,
// UPDATE and UPSERT: NOT NULL, the rowid key and every UNIQUE index are
// checked before anything of the row is written, each with its conflict
// resolution (the statement's OR clause, else the constraint's own ON
// CONFLICT, else ABORT). IGNORE skips the row, REPLACE deletes the rows in
// the way (their deletions are not counted as changes), an UPSERT clause
// that names the constraint takes it over.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/cdc_translate.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/fk_translate.h"
#include "engine/core/translate/trigger_translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::dml {

using ResolveType = qorda_parser::ast::ResolveType;

// Computes the generated columns of the row in `row` (all of them, or only
// those never stored), each after the columns it is computed from, with the
// column's own affinity.
VResult<void> emit_generated_columns(vdbe::ProgramBuilder& program,
                                     translate::emitter::Resolver& resolver,
                                     const schema::BTreeTable& table, const RowRegisters& row,
                                     bool only_virtual);

// The target table with a write cursor on it and on each of its indexes.
// A WITHOUT ROWID table is written as the index it is stored as (key
// columns first); the cursors on its secondary indexes see their entries
// with the key columns they end with.
struct TargetCursors {
  std::shared_ptr<const schema::BTreeTable> table;
  std::size_t cursor = 0;
  std::vector<std::shared_ptr<const schema::Index>> indexes;
  std::vector<std::size_t> index_cursors;
  std::size_t db = 0;  // the database the table lives in
  // WITHOUT ROWID only: the table's B-tree as an index, and the table
  // positions of its key columns in key order.
  std::shared_ptr<const schema::Index> key_order;
  std::vector<std::size_t> key_columns;

  bool without_rowid() const { return key_order != nullptr; }
  // Places the table cursor on the row `locator` names (a rowid register;
  // for a WITHOUT ROWID table the first of its key registers, in key
  // order), else jumps to `missing`.
  void emit_seek(vdbe::ProgramBuilder& program, std::size_t locator,
                 vdbe::BranchOffset missing) const;

  static TargetCursors allocate(vdbe::ProgramBuilder& program, const schema::Schema& cat,
                                std::shared_ptr<const schema::BTreeTable> table,
                                std::size_t db = 0);
  void emit_open(vdbe::ProgramBuilder& program) const;
  // The index cursors alone: the table's cursor is a one-pass scan's own.
  void emit_open_indexes(vdbe::ProgramBuilder& program) const;
};

// Reads the row under the table cursor into `row` (virtual generated
// columns computed from it).
VResult<void> emit_read_target_row(vdbe::ProgramBuilder& program,
                                   translate::emitter::Resolver& resolver,
                                   const TargetCursors& target, const RowRegisters& row);

// Refuses what the key-ordered writer of a WITHOUT ROWID table does not do
// (first match wins): foreign keys while they are enforced, change capture
// and, unless `keeps_indexes` (DELETE removes their entries), secondary
// indexes.
VResult<void> check_keyed_target(const schema::Schema& cat, const schema::BTreeTable& table,
                                 vdbe::ProgramBuilder& program,
                                 translate::emitter::Resolver& resolver,
                                 const translate::TranslateOptions& options,
                                 bool keeps_indexes = false);

// What happens when a constraint of the row fails.
struct ConflictAction {
  ResolveType resolve = ResolveType::Abort;
  // Set by an UPSERT clause on this constraint: it handles the conflicting
  // row (its rowid in the register given) and then skips the insertion.
  std::function<VResult<void>(std::size_t conflict_rowid, vdbe::BranchOffset skip)> upsert;
};

// Chooses the action of each constraint.
struct ConflictPolicy {
  std::optional<ResolveType> statement;  // the OR clause
  bool ignore_checks = false;            // PRAGMA ignore_check_constraints
  // An UPSERT hook for the rowid key (index none) or an index.
  std::function<std::optional<ConflictAction>(std::optional<std::size_t> index)> upsert_for;
  // The position of the ON CONFLICT clause that names the rowid key (index
  // none) or an index as its target; such constraints are checked first, in
  // clause order.
  std::function<std::optional<std::size_t>(std::optional<std::size_t> index)> upsert_rank;

  ConflictAction for_not_null(const schema::Column& c) const;
  ConflictAction for_rowid(const schema::BTreeTable& t) const;
  ConflictAction for_index(const schema::BTreeTable& t, const schema::Index& idx,
                           std::size_t position) const;
};

class RowWriter {
 public:
  RowWriter(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
            const TargetCursors& target, ConflictPolicy policy);

  // The new row's NOT NULL checks (REPLACE puts the column default in, and
  // checks again); IGNORE jumps to `skip`.
  VResult<void> emit_not_null(const RowRegisters& row, vdbe::BranchOffset skip);
  // Column affinities of the stored columns.
  // `written` (UPDATE's SET columns, by table position): only those are
  // checked against their input types.
  void emit_affinity(const RowRegisters& row, const std::vector<bool>* written = nullptr);
  // The table's CHECK constraints over the row (after its affinities): a
  // constraint fails when its value is false, not when it is NULL; IGNORE
  // jumps to `skip`, every other mode halts. `stored` marks the columns that
  // still hold their stored form (an UPDATE's unassigned ones): the checks
  // read them decoded, as the values written would be.
  VResult<void> emit_checks(const RowRegisters& row, vdbe::BranchOffset skip,
                            const std::vector<bool>& stored = {});
  // A STRICT table's custom-type and array columns turned into their stored
  // form (after the checks, before keys and record); `columns` selects the
  // columns given new values (all when empty).
  VResult<void> emit_encode(const RowRegisters& row, const std::vector<bool>& columns = {});
  // The rowid key check (when `check_rowid`; the primary key of a WITHOUT
  // ROWID table, where REPLACE halts as ABORT does) and the UNIQUE checks of the
  // selected indexes; `own_rowid` is the row's rowid before an UPDATE (no
  // conflict with itself). Checks resolved by REPLACE come last, so no row
  // is deleted for a row that another constraint then skips or refuses.
  VResult<void> emit_constraint_checks(const RowRegisters& row,
                                       const std::vector<std::optional<std::size_t>>& keys,
                                       bool check_rowid, std::optional<std::size_t> own_rowid,
                                       vdbe::BranchOffset skip);
  // The index keys (columns and rowid) of the indexes `which` selects; each
  // index's first key register, or none for unselected indexes. A partial
  // index's key is computed only for a row its condition keeps, and the
  // checks and the write of that index skip the other rows.
  VResult<std::vector<std::optional<std::size_t>>> emit_keys(const RowRegisters& row,
                                                             const std::vector<bool>& which);
  // Index entries and the record; `counted` false for the record of an
  // UPDATE that keeps last_insert_rowid.
  VResult<void> emit_write(const RowRegisters& row,
                           const std::vector<std::optional<std::size_t>>& keys, bool is_update);
  // Deletes the row whose rowid is in `rowid_reg`, with its index entries,
  // as REPLACE does (not counted); a row that is not there is skipped.
  VResult<void> emit_delete_row(std::size_t rowid_reg, bool counted);
  // The old row's index entries of the selected indexes (cursor on the row).
  VResult<void> emit_delete_index_entries(const RowRegisters& old_row,
                                          const std::vector<bool>& which);
  // The new row's generated columns (after the other columns' affinities),
  // before its NOT NULL checks.
  VResult<void> emit_generated(const RowRegisters& row);
  // Reads the row under the table cursor into `row` (virtual generated
  // columns computed from it).
  VResult<void> emit_read_row(const RowRegisters& row);

  const TargetCursors& target() const { return target_; }
  // The statement's foreign keys, kept by the caller; REPLACE deletions and
  // UPDATE run them.
  void set_fk(const FkPlan* fk) { fk_ = fk; }
  const FkPlan* fk() const { return fk_ && fk_->active() ? fk_ : nullptr; }
  // The statement's change capture, kept by the caller; REPLACE deletions
  // and row updates record their rows. `updates` adds the changed-columns
  // record to an updated row's change row (UPDATE, not UPSERT).
  void set_cdc(const CdcCapture* cdc, bool updates) {
    cdc_ = cdc;
    cdc_updates_ = updates;
  }
  const CdcCapture* cdc() const { return cdc_; }
  // The UPDATE triggers of the rows emit_update_row writes, kept by the
  // caller, and the OR clause their bodies take over.
  void set_triggers(const TriggerPlan* triggers, std::optional<ResolveType> conflict) {
    triggers_ = triggers;
    trigger_conflict_ = conflict;
  }
  const TriggerPlan* triggers() const {
    return triggers_ && !triggers_->empty() ? triggers_ : nullptr;
  }
  std::optional<ResolveType> trigger_conflict() const { return trigger_conflict_; }
  // The DELETE triggers a REPLACE deletion fires (the user's only under
  // PRAGMA recursive_triggers; a view's row maintenance always). After such a deletion the row's
  // keys are checked again, with REPLACE as ABORT: the triggers may have kept the row
  // (RAISE(IGNORE)) or written another one in the way.
  void set_replace_triggers(const TriggerPlan* triggers) { replace_triggers_ = triggers; }
  // The table cursor stands on the row emit_write replaces (a one-pass
  // UPDATE), so the write does not seek it first.
  void set_writes_at_cursor(bool at_cursor) { writes_at_cursor_ = at_cursor; }
  const TriggerPlan* replace_triggers() const {
    return replace_triggers_ && !replace_triggers_->empty() ? replace_triggers_ : nullptr;
  }
  bool cdc_updates() const { return cdc_ && cdc_updates_ && cdc_->info.has_updates(); }

 private:
  VResult<void> emit_resolution(const ConflictAction& action, std::size_t conflict_rowid,
                                const std::string& description, std::size_t err_code,
                                vdbe::BranchOffset skip);
  std::string described(const std::string& column) const;
  // True when the constraint's own clause (no OR clause) says FAIL or ROLLBACK.
  bool own_fail_or_rollback(const ConflictAction& action) const;
  void emit_halt(const ConflictAction& action, std::size_t err_code,
                 const std::string& description);
  VResult<void> emit_rowid_check(const RowRegisters& row, std::optional<std::size_t> own_rowid,
                                 const ConflictAction& action, vdbe::BranchOffset skip);
  VResult<void> emit_unique_check(std::size_t x, std::size_t key,
                                  std::optional<std::size_t> own_rowid,
                                  const ConflictAction& action, vdbe::BranchOffset skip);

  vdbe::ProgramBuilder& program_;
  translate::emitter::Resolver& resolver_;
  const TargetCursors& target_;
  ConflictPolicy policy_;
  const FkPlan* fk_ = nullptr;
  const CdcCapture* cdc_ = nullptr;
  bool cdc_updates_ = false;
  const TriggerPlan* triggers_ = nullptr;
  std::optional<ResolveType> trigger_conflict_;
  const TriggerPlan* replace_triggers_ = nullptr;
  bool writes_at_cursor_ = false;
  // Set when a REPLACE deletion with triggers was emitted for the row
  // being checked.
  bool replace_fired_triggers_ = false;
  // A partial index's key block (its first register) -> the register of
  // its condition over the row.
  std::map<std::size_t, std::size_t> partial_conditions_;
};

}  // namespace qorda_core::dml
