// Handlers of the transaction instructions (Transaction, AutoCommit, Halt,
// HaltIfNull, the foreign-key counters) and the end of a run: commit_txn,
// which commits or rolls back the connection's transaction on the main
// database, and abort, which undoes what a failed statement must not leave
// behind.
#include <algorithm>

#include "common/log.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/execute/index_method_insn.h"
#include "engine/core/vdbe/execute/mvcc_mode.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/vtab_cursor.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;
using storage::TransactionState;

// Conflict resolutions as the halt operands and Raise errors carry them.
constexpr std::uint8_t kResolveRollback = 0;
constexpr std::uint8_t kResolveAbort = 1;
constexpr std::uint8_t kResolveFail = 2;
constexpr std::uint8_t kResolveIgnore = 3;

TransactionState::Kind tx_kind(storage::PagerConnection& conn) {
  auto s = TransactionState::decode(conn.transaction_state_byte());
  return s ? s->kind : TransactionState::Kind::None;
}

VResult<ConnectionPort*> port(const Program& program) {
  if (!program.connection) {
    return ombry::err(VarloError::internal("program runs without a connection"));
  }
  return program.connection.get();
}

void publish_changes(const Program& program, ProgramState& state) {
  if (!program.connection) return;
  // A capture setting the statement made takes effect once it ended well.
  if (state.pending_cdc_info) {
    program.connection->set_capture_data_changes_info(std::move(*state.pending_cdc_info));
    state.pending_cdc_info.reset();
  }
  if (!program.prepared->change_cnt_on) return;
  program.connection->set_changes(state.n_change.load());
  program.connection->add_total_changes(state.pending_total_changes.exchange(0));
}

// Rolls the main database's transaction back and leaves the connection in
// autocommit mode without a transaction.
void rollback_all(const Program& program, const Pager& pager) {
  if (!program.connection) return;
  // The modules' changes go with the database's; a module's failing
  // rollback cannot stop the rollback.
  (void)end_vtab_transactions(*program.connection, false);
  auto& conn = program.connection->pager_connection();
  // defer_foreign_keys lasts until a transaction ends; a statement that
  // opened none ends none.
  if (!program.connection->auto_commit() || tx_kind(conn) != TransactionState::Kind::None) {
    program.connection->set_defer_foreign_keys(false);
  }
  mvcc_mode::rollback(*program.connection);
  if (pager && tx_kind(conn) != TransactionState::Kind::None) (void)pager->rollback_tx(conn);
  program.connection->clear_view_changes();
  // A read transaction's savepoints are not cleared by its rollback.
  if (pager) (void)pager->clear_savepoints();
  conn.set_transaction_state(TransactionState::none());
  program.connection->clear_named_savepoint_frames();
  program.connection->rollback_attached_transactions();
  program.connection->set_auto_commit(true);
  program.connection->set_deferred_fk_violations(0);
  program.connection->set_deferred_imm_fk_violations(0);
  program.connection->reset_transaction_id();
}

// Ends, in autocommit mode, the transaction of a run stopped before its
// end that wrote nothing anywhere: its snapshots end as a commit would end
// them, since there is nothing to undo. False, with nothing done, for a
// run that began a write or holds more than a plain read: rollback_all
// then ends it.
bool end_read_only_run(const Program& program, const ProgramState& state, const Pager& pager) {
  ConnectionPort* c = program.connection.get();
  if (!pager || state.is_writer || c->mv_store()) return false;
  auto& conn = c->pager_connection();
  if (tx_kind(conn) != TransactionState::Kind::Read) return false;
  if (!pager->end_unchanged_read_tx()) return false;
  conn.set_transaction_state(TransactionState::none());
  c->set_defer_foreign_keys(false);
  c->clear_named_savepoint_frames();
  c->end_attached_read_transactions();
  c->set_deferred_fk_violations(0);
  c->set_deferred_imm_fk_violations(0);
  c->reset_transaction_id();
  return true;
}

VResult<void> end_statement(ProgramState& state, const Pager& pager, bool rollback,
                            ConnectionPort* c);
bool statement_begun(const ProgramState& state);

bool ends_whole_transaction(const VarloError& e) {
  switch (e.kind()) {
    case VarloError::Kind::WriteWriteConflict:
    case VarloError::Kind::SchemaConflict:
    case VarloError::Kind::CommitDependencyAborted:
    case VarloError::Kind::TxTerminated:
      return true;
    default:
      return false;
  }
}

