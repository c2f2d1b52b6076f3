// The interpreter's side of a main database in multi-version mode.
#include "engine/core/vdbe/execute/mvcc_mode.h"

#include "common/log.h"

#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe::mvcc_mode {

namespace {

using storage::TransactionState;

constexpr const char* kNoSchemaChanges =
    "schema changes are not supported in MVCC mode: switch journal_mode to wal first";

TransactionState::Kind pager_tx_kind(storage::PagerConnection& conn) {
  auto s = TransactionState::decode(conn.transaction_state_byte());
  return s ? s->kind : TransactionState::Kind::None;
}

// Ends the pager's read snapshot the store's transaction read through.
void end_pager_read(ConnectionPort& c, storage::Pager& pager) {
  auto& conn = c.pager_connection();
  if (pager_tx_kind(conn) == TransactionState::Kind::None) return;
  (void)pager.clear_savepoints();
  pager.end_read_tx();
  conn.set_transaction_state(TransactionState::none());
}

}  // namespace

VResult<InsnFunctionStepResult> begin(const Program& program, ProgramState& state,
                                      const insn::Transaction& k, const Pager& main,
                                      const std::shared_ptr<mvcc::MvStore>& store) {
  ConnectionPort* c = program.connection.get();
  if (!main) return ombry::err(VarloError::internal("no pager for the main database"));
  const bool write =
      k.tx_mode == TransactionMode::Write || k.tx_mode == TransactionMode::Concurrent;
  if (write && c->is_readonly(0)) return ombry::err(VarloError::read_only());
  auto& conn = c->pager_connection();
  // The B-trees are read through the pager's snapshot; the store's
  // transaction sees them as of that snapshot, so it is taken first.
  const bool began_read = pager_tx_kind(conn) == TransactionState::Kind::None;
  if (began_read) {
    TRY(main->begin_read_tx());
    conn.set_transaction_state(TransactionState::read());
  }
  auto undo_read = [&] {
    if (began_read && c->auto_commit()) end_pager_read(*c, *main);
  };
  std::optional<std::uint64_t> tx = c->mv_tx_id();
  if (!tx) {
    auto begun = store->begin_tx(std::nullopt, main.get());
    if (!begun.ok()) {
      undo_read();
      return ombry::err(std::move(begun).error());
    }
    tx = begun.value();
    c->set_mv_tx(tx, k.tx_mode == TransactionMode::Concurrent);
  }
  // A plain transaction writes as the store's single exclusive writer; a
  // concurrent one writes beside others and meets conflicts at its writes
  // and its commit.
  if (k.tx_mode == TransactionMode::Write && !c->mv_tx_concurrent() &&
      store->exclusive_tx.load() != *tx) {
    auto upgraded = store->begin_exclusive_tx(*tx);
    if (!upgraded.ok()) {
      if (c->auto_commit()) {
        store->rollback_tx(*tx);
        c->set_mv_tx(std::nullopt, false);
        undo_read();
      }
      return ombry::err(std::move(upgraded).error());
    }
  }
  if (write && !state.is_writer && !program.prepared->is_subprogram && !program.prepared->trigger) {
    state.is_writer = true;
    c->add_active_writes(1);
  }
  std::uint32_t cookie = 0;
  if (main->db_initialized()) cookie = OMBRY_VTRY_IO(main->get_schema_cookie());
  if (cookie != k.schema_cookie) return ombry::err(VarloError::schema_updated());
  // Inside an explicit transaction a writing statement gets its own
  // savepoint, so a failure undoes exactly what it wrote.
  if (write && !c->auto_commit() && !state.statement_open &&
      program.prepared->needs_stmt_subtransactions &&
      program.prepared->needs_stmt_subtransactions->load()) {
    store->begin_savepoint(*tx);
    state.statement_open = true;
    state.view_changes_mark = c->view_changes_mark();
    state.mv_statement_store = store;
    state.mv_statement_tx = *tx;
  }
  return advance(state);
}

