// Foreign keys in the row-changing statements, emitted only when the
// connection enforces them at prepare time. A child row whose parent is
// missing either halts at once (an immediate key, on INSERT and on UPDATE
// of its key) or is counted in the connection's deferred counter; removing
// or re-keying a parent row counts the child rows it leaves behind (NO
// ACTION, judged at the end of the statement or at commit), refuses them
// (RESTRICT) or changes them (CASCADE, SET NULL, SET DEFAULT, through a
// nested program). Counters only go down for rows that were counted, and
// never below zero.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::dml {

// One foreign key with both of its tables resolved.
struct FkRef {
  std::shared_ptr<const schema::BTreeTable> child;
  std::shared_ptr<const schema::BTreeTable> parent;
  std::shared_ptr<const schema::ForeignKey> fk;
  std::vector<std::size_t> child_pos;   // positions in the child table
  std::vector<std::size_t> parent_pos;  // positions in the parent (kRowidColumn: its rowid)
  bool parent_uses_rowid = false;
  std::shared_ptr<const schema::Index> parent_index;  // the unique index holding the key

  bool self_reference() const;
};

// The keys `table` declares, in declaration order; a key that names no
// table, or no PRIMARY KEY / UNIQUE set of its parent, is a "foreign key
// mismatch".
VResult<std::vector<FkRef>> fks_for_child(const schema::Schema& cat,
                                          const schema::BTreeTable& table);
// Whether some table's foreign key (this one's included) names `table`.
bool is_referenced(const schema::Schema& cat, const schema::BTreeTable& table);
// The keys of every table (this one included) that name `table` as parent.
VResult<std::vector<FkRef>> fks_referencing(const schema::Schema& cat,
                                            const schema::BTreeTable& table);

// The registers of one row image: column i in base + i (generated columns
// too), the rowid in rowid_reg; the rowid alias column reads the rowid.
// `changed` lists, for UPDATE, the assigned columns and last whether the
// rowid changes.
struct FkRow {
  std::size_t base = 0;
  std::size_t rowid_reg = 0;
};

// What one statement does about foreign keys on its target table.
class FkPlan {
 public:
  // Nothing is emitted when enforcement is off.
  static VResult<FkPlan> make(const translate::emitter::Resolver& resolver,
                              std::shared_ptr<const schema::BTreeTable> table,
                              const translate::TranslateOptions& options);

  bool active() const { return !child_.empty() || !parents_.empty(); }
  bool has_child_keys() const { return !child_.empty(); }
  bool is_referenced() const { return !parents_.empty(); }

  // The new row of an INSERT: every key must find its parent. When `changed`
  // is given (UPDATE) only keys with an assigned column are checked. A
  // missing parent of an immediate key is counted, to fail the statement at
  // its end; `halt_at_once` (a statement that writes one row and nothing
  // else) fails before the row is written instead, as the stock library does.
  VResult<void> emit_child_checks(vdbe::ProgramBuilder& program, const FkRow& row,
                                  const std::vector<bool>* changed,
                                  bool halt_at_once = false) const;
  // A child row about to go (DELETE, REPLACE, the old image of an UPDATE):
  // a row that was counted as an orphan takes its count with it.
  VResult<void> emit_child_release(vdbe::ProgramBuilder& program, const FkRow& row,
                                   const std::vector<bool>* changed) const;
  // A parent row that appeared (INSERT, the new image of an UPDATE): child
  // rows counted as orphans of its key are satisfied. `all_keys` also does
  // immediate keys that are not self references (a REPLACE may have
  // counted them in this statement).
  // `old_row` (UPDATE) skips keys whose value did not change.
  VResult<void> emit_parent_arrived(vdbe::ProgramBuilder& program, const FkRow& row,
                                    const std::vector<bool>* changed, bool all_keys,
                                    std::optional<FkRow> old_row = std::nullopt) const;
  // A parent row about to be deleted: RESTRICT refuses child rows, every
  // other action counts them. CASCADE / SET NULL / SET DEFAULT then run
  // (emit_parent_actions) and each child row they change withdraws its
  // count, so a count of one key cannot be withdrawn by another's action.
  VResult<void> emit_parent_leaving(vdbe::ProgramBuilder& program, const FkRow& row,
                                    const std::vector<bool>* changed, bool is_update,
                                    std::optional<FkRow> new_row) const;
  // The prepared ON DELETE / ON UPDATE actions of the row last passed to
  // emit_parent_leaving (`new_row` for ON UPDATE).
  VResult<void> emit_parent_actions(vdbe::ProgramBuilder& program, const FkRow& old_row,
                                    std::optional<FkRow> new_row,
                                    const std::vector<bool>* changed) const;

  // The keys of the statement; empty when enforcement is off.
  const std::vector<FkRef>& child_keys() const { return child_; }
  const std::vector<FkRef>& parent_keys() const { return parents_; }

 private:
  // Per child key the row touches: its parent looked up (the row itself
  // counting when `self_matches` and the key names its own table), and
  // `on_missing` when the parent has no such key; `done` ends the key.
  VResult<void> emit_child_lookups(
      vdbe::ProgramBuilder& program, const FkRow& row, const std::vector<bool>* changed,
      bool self_matches,
      const std::function<void(const FkRef& r, vdbe::BranchOffset done)>& on_missing) const;

  std::shared_ptr<const schema::Schema> schema_;
  const schema::Schema* cat_ = nullptr;
  translate::TranslateOptions options_;
  std::shared_ptr<const schema::BTreeTable> table_;
  std::vector<FkRef> child_;
  std::vector<FkRef> parents_;
};

// The check of the statement's immediate violations before its RETURNING
// rows are handed out (the end of the statement checks them anyway).
void emit_fk_statement_check(vdbe::ProgramBuilder& program, const FkPlan& plan, bool returning);

}  // namespace qorda_core::dml