// A run stopped before its end in multi-version autocommit mode, where the
// connection's statements share one transaction in the store: the run's
// own writes are undone (every autocommit writer has a savepoint there);
// while other statements still run the transaction stays theirs, and the
// last one to end commits what the finished statements wrote, as their
// finishing promised. A conflict ends the transaction as a whole.
VResult<void> end_shared_mvcc_run(const Program& program, ProgramState& state, const Pager& pager,
                                  const VarloError* error, bool keep_own) {
  ConnectionPort* c = program.connection.get();
  // FAIL keeps the rows the statement wrote before its failure.
  const bool own_writes_undone = keep_own || !state.is_writer || statement_begun(state);
  if (statement_begun(state)) (void)end_statement(state, pager, !keep_own, c);
  if (!own_writes_undone || (error && ends_whole_transaction(*error))) {
    rollback_all(program, pager);
    return {};
  }
  if (c->active_statements() > 1) return {};
  if (schema::circuit_views_built()) {
    if (auto merged = c->commit_view_changes(); !merged.ok()) {
      rollback_all(program, pager);
      return ombry::err(std::move(merged).error());
    }
  }
  if (auto committed = mvcc_mode::commit(*c, *pager); !committed.ok()) {
    rollback_all(program, pager);
    return ombry::err(std::move(committed).error());
  }
  c->set_defer_foreign_keys(false);
  c->clear_named_savepoint_frames();
  c->end_attached_read_transactions();
  c->set_deferred_fk_violations(0);
  c->set_deferred_imm_fk_violations(0);
  c->reset_transaction_id();
  return {};
}

// Ends the statement's subtransaction inside an explicit transaction, on
// the main database and on every temporary or attached one it wrote:
// releases it, or rolls each database back to where the statement began.
// A rollback is tried on every database, so one failure does not leave the
// statement's rows in another; the first error is returned.
VResult<void> end_statement(ProgramState& state, const Pager& pager, bool rollback,
                            ConnectionPort* c) {
  // The main database's statement savepoint is in its multi-version store.
  if (mvcc_mode::end_statement(state, rollback)) {
    state.statement_open = false;
    if (rollback && c) c->rollback_view_changes_to(state.view_changes_mark);
  }
  const bool main_open = state.statement_open && pager;
  std::vector<Pager> others = std::move(state.savepoint_pagers);
  state.savepoint_pagers.clear();
  state.statement_open = false;
  if (!main_open && others.empty()) return {};
  std::optional<VarloError> first;
  auto note = [&first](VarloError e) {
    if (!first) first = std::move(e);
  };
  if (main_open) {
    // The views' recorded changes follow the rows they stand for.
    if (rollback && c) c->rollback_view_changes_to(state.view_changes_mark);
    if (rollback) {
      auto undone = pager->rollback_to_newest_savepoint();
      if (!undone.ok()) note(std::move(undone).error());
    } else {
      auto released = pager->release_savepoint();
      if (!released.ok()) note(std::move(released).error());
    }
  }
  for (const auto& p : others) {
    if (rollback) {
      auto undone = p->rollback_to_newest_savepoint();
      if (!undone.ok()) note(std::move(undone).error());
    } else if (!first) {
      auto released = p->release_savepoint();
      if (!released.ok()) note(std::move(released).error());
    }
  }
  if (main_open) pager->stop_use_subjournal();
  for (const auto& p : others) p->stop_use_subjournal();
  if (first) return ombry::err(std::move(*first));
  return {};
}

// An error of the storage below the statement rather than of its input.
bool is_storage_fault(const VarloError& e) {
  switch (e.kind()) {
    case VarloError::Kind::Corrupt:
    case VarloError::Kind::NotADB:
    case VarloError::Kind::InternalError:
    case VarloError::Kind::CacheError:
    case VarloError::Kind::DatabaseFull:
    case VarloError::Kind::CompletionError:
    case VarloError::Kind::LockingError:
    case VarloError::Kind::OutOfMemory:
    case VarloError::Kind::Interrupt:
      return true;
    default:
      return false;
  }
}

bool statement_begun(const ProgramState& state) {
  return state.statement_open || !state.savepoint_pagers.empty();
}

}  // namespace