VResult<void> refuse_file_change(const Program& program, std::size_t db) {
  if (db != 0 || !program.connection || !program.connection->mv_store()) return {};
  return ombry::err(VarloError::tx_error(kNoSchemaChanges));
}

VResult<std::unique_ptr<storage::btree::CursorTrait>> wrap_cursor(
    ConnectionPort& c, std::int64_t root, bool write,
    std::shared_ptr<const types::IndexInfo> index_info,
    std::unique_ptr<storage::btree::CursorTrait> btree) {
  // The schema is read from its B-tree as it stands: schema changes are
  // made outside this mode.
  if (root == 1) {
    if (write) {
      return ombry::err(VarloError::tx_error(kNoSchemaChanges));
    }
    return btree;
  }
  auto store = c.mv_store();
  const auto tx = c.mv_tx_id();
  if (!store || !tx) {
    return ombry::err(VarloError::internal("a cursor of an MVCC database outside a transaction"));
  }
  const auto id = store->try_get_table_id_from_root_page_at(root, UINT64_MAX);
  if (!id) {
    return ombry::err(
        VarloError::internal("root page " + std::to_string(root) + " has no MVCC table id"));
  }
  auto cursor =
      TRY(mvcc::MvccLazyCursor::create(store, *tx, *id, std::move(index_info), std::move(btree)));
  return std::unique_ptr<storage::btree::CursorTrait>(std::move(cursor));
}

VResult<void> commit(ConnectionPort& c, storage::Pager& pager) {
  auto store = c.mv_store();
  const auto tx = c.mv_tx_id();
  if (!store || !tx) {
    end_pager_read(c, pager);
    return {};
  }
  // Only a commit that writes a log frame may start the automatic checkpoint.
  bool wrote = false;
  if (auto t = store->get_tx(*tx)) {
    std::lock_guard lock(t->write_set_mu);
    wrote = !t->write_set.entries.empty() || t->header_dirty.load();
  }
  // In autocommit mode the connection's statements share one transaction
  // in the store: a reader that finishes while another statement still
  // reads leaves it to the last one, whose cursors need it.
  if (!wrote && c.auto_commit() && c.active_statements() > 1) return {};
  c.set_mv_tx(std::nullopt, false);
  auto machine = store->commit_tx(*tx, static_cast<std::uint8_t>(c.pager_connection().sync_mode()));
  // The commit waits for its log frame here; dropping the machine after a
  // failure rolls the transaction back.
  auto done = io::block(pager.io(), [&] { return machine->step(); });
  machine.reset();
  end_pager_read(c, pager);
  if (!done.ok()) return ombry::err(std::move(done).error());
  // Once the logical log has grown past its threshold the commit folds the
  // store into the B-trees. Another open transaction keeps that for a later
  // commit; the commit itself has counted either way.
  if (wrote && store->storage && store->storage->should_checkpoint()) {
    auto folded = c.checkpoint_mv_store();
    if (!folded.ok()) {
      OMBRY_LOG(info, "mvcc", "MVCC auto-checkpoint failed: " + folded.error().to_string());
    }
  }
  return {};
}

void rollback(ConnectionPort& c) {
  auto store = c.mv_store();
  const auto tx = c.mv_tx_id();
  c.set_mv_tx(std::nullopt, false);
  if (store && tx && store->is_tx_rollbackable(*tx)) store->rollback_tx(*tx);
}

bool end_statement(ProgramState& state, bool rollback) {
  auto store = std::move(state.mv_statement_store);
  state.mv_statement_store.reset();
  if (!store) return false;
  const std::uint64_t tx = state.mv_statement_tx;
  state.mv_statement_tx = 0;
  // A transaction the store has already ended took its savepoints along.
  if (!store->get_tx(tx)) return true;
  if (rollback) {
    (void)store->rollback_first_savepoint(tx);
  } else {
    store->release_savepoint(tx);
  }
  return true;
}

}  // namespace qorda_core::vdbe::mvcc_mode
