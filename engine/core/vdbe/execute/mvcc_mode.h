// The interpreter's side of a main database in multi-version mode: the
// Transaction instruction begins (or upgrades) the connection's transaction
// in the store next to the pager's read snapshot, table and index cursors
// of the main database read and write through the store, a statement inside
// an explicit transaction gets a savepoint in the store, and the end of the
// transaction commits or rolls back the store's transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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
// connection's transaction (the schema table is table id -1); writing the
// schema table takes the store's exclusive transaction. `btree` is null
// for an object created in the mode that no checkpoint has written yet.
VResult<std::unique_ptr<storage::btree::CursorTrait>> wrap_cursor(
    ConnectionPort& c, std::int64_t root, bool write,
    std::shared_ptr<const types::IndexInfo> index_info,
    std::unique_ptr<storage::btree::CursorTrait> btree);

// The store of database `db` when it runs in multi-version mode.
std::shared_ptr<mvcc::MvStore> store_of(const Program& program, std::size_t db);

// The B-tree a cursor over `root` reads in multi-version mode: a negative
// root is a table id, whose B-tree exists once a checkpoint has made it.
std::optional<std::int64_t> btree_root(const mvcc::MvStore& store, std::int64_t root);

// The database header the connection's statements see: its transaction's
// copy, or the store's header outside a transaction.
std::vector<std::uint8_t> current_header(ConnectionPort& c, mvcc::MvStore& store);

// Writes the big-endian 32-bit header field at `offset` into the copy of
// the connection's transaction, which must be the store's exclusive one.
VResult<void> set_header_field(ConnectionPort& c, mvcc::MvStore& store, std::size_t offset,
                               std::uint32_t value);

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