VResult<io::IOResult<void>> Program::commit_txn(ProgramState& state, const Pager& pager) const {
  using R = io::IOResult<void>;
  ConnectionPort* c = TRY(port(*this));
  auto& conn = c->pager_connection();
  if (conn.nested_statement_count() > 0) return R::Done();
  // Module transactions end with the statement, before the database commits.
  if (state.commit_state == CommitState::Ready) TRY(end_vtab_transactions(*c, true));
  const auto kind = tx_kind(conn);
  // The main database committed; the temporary and attached ones go on
  // from where their commit waited.
  if (state.commit_state == CommitState::CommittingAttached) return commit_attached(state);
  if (state.commit_state == CommitState::Ready && !c->auto_commit()) {
    publish_changes(*this, state);
    return R::Done();
  }
  if (kind == TransactionState::Kind::Write && state.commit_state == CommitState::Ready) {
    // Index methods flush what they buffer before the pager commits; the
    // wait blocks this thread, and an error leaves the transaction open.
    TRY(index_method_pre_commit_all(state, pager->io()));
    // The views kept by their circuits take the transaction's changes
    // into their rows first; a failure there rolls the whole transaction
    // back, so no view is left half merged.
    if (schema::circuit_views_built()) {
      auto merged = c->commit_view_changes();
      if (!merged.ok()) {
        rollback_all(*this, pager);
        return ombry::err(std::move(merged).error());
      }
    }
  }
  if (kind == TransactionState::Kind::Write || state.commit_state == CommitState::Committing) {
    auto r = TRY(pager->commit_tx(conn, true));
    if (r.is_io()) {
      state.commit_state = CommitState::Committing;
      return R(std::move(r).io());
    }
    state.commit_state = CommitState::Ready;
    conn.set_transaction_state(TransactionState::none());
  } else if (c->mv_store()) {
    // The views kept by their circuits write their rows into the store's
    // transaction, which then commits them with the tables' rows.
    if (state.commit_state == CommitState::Ready && schema::circuit_views_built() &&
        c->mv_tx_id()) {
      auto merged = c->commit_view_changes();
      if (!merged.ok()) {
        rollback_all(*this, pager);
        return ombry::err(std::move(merged).error());
      }
    }
    // Commits the store's transaction and ends the read snapshot; a commit
    // refused for a conflict has already rolled the transaction back.
    auto committed = mvcc_mode::commit(*c, *pager);
    if (!committed.ok()) {
      rollback_all(*this, pager);
      return ombry::err(std::move(committed).error());
    }
  } else if (kind == TransactionState::Kind::Read) {
    conn.set_transaction_state(TransactionState::none());
    TRY(pager->clear_savepoints());
    pager->end_read_tx();
  }
  if (c->auto_commit()) {
    // The statement's own transaction ended here.
    if (kind != TransactionState::Kind::None) c->set_defer_foreign_keys(false);
    return commit_attached(state);
  }
  publish_changes(*this, state);
  return R::Done();
}

VResult<io::IOResult<void>> Program::commit_attached(ProgramState& state) const {
  using R = io::IOResult<void>;
  ConnectionPort* c = TRY(port(*this));
  auto r = TRY(c->commit_attached_write_transactions());
  if (r.is_io()) {
    state.commit_state = CommitState::CommittingAttached;
    return r;
  }
  state.commit_state = CommitState::Ready;
  // The transaction is over: so is every savepoint in it, and every
  // snapshot of another database.
  c->clear_named_savepoint_frames();
  c->end_attached_read_transactions();
  c->set_deferred_fk_violations(0);
  c->set_deferred_imm_fk_violations(0);
  c->reset_transaction_id();
  publish_changes(*this, state);
  return R::Done();
}

