// The interpreter's side of a main database in multi-version mode.
#include "engine/core/vdbe/execute/mvcc_mode.h"

#include "common/log.h"

#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe::mvcc_mode {

namespace {

using storage::TransactionState;

constexpr const char* kNotExclusiveDdl =
    "DDL statements require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)";
constexpr const char* kNotExclusiveHeader =
    "Header updates require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)";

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
  // The schema the statement was compiled against must be the one the
  // transaction sees, which the store's header carries until a checkpoint.
  const std::uint32_t cookie = mvcc::detail::schema_cookie(current_header(*c, *store));
  if (cookie != k.schema_cookie) return ombry::err(VarloError::schema_updated());
  // Inside an explicit transaction a writing statement gets its own
  // savepoint, so a failure undoes exactly what it wrote; so does every
  // top-level writer in autocommit mode, whose transaction other statements
  // of the connection may share.
  const bool top_level = !program.prepared->is_subprogram && !program.prepared->trigger;
  const bool journaled = program.prepared->needs_stmt_subtransactions &&
                         program.prepared->needs_stmt_subtransactions->load();
  if (write && !state.statement_open &&
      (c->auto_commit() ? top_level && conn.nested_statement_count() == 0 : journaled)) {
    store->begin_savepoint(*tx);
    state.statement_open = true;
    state.view_changes_mark = c->view_changes_mark();
    state.mv_statement_store = store;
    state.mv_statement_tx = *tx;
  }
  return advance(state);
}

std::shared_ptr<mvcc::MvStore> store_of(const Program& program, std::size_t db) {
  if (db != 0 || !program.connection) return nullptr;
  return program.connection->mv_store();
}

std::optional<std::int64_t> btree_root(const mvcc::MvStore& store, std::int64_t root) {
  if (root > 0) return root;
  auto page = store.current_root_page(root);
  if (page && *page > 0) return page;
  return std::nullopt;
}

std::vector<std::uint8_t> current_header(ConnectionPort& c, mvcc::MvStore& store) {
  if (const auto tx = c.mv_tx_id()) {
    if (auto t = store.get_tx(*tx)) {
      std::shared_lock lock(t->header_mu);
      return t->header;
    }
  }
  std::shared_lock lock(store.global_header_mu);
  return store.global_header;
}

VResult<void> set_header_field(ConnectionPort& c, mvcc::MvStore& store, std::size_t offset,
                               std::uint32_t value) {
  const auto tx = c.mv_tx_id();
  auto t = tx ? store.get_tx(*tx) : nullptr;
  if (!t) {
    return ombry::err(
        VarloError::internal("Header updates in MVCC mode require an active transaction"));
  }
  if (store.exclusive_tx.load() != *tx)
    return ombry::err(VarloError::tx_error(kNotExclusiveHeader));
  std::unique_lock lock(t->header_mu);
  if (t->header.size() < offset + 4) t->header.resize(std::max<std::size_t>(100, offset + 4), 0);
  for (std::size_t i = 0; i < 4; ++i) {
    t->header[offset + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  }
  t->header_dirty.store(true);
  return {};
}

VResult<std::unique_ptr<storage::btree::CursorTrait>> wrap_cursor(
    ConnectionPort& c, std::int64_t root, bool write,
    std::shared_ptr<const types::IndexInfo> index_info,
    std::unique_ptr<storage::btree::CursorTrait> btree) {
  auto store = c.mv_store();
  const auto tx = c.mv_tx_id();
  if (!store || !tx) {
    if (root == 1 && !write) return btree;
    return ombry::err(VarloError::internal("a cursor of an MVCC database outside a transaction"));
  }
  // A schema change is serial: only the store's one exclusive writer
  // changes the schema table.
  if (root == 1 && write && store->exclusive_tx.load() != *tx) {
    return ombry::err(VarloError::tx_error(kNotExclusiveDdl));
  }
  const auto id = root == 1 ? std::optional<mvcc::MVTableId>(-1)
                            : store->try_get_table_id_from_root_page_at(root, UINT64_MAX);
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
  bool header_changed = false;
  if (auto t = store->get_tx(*tx)) {
    header_changed = t->header_dirty.load();
    std::lock_guard lock(t->write_set_mu);
    wrote = !t->write_set.entries.empty() || header_changed;
  }
  // In autocommit mode the connection's statements share one transaction
  // in the store: a statement that finishes while another still runs
  // leaves it, with what it wrote, to the last one, whose cursors need it.
  if (c.auto_commit() && c.active_statements() > 1) return {};
  c.set_mv_tx(std::nullopt, false);
  auto machine = store->commit_tx(*tx, static_cast<std::uint8_t>(c.pager_connection().sync_mode()));
  // The commit waits for its log frame here; dropping the machine after a
  // failure rolls the transaction back.
  auto done = io::block(pager.io(), [&] { return machine->step(); });
  machine.reset();
  end_pager_read(c, pager);
  if (!done.ok()) {
    if (header_changed) c.pager_connection().restore_committed_schema();
    return ombry::err(std::move(done).error());
  }
  // A committed schema change is the database's schema from now on; other
  // connections take it at their next statement.
  if (header_changed) c.pager_connection().publish_schema();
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
  if (!store || !tx) return;
  auto t = store->get_tx(*tx);
  const bool header_changed = t && t->header_dirty.load();
  t.reset();
  if (store->is_tx_rollbackable(*tx)) store->rollback_tx(*tx);
  // The schema the transaction changed goes back with it.
  if (header_changed) c.pager_connection().restore_committed_schema();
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
