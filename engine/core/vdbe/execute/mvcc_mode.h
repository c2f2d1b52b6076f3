// The interpreter's side of a main database in multi-version mode: the
// Transaction instruction begins (or upgrades) the connection's transaction
// in the store next to the pager's read snapshot, table and index cursors
// of the main database read and write through the store, a statement inside
// an explicit transaction gets a savepoint in the store, and the end of the
// transaction commits or rolls back the store's transaction.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/vdbe/program.h"

namespace qorda_core::mvcc {
class MvStore;
}  // namespace qorda_core::mvcc

namespace qorda_core::vdbe::mvcc_mode {

using Pager = std::shared_ptr<storage::Pager>;

// The Transaction instruction on the main database of `store`.
VResult<InsnFunctionStepResult> begin(const Program& program, ProgramState& state,
                                      const insn::Transaction& k, const Pager& main,
                                      const std::shared_ptr<mvcc::MvStore>& store);

// `btree` over `root` of the main database wrapped into a cursor of the
// connection's transaction; a write cursor on the schema table is refused,
// as schema changes do not run in this mode.
VResult<std::unique_ptr<storage::btree::CursorTrait>> wrap_cursor(
    ConnectionPort& c, std::int64_t root, bool write,
    std::shared_ptr<const types::IndexInfo> index_info,
    std::unique_ptr<storage::btree::CursorTrait> btree);

// Refuses a change of the file's own structure (a new or dropped B-tree,
// a header field) on a main database in multi-version mode: schema and
// header changes are made outside the mode.
VResult<void> refuse_file_change(const Program& program, std::size_t db);

// Commits the connection's transaction in the store, if it has one, then
// ends the pager's read snapshot. A refused commit (a conflict) has rolled
// the transaction back: the connection holds none afterwards either way.
VResult<void> commit(ConnectionPort& c, storage::Pager& pager);

// Rolls the connection's transaction in the store back, if it has one.
void rollback(ConnectionPort& c);

// Ends the statement savepoint the run opened in the store, if any:
// releases it, or undoes the statement's writes. True when there was one.
bool end_statement(ProgramState& state, bool rollback);

}  // namespace qorda_core::vdbe::mvcc_mode