VResult<void> Program::abort(ProgramState& state, const Pager& pager,
                             const VarloError* error) const {
  state.active_op_state.clear();
  state.insn_phase = 0;
  state.commit_state = CommitState::Ready;
  // A VACUUM stopped half-way gives back its locks, transactions and
  // temporary database before anything else is rolled back.
  if (auto run = std::move(state.vacuum_run)) {
    state.vacuum_run.reset();
    auto cleaned = run->cleanup();
    if (!cleaned.ok()) {
      OMBRY_LOG(error, "vdbe::vacuum",
                "Failed to clean up VACUUM state during abort: " + cleaned.error().to_string());
    }
  }
  // The run already failed: a module's failing rollback adds nothing to that.
  if (connection) (void)end_vtab_transactions(*connection, false);
  // A checkpoint whose I/O failed under the interpreter never hears of it
  // again: it is abandoned here, with its locks.
  if (auto p = std::move(state.checkpoint_pager)) {
    state.checkpoint_pager.reset();
    p->cleanup_after_checkpoint_failure();
  }
  // Whatever else abort leaves to others, a subtransaction the run opened
  // ends here: a pager savepoint or subjournal left open would make every
  // later statement of the transaction fail to open its own.
  if (!connection || prepared->is_subprogram || prepared->trigger) {
    if (statement_begun(state))
      TRY(end_statement(state, pager, error != nullptr, connection.get()));
    return {};
  }
  auto& conn = connection->pager_connection();
  if (conn.nested_statement_count() > 0) {
    if (statement_begun(state))
      TRY(end_statement(state, pager, error != nullptr, connection.get()));
    return {};
  }
  if (error) {
    switch (error->kind()) {
      case VarloError::Kind::TxError:
      case VarloError::Kind::TableLocked:
      case VarloError::Kind::Busy:
      case VarloError::Kind::StatementsInProgress:
      case VarloError::Kind::BusySnapshot:
      case VarloError::Kind::SchemaUpdated:
        // The transaction stays open for a retry; only the statement's own
        // writes are undone.
        if (statement_begun(state)) TRY(end_statement(state, pager, true, connection.get()));
        return {};
      default:
        break;
    }
  }
  // Inside an explicit transaction the statement's subtransaction undoes
  // exactly the statement and the transaction stays open; a statement that
  // failed before writing has nothing to undo. In autocommit mode the
  // statement's transaction is the whole transaction.
  std::optional<std::uint8_t> resolution = state.halt_resolution;
  if (error && error->kind() == VarloError::Kind::Raise) {
    resolution = static_cast<std::uint8_t>(error->number());
  }
  // A failed statement whose rows are undone changed nothing; FAIL keeps
  // its rows and reports them.
  if (error && resolution != kResolveFail && prepared->change_cnt_on) connection->set_changes(0);
  if (error && resolution == kResolveRollback) {
    // ROLLBACK ends the transaction as a whole, explicit or not.
    if (statement_begun(state)) (void)end_statement(state, pager, true, connection.get());
    rollback_all(*this, pager);
    return {};
  }
  // The statement's deferred violations go with its changes; FAIL keeps both.
  if (error && resolution != kResolveFail && state.fk_deferred_delta != 0) {
    connection->set_deferred_fk_violations(connection->deferred_fk_violations() -
                                           state.fk_deferred_delta);
    state.fk_deferred_delta = 0;
  }
  if (error && resolution != kResolveFail && state.fk_deferred_imm_delta != 0) {
    connection->set_deferred_imm_fk_violations(connection->deferred_imm_fk_violations() -
                                               state.fk_deferred_imm_delta);
    state.fk_deferred_imm_delta = 0;
  }
  if (connection->auto_commit() && connection->mv_store() && connection->mv_tx_id()) {
    return end_shared_mvcc_run(*this, state, pager, error,
                               error != nullptr && resolution == kResolveFail);
  }
  if (statement_begun(state)) {
    auto ended = end_statement(state, pager, error != nullptr, connection.get());
    // A statement whose changes could not be undone on their own must not
    // leave them in the open transaction: the whole transaction goes.
    if (!ended.ok() && error) rollback_all(*this, pager);
    return ended;
  }
  // Without a statement journal a storage fault may have stopped the
  // statement between its writes: the whole transaction goes, as it does
  // in autocommit mode.
  if (error && prepared->writes_unjournaled && is_storage_fault(*error)) {
    rollback_all(*this, pager);
    return {};
  }
  if (connection->auto_commit()) {
    if (error == nullptr && end_read_only_run(*this, state, pager)) return {};
    rollback_all(*this, pager);
  }
  return {};
}

// A writer asks the log to start over from its first frame when every
// frame is already in the database file and no reader needs one, so a
// long-lived handle's log does not grow without end.
constexpr std::uint8_t kWriteTxOptions = storage::WAL_TX_TRY_RESTART;

Step op_transaction(const Program& program, ProgramState& state, const Insn& i, const Pager& main) {
  const auto* k = TRY(insn_of<insn::Transaction>(i));
  if (k->tx_mode == TransactionMode::None) return advance(state);
  if (k->db == 0 && program.connection) {
    if (auto store = program.connection->mv_store()) {
      return mvcc_mode::begin(program, state, *k, main, store);
    }
  }
  // Without a multi-version store there is nothing to run concurrently.
  if (k->tx_mode == TransactionMode::Concurrent) {
    return ombry::err(
        VarloError::tx_error("Concurrent transaction mode is only supported when MVCC is enabled"));
  }
  ConnectionPort* c = TRY(port(program));
  auto pager = main;
  if (k->db != 0) pager = TRY(c->get_pager_from_database_index(k->db));
  if (!pager) return ombry::err(VarloError::internal("no such database: " + std::to_string(k->db)));
  auto& conn = c->pager_connection();
  const bool write =
      k->tx_mode == TransactionMode::Write || k->tx_mode == TransactionMode::Concurrent;
  // A handle opened read-only may share a file that others write.
  if (write && c->is_readonly(k->db)) return ombry::err(VarloError::read_only());
  if (k->db != 0 && state.insn_phase == 0) {
    // The temporary or an attached database: its snapshot and write slot
    // are taken on its own pager and end with the connection's
    // transaction, after the main database's.
    const auto& wal = pager->wal();
    const bool began_read = !wal || !wal->holds_read_lock();
    if (began_read) {
      TRY(pager->begin_read_tx());
      auto joined = c->open_named_savepoints_on(*pager);
      if (!joined.ok()) {
        (void)pager->clear_savepoints();
        pager->end_read_tx();
        return ombry::err(std::move(joined).error());
      }
    }
    if (write && !pager->holds_write_lock()) {
      auto began = pager->begin_write_tx(kWriteTxOptions);
      if (!began.ok()) {
        if (began_read) pager->end_read_tx();
        return ombry::err(std::move(began).error());
      }
      // Savepoints opened before the write lock learn where the log stood,
      // so a rollback to them drops the frames written since.
      pager->materialize_savepoint_wal_positions();
    }
    if (tx_kind(conn) == TransactionState::Kind::None) {
      conn.set_transaction_state(TransactionState::read());
    }
    if (write && !state.is_writer && !program.prepared->is_subprogram &&
        !program.prepared->trigger) {
      state.is_writer = true;
      c->add_active_writes(1);
    }
    state.insn_phase = 1;
  }
  if (state.insn_phase == 0) {
    // A transaction that so far only touched other databases is marked as
    // reading main without a snapshot of it: main's is taken now.
    const auto& main_wal = pager->wal();
    const bool no_snapshot = tx_kind(conn) == TransactionState::Kind::Read && main_wal &&
                             !main_wal->holds_read_lock() && !main_wal->holds_write_lock();
    if (tx_kind(conn) == TransactionState::Kind::None || no_snapshot) {
      TRY(pager->begin_read_tx());
      conn.set_transaction_state(TransactionState::read());
    }
    if (write && tx_kind(conn) != TransactionState::Kind::Write) {
      auto began = pager->begin_write_tx(kWriteTxOptions);
      if (!began.ok()) {
        if (c->auto_commit()) {
          pager->end_read_tx();
          conn.set_transaction_state(TransactionState::none());
        }
        return ombry::err(std::move(began).error());
      }
      pager->materialize_savepoint_wal_positions();
      conn.set_transaction_state(TransactionState::write(false));
    }
    if (write && !state.is_writer && !program.prepared->is_subprogram &&
        !program.prepared->trigger) {
      state.is_writer = true;
      c->add_active_writes(1);
    }
    state.insn_phase = 1;
  }
  if (state.insn_phase == 1) {
    if (write) {
      OMBRY_VTRY_IO(pager->maybe_allocate_page1());
      OMBRY_VTRY_IO(pager->check_writable_auto_vacuum());
    }
    state.insn_phase = 2;
  }
  std::uint32_t cookie = 0;
  if (pager->db_initialized()) cookie = OMBRY_VTRY_IO(pager->get_schema_cookie());
  if (cookie != k->schema_cookie) {
    state.insn_phase = 0;
    return ombry::err(VarloError::schema_updated());
  }
  // Inside an explicit transaction a writing statement gets its own
  // subtransaction on every database it writes, so a failure undoes
  // exactly what it wrote there.
  const bool journaled =
      k->db == 0 ? state.statement_open
                 : std::find(state.savepoint_pagers.begin(), state.savepoint_pagers.end(), pager) !=
                       state.savepoint_pagers.end();
  if (write && !c->auto_commit() && !journaled && program.prepared->needs_stmt_subtransactions &&
      program.prepared->needs_stmt_subtransactions->load()) {
    std::uint32_t db_size = 0;
    if (pager->db_initialized()) {
      db_size = OMBRY_VTRY_IO(pager->with_header(
          [](const storage::DatabaseHeader& h) { return h.database_size.get(); }));
    }
    TRY(pager->open_subjournal());
    TRY(pager->try_use_subjournal());
    auto opened = pager->open_savepoint_with_kind(storage::SavepointKind::statement(), db_size, 0);
    if (!opened.ok()) {
      pager->stop_use_subjournal();
      state.insn_phase = 0;
      return ombry::err(std::move(opened).error());
    }
    if (k->db == 0) {
      state.statement_open = true;
      state.view_changes_mark = c->view_changes_mark();
    } else {
      state.savepoint_pagers.push_back(pager);
    }
  }
  state.insn_phase = 0;
  return advance(state);
}

Step op_auto_commit(const Program& program, ProgramState& state, const Insn& i,
                    const Pager& pager) {
  const auto* k = TRY(insn_of<insn::AutoCommit>(i));
  if (program.prepared->trigger || program.prepared->is_subprogram) return advance(state);
  ConnectionPort* c = TRY(port(program));
  if (state.commit_state != CommitState::Ready) {
    auto r = program.commit_txn(state, pager);
    if (!r.ok()) {
      c->set_auto_commit(false);
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
    c->set_defer_foreign_keys(false);
    return InsnFunctionStepResult::done();
  }
  if (k->auto_commit) {
    if (c->auto_commit()) {
      return ombry::err(VarloError::tx_error(k->rollback
                                                 ? "cannot rollback - no transaction is active"
                                                 : "cannot commit - no transaction is active"));
    }
    if (k->rollback) {
      rollback_all(program, pager);
      return InsnFunctionStepResult::done();
    }
    // Outstanding deferred violations keep the transaction open.
    if (c->foreign_keys_enabled() &&
        c->deferred_fk_violations() + c->deferred_imm_fk_violations() > 0) {
      return ombry::err(
          VarloError::foreign_key_constraint("deferred foreign key constraint failed"));
    }
    // The transaction stays open until its commit is under way: a failure
    // before it leaves the connection inside the same, consistent
    // transaction, so ROLLBACK still works and nothing is committed later
    // by accident.
    c->set_auto_commit(true);
    auto r = program.commit_txn(state, pager);
    if (!r.ok()) {
      // A refused multi-version commit has ended the transaction, and so
      // has a commit whose view merge failed and rolled it back.
      const bool still_open = c->mv_store()
                                  ? static_cast<bool>(c->mv_tx_id())
                                  : tx_kind(c->pager_connection()) != TransactionState::Kind::None;
      if (still_open) c->set_auto_commit(false);
      return ombry::err(std::move(r).error());
    }
    if (r.value().is_io()) {
      state.commit_state = CommitState::Committing;
      return InsnFunctionStepResult::wait(std::move(r.value()).io());
    }
    c->set_defer_foreign_keys(false);
    return InsnFunctionStepResult::done();
  }
  if (k->rollback) {
    return ombry::err(VarloError::internal(
        "Insn::AutoCommit { auto_commit: false, rollback: true } is not valid"));
  }
  if (!c->auto_commit()) {
    return ombry::err(VarloError::tx_error("cannot start a transaction within a transaction"));
  }
  c->set_auto_commit(false);
  return InsnFunctionStepResult::done();
}

Step op_savepoint(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::Savepoint>(i));
  ConnectionPort* c = TRY(port(program));
  // A RELEASE that commits and waits for the commit's I/O comes back here;
  // the commit resumes where it stood.
  if (state.commit_state != CommitState::Ready) {
    Insn commit = insn::AutoCommit{true, false};
    return op_auto_commit(program, state, commit, pager);
  }
  if (!pager) return ombry::err(VarloError::internal("savepoint without a main database"));
  auto& conn = c->pager_connection();
  if (conn.nested_statement_count() < 1 && c->active_writes() >= 1) {
    switch (k->op) {
      case SavepointOp::Begin:
        return ombry::err(VarloError::statements_in_progress("cannot open savepoint"));
      case SavepointOp::Release:
        return ombry::err(VarloError::statements_in_progress("cannot release savepoint"));
      case SavepointOp::RollbackTo:
        return ombry::err(VarloError::statements_in_progress("cannot rollback savepoint"));
    }
  }
  switch (k->op) {
    case SavepointOp::Begin: {
      const bool starts_transaction = c->auto_commit();
      bool began_read = false;
      if (tx_kind(conn) == TransactionState::Kind::None) {
        TRY(pager->begin_read_tx());
        conn.set_transaction_state(TransactionState::read());
        began_read = true;
      }
      // Leaves a transaction this savepoint began as it was before it.
      auto undo_read = [&] {
        if (!began_read) return;
        pager->end_read_tx();
        conn.set_transaction_state(TransactionState::none());
      };
      std::uint32_t db_size = 0;
      if (pager->db_initialized()) {
        auto size = pager->with_header(
            [](const storage::DatabaseHeader& h) { return h.database_size.get(); });
        if (!size.ok()) {
          undo_read();
          return ombry::err(std::move(size).error());
        }
        // The read tx stays while page 1 comes in; the instruction runs
        // again and finds it.
        if (size.value().is_io()) return InsnFunctionStepResult::wait(std::move(size.value()).io());
        db_size = std::move(size.value()).value();
      }
      auto opened = pager->open_subjournal();
      if (opened.ok()) {
        opened = pager->open_savepoint_with_kind(
            storage::SavepointKind::named(k->name, starts_transaction), db_size, 0);
      }
      if (!opened.ok()) {
        undo_read();
        return ombry::err(std::move(opened).error());
      }
      using Mirror = ConnectionPort::SavepointMirror;
      auto mirrored = c->mirror_named_savepoint(Mirror::Begin, k->name, starts_transaction);
      if (!mirrored.ok()) {
        (void)c->mirror_named_savepoint(Mirror::Release, k->name, starts_transaction);
        (void)pager->release_named_savepoint(k->name);
        undo_read();
        return ombry::err(std::move(mirrored).error());
      }
      auto pushed = c->push_named_savepoint_frame(k->name, starts_transaction);
      if (!pushed.ok()) {
        (void)c->mirror_named_savepoint(Mirror::Release, k->name, starts_transaction);
        (void)pager->release_named_savepoint(k->name);
        undo_read();
        return ombry::err(std::move(pushed).error());
      }
      if (starts_transaction) c->set_auto_commit(false);
      return advance(state);
    }
    case SavepointOp::Release: {
      const auto outcome = TRY(pager->release_named_savepoint(k->name));
      if (outcome == storage::ReleaseSavepointResult::NotFound) {
        return ombry::err(VarloError::tx_error("no such savepoint: " + k->name));
      }
      c->release_named_savepoint_frame(k->name);
      TRY(c->mirror_named_savepoint(ConnectionPort::SavepointMirror::Release, k->name, false));
      if (outcome == storage::ReleaseSavepointResult::Released) return advance(state);
      // The outermost savepoint began the transaction: releasing it commits,
      // exactly as COMMIT does.
      Insn commit = insn::AutoCommit{true, false};
      return op_auto_commit(program, state, commit, pager);
    }
    case SavepointOp::RollbackTo: {
      const auto found = TRY(pager->rollback_to_named_savepoint(k->name));
      if (!found) return ombry::err(VarloError::tx_error("no such savepoint: " + k->name));
      TRY(c->mirror_named_savepoint(ConnectionPort::SavepointMirror::RollbackTo, k->name, false));
      TRY(c->rollback_to_named_savepoint_frame(k->name));
      // The header's cookie is read again by the next transaction step.
      pager->set_schema_cookie(std::nullopt);
      return advance(state);
    }
  }
  return advance(state);
}

namespace {

// The error of a Halt with a non-zero code.
VarloError halt_error(std::size_t err_code, const std::string& description) {
  switch (err_code) {
    case 1:
      return VarloError::internal(description);
    case 13:
      return VarloError::database_full(description);
    case 19:  // a constraint the description names in full
      return VarloError::constraint(description + " (19)");
    case 275:
      return VarloError::constraint("CHECK constraint failed: " + description + " (19)");
    case 787:
      return VarloError::foreign_key_constraint(description);
    case 1299:
      return VarloError::constraint("NOT NULL constraint failed: " + description + " (19)");
    case 1555:  // a primary key reports like a unique key
    case 2067:
      return VarloError::constraint("UNIQUE constraint failed: " + description + " (19)");
    case 1811:
      return VarloError::constraint(description);
    default:
      return VarloError::constraint("undocumented halt error code " + std::to_string(err_code));
  }
}

bool is_top_level(const Program& program) {
  return program.connection && !program.prepared->trigger && !program.prepared->is_subprogram;
}

// Ends the run as a normal halt does: the statement's subtransaction is
// released and, in autocommit mode, the transaction committed.
// FAIL keeps a statement's earlier rows only when they leave no immediate
// foreign-key violation behind; else the statement is undone for that. In
// autocommit mode the kept rows are committed at once, so a deferred
// violation they leave fails that commit and the transaction goes.
VResult<void> fail_keeps_keys(const Program& program, const ProgramState& state) {
  if (!program.connection->foreign_keys_enabled()) return {};
  if (state.fk_immediate > 0) {
    return ombry::err(
        VarloError::foreign_key_constraint("immediate foreign key constraint failed"));
  }
  if (program.connection->auto_commit() &&
      program.connection->deferred_fk_violations() +
              program.connection->deferred_imm_fk_violations() >
          0) {
    return ombry::err(VarloError::foreign_key_constraint("deferred foreign key constraint failed"));
  }
  return {};
}

Step finish_statement(const Program& program, ProgramState& state, const Pager& pager) {
  TRY(end_statement(state, pager, false, program.connection.get()));
  if (!program.connection->auto_commit()) {
    publish_changes(program, state);
    return InsnFunctionStepResult::done();
  }
  auto r = program.commit_txn(state, pager);
  if (!r.ok()) return ombry::err(std::move(r).error());
  if (r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
  return InsnFunctionStepResult::done();
}

}  // namespace

Step keep_changes_for_fail(const Program& program, ProgramState& state, const Pager& pager) {
  if (!is_top_level(program) || program.connection->pager_connection().nested_statement_count()) {
    return InsnFunctionStepResult::done();
  }
  TRY(fail_keeps_keys(program, state));
  state.halt_resolution = kResolveFail;
  return finish_statement(program, state, pager);
}

namespace {

Step halt(const Program& program, ProgramState& state, const Pager& pager, std::size_t err_code,
          const std::string& description, const std::optional<ResolveType>& on_error) {
  if (err_code != 0) {
    if (on_error && static_cast<int>(*on_error) == kResolveIgnore) {
      return ombry::err(VarloError::raise_ignore());
    }
    // A constraint named with its own FAIL or ROLLBACK carries it; else the
    // statement's OR clause decides (ABORT when it names none).
    // A foreign-key failure is not the OR clause's: it undoes the statement.
    const std::uint8_t resolution = on_error ? static_cast<std::uint8_t>(*on_error)
                                    : err_code == 787
                                        ? kResolveAbort
                                        : static_cast<std::uint8_t>(program.prepared->resolve_type);
    state.halt_resolution = resolution;
    if (resolution == kResolveFail && is_top_level(program) &&
        program.connection->pager_connection().nested_statement_count() == 0) {
      // FAIL keeps what the statement wrote before this row: the statement
      // ends as if it had halted normally, then reports the failure.
      TRY(fail_keeps_keys(program, state));
      auto kept = TRY(finish_statement(program, state, pager));
      if (kept.kind == InsnFunctionStepResult::Kind::IO) return kept;
    }
    if (on_error) return ombry::err(VarloError::raise(resolution, description));
    return ombry::err(halt_error(err_code, description));
  }
  if (on_error && static_cast<int>(*on_error) == kResolveIgnore) {
    return ombry::err(VarloError::raise_ignore());
  }
  if (!is_top_level(program)) return InsnFunctionStepResult::done();
  if (state.commit_state == CommitState::Ready && program.connection->foreign_keys_enabled()) {
    // Violations still counted at the end fail the statement; in autocommit
    // mode the deferred ones do too, as its commit would.
    if (state.fk_immediate > 0) {
      return ombry::err(
          VarloError::foreign_key_constraint("immediate foreign key constraint failed"));
    }
    if (program.connection->auto_commit() &&
        program.connection->deferred_fk_violations() +
                program.connection->deferred_imm_fk_violations() >
            0) {
      return ombry::err(
          VarloError::foreign_key_constraint("deferred foreign key constraint failed"));
    }
  }
  return finish_statement(program, state, pager);
}

}  // namespace

Step op_halt(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::Halt>(i));
  std::string description = k->description;
  if (k->description_reg) {
    Register* r = TRY(state.reg(*k->description_reg));
    if (!r->is_value()) {
      return ombry::err(VarloError::internal("register holds unexpected value: " + r->debug()));
    }
    description = r->value().display();
  }
  return halt(program, state, pager, k->err_code, description, k->on_error);
}

Step op_halt_if_null(const Program& program, ProgramState& state, const Insn& i,
                     const Pager& pager) {
  const auto* k = TRY(insn_of<insn::HaltIfNull>(i));
  if (!TRY(state.value_at(k->target_reg)).is_null()) return advance(state);
  return halt(program, state, pager, k->err_code, k->description, std::nullopt);
}

}  // namespace qorda_core::vdbe
