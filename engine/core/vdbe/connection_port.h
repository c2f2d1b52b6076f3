// ConnectionPort: the narrow surface through which a running program reaches
// up into the connection that runs it (interrupt and close flags, progress
// handler, transaction state, change counters, the schema catalogue and its
// changes, nested statements). The connection layer implements it; the
// interpreter holds it through Program and never links the connection, as
// the B-tree reaches the pager only through PagerPort. Called on the
// statement's thread only, except is_interrupted, which another thread's
// interrupt sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/storage/pager.h"
#include "engine/core/types/record.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/capture_info.h"

namespace qorda_core::schema {
class Schema;
struct Trigger;
struct VirtualTable;
}  // namespace qorda_core::schema

namespace qorda_core::mvcc {
class MvStore;
}  // namespace qorda_core::mvcc

namespace qorda_core::vtab {
class VTabHost;
class VTabModuleRegistry;
}  // namespace qorda_core::vtab

namespace qorda_core::vdbe {

class CollationLookup;
class PreparedProgram;

// What the sequence functions read of a sequence: its name as the
// catalogue keeps it and its bounds.
struct SequenceInfo {
  std::string name;
  std::int64_t min_value = 0;
  std::int64_t max_value = 0;
};

// A statement an instruction prepared on its own connection and runs inside
// the connection's current transaction (it never commits on its own).
// Stepping never blocks: IO hands back the completion to wait for when
// there is one.
class NestedStatement {
 public:
  enum class Step : std::uint8_t { Done, Row, IO, Interrupt, Busy };
  virtual ~NestedStatement() = default;
  virtual VResult<Step> step() = 0;
  // Column `i` of the current row (after Row), NULL past the row's end.
  virtual types::Value column(std::size_t i) const = 0;
  // The completion the last IO waits for; none when the caller just steps
  // again.
  virtual std::optional<io::IOCompletions> take_pending_io() = 0;
};

// A running VACUUM (in place or INTO a file), kept in the program state
// between the calls of its instruction. Stepping never blocks on the
// connection's own I/O: IO hands back the completion to wait for.
class VacuumRun {
 public:
  enum class Kind : std::uint8_t { Into, InPlace };
  virtual ~VacuumRun() = default;
  virtual Kind kind() const = 0;
  // Runs as far as it can: done (the instruction goes on) or I/O pending.
  virtual VResult<io::IOResult<void>> step() = 0;
  // Gives back whatever the run still holds after a failure or an abort
  // (transactions, locks, the temporary database); called once.
  virtual VResult<void> cleanup() = 0;
};

class ConnectionPort {
 public:
  virtual ~ConnectionPort() = default;

  // Flags read once per instruction.
  virtual bool is_interrupted() const = 0;
  virtual bool is_closed() const = 0;
  // The progress handler: true when one is installed with interval N > 0,
  // insn_count is a multiple of N and the handler asks to interrupt.
  virtual bool should_interrupt_for_progress(std::uint64_t insn_count) = 0;
  // The connection's instruction trace to standard error is switched on.
  virtual bool trace_enabled() const = 0;
  // The flags behind is_interrupted and is_closed, so the interpreter reads
  // them per instruction without a call; null where a port keeps no such
  // flag (then it asks the calls above).
  virtual const std::atomic<bool>* interrupt_flag() const { return nullptr; }
  virtual const std::atomic<bool>* closed_flag() const { return nullptr; }
  // False when no progress handler is installed, so no instruction needs
  // to ask should_interrupt_for_progress.
  virtual bool has_progress_handler() const { return true; }

  // The connection as its pager sees it (transaction state, sync mode,
  // schema publication on commit).
  virtual storage::PagerConnection& pager_connection() = 0;
  // The pager of database `db` (0 main, 1 temp, 2... attached); null when
  // there is no such database.
  virtual std::shared_ptr<storage::Pager> pager_for_database(std::size_t db) = 0;
  // The identity of the connection's database and its schema generation,
  // stamped on programs prepared on it.
  virtual std::uintptr_t database_identity() const = 0;
  virtual std::uint64_t schema_generation() const = 0;
  // Statements of the engine's own being prepared or run (they may touch
  // the engine's internal tables); 0 without a connection.
  virtual std::int32_t internal_statements() const { return 0; }

  // Autocommit mode (true outside BEGIN ... COMMIT).
  virtual bool auto_commit() const = 0;
  virtual void set_auto_commit(bool on) = 0;

  // Change counters: changes() of the last statement, total_changes(),
  // last_insert_rowid().
  virtual std::int64_t changes() const = 0;
  virtual std::int64_t total_changes() const = 0;
  virtual void set_changes(std::int64_t n) = 0;
  virtual void add_total_changes(std::int64_t n) = 0;
  virtual std::int64_t last_insert_rowid() const = 0;
  virtual void set_last_insert_rowid(std::int64_t rowid) = 0;

  // The schema the connection compiles against (database `db`), shared.
  virtual std::shared_ptr<const schema::Schema> schema(std::size_t db) const = 0;
  // A private copy of the schema of `db` that the running statement may
  // change; the connection makes it once per transaction and publishes it
  // when the transaction commits, or drops it on rollback.
  virtual VResult<schema::Schema*> schema_for_change(std::size_t db) = 0;
  // Rebuilds database `db`'s catalogue from its schema table, the rows
  // matching `where_clause` only when one is given. Runs the schema query
  // with the connection's nested-statement machinery.
  virtual VResult<void> reparse_schema(std::size_t db,
                                       const std::optional<std::string>& where_clause) = 0;

  // The connection's registered collations for comparisons; null when none.
  virtual const CollationLookup* collations() const = 0;

  // -- Named savepoints: the connection's stack of frames, each with the
  // schema the connection had when the savepoint was opened.
  // Pushes a frame for SAVEPOINT `name`.
  virtual VResult<void> push_named_savepoint_frame(std::string name, bool starts_transaction) = 0;
  // Drops the newest frame named `name` and every newer one; the oldest
  // frame stays when it started the transaction (the commit that follows
  // clears the stack).
  virtual void release_named_savepoint_frame(std::string_view name) = 0;
  // Drops the frames newer than the newest one named `name`, which stays,
  // and puts its schema back; false when there is no such frame.
  virtual VResult<bool> rollback_to_named_savepoint_frame(std::string_view name) = 0;
  // COMMIT and ROLLBACK end every savepoint.
  virtual void clear_named_savepoint_frames() = 0;
  // The same savepoint on the temporary and attached databases that take
  // part in the transaction (those holding a snapshot), so ROLLBACK TO
  // undoes their changes too. A failed begin leaves none of it behind.
  enum class SavepointMirror : std::uint8_t { Begin, Release, RollbackTo };
  virtual VResult<void> mirror_named_savepoint(SavepointMirror op, std::string_view name,
                                               bool starts_transaction) {
    (void)op, (void)name, (void)starts_transaction;
    return {};
  }
  // The transaction's change-capture id: the first caller of a
  // transaction fixes it (-1 leaves it unset), later callers read it; the
  // end of the transaction forgets it.
  virtual std::int64_t take_transaction_id(std::int64_t candidate) { return candidate; }
  virtual void reset_transaction_id() {}
  // Extension libraries: whether SQL may load them on this connection, and
  // the load itself, of a path the caller named.
  virtual bool load_extension_allowed() const { return false; }
  virtual VResult<void> load_extension(std::string_view path) {
    (void)path;
    return ombry::err(VarloError::extension("loading extension libraries is not supported yet"));
  }
  // A temporary or attached database that joins the transaction after
  // savepoints were opened gets every one of them, oldest first.
  virtual VResult<void> open_named_savepoints_on(storage::Pager& pager) {
    (void)pager;
    return {};
  }
  // The number of statements of the connection that are writing now.
  virtual std::int32_t active_writes() const = 0;
  // The number of the connection's own statements that have started and
  // not yet finished or been reset.
  virtual std::int32_t active_statements() const { return 0; }
  // A statement began (1) or stopped (-1) writing.
  virtual void add_active_writes(std::int32_t delta) { (void)delta; }
  // The database was opened for reading only.
  virtual bool read_only() const = 0;
  // PRAGMA foreign_keys, and the deferred foreign-key violations of the
  // open transaction (zero outside one).
  virtual bool foreign_keys_enabled() const { return false; }
  // PRAGMA temp_store: 0 default, 1 file, 2 memory (spill files and budgets).
  virtual std::uint8_t temp_store() const { return 0; }
  virtual std::int64_t deferred_fk_violations() const { return 0; }
  virtual void set_deferred_fk_violations(std::int64_t n) { (void)n; }
  // PRAGMA defer_foreign_keys, and the immediate keys' violations it holds
  // back until commit; both end with the transaction.
  virtual bool defer_foreign_keys() const { return false; }
  virtual void set_defer_foreign_keys(bool on) { (void)on; }
  virtual std::int64_t deferred_imm_fk_violations() const { return 0; }
  virtual void set_deferred_imm_fk_violations(std::int64_t n) { (void)n; }
  // As pager_for_database, with the reason when there is none (making the
  // temporary database on its first use can fail).
  virtual VResult<std::shared_ptr<storage::Pager>> get_pager_from_database_index(std::size_t db) {
    auto p = pager_for_database(db);
    if (!p) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
    return p;
  }
  // The temporary database has been made (its schema may hold tables).
  virtual bool has_temp_objects() const { return false; }
  // Database `db` (0 main, 1 temp, 2 and up attached) can only be read.
  virtual bool is_readonly(std::size_t db) const { return db == 0 && read_only(); }
  // The trigger whose body a subprogram runs: pushed before the body and
  // popped on each of its endings.
  virtual void start_trigger_execution(std::shared_ptr<const schema::Trigger> trigger) {
    (void)trigger;
  }
  virtual void end_trigger_execution() {}

  // -- Attached databases (indexes 2 and up). A connection without them
  // keeps the defaults.
  // The index of the database attached as `lowered_name`; none when there
  // is none ("main" and "temp" are not attached names).
  virtual std::optional<std::size_t> attached_database_index(std::string_view lowered_name) const {
    (void)lowered_name;
    return std::nullopt;
  }
  // The ids of the attached databases, ascending (main and temp excluded).
  virtual std::vector<std::size_t> attached_database_ids() const { return {}; }
  // The name of database `db`: "main", "temp" or its attach name.
  virtual std::optional<std::string> database_name(std::size_t db) const {
    if (db == 0) return std::string("main");
    if (db == 1) return std::string("temp");
    return std::nullopt;
  }
  // ATTACH and DETACH, as the attach() and detach() functions run them.
  virtual VResult<void> attach_database(std::string_view path, std::string_view alias) {
    (void)path;
    (void)alias;
    return ombry::err(VarloError::internal("ATTACH needs a connection"));
  }
  virtual VResult<void> detach_database(std::string_view name) {
    (void)name;
    return ombry::err(VarloError::internal("DETACH needs a connection"));
  }
  // The transaction on the main database ended: so do the read snapshots
  // the connection took on attached databases.
  virtual void end_attached_read_transactions() {}
  // Commits the write transactions of the temporary and attached databases,
  // in index order, after the main database committed: resumable (IO means
  // call again; databases already committed are skipped). Each one's schema
  // changes are published as it commits.
  virtual VResult<io::IOResult<void>> commit_attached_write_transactions() {
    return io::IOResult<void>();
  }
  // Rolls back every transaction of the temporary and attached databases
  // and drops their uncommitted schema changes.
  virtual void rollback_attached_transactions() {}

  // -- Sequences. find_sequence takes "name" (main) or "db.name" (split at
  // the first dot), any ASCII case; ParseError 'sequence "{}" does not
  // exist' with the text as given. The current values are this
  // connection's own, by ASCII-lower-cased name, never stored.
  virtual VResult<SequenceInfo> find_sequence(std::string_view name) const {
    return ombry::err(VarloError::parse("sequence \"" + std::string(name) + "\" does not exist"));
  }
  virtual std::optional<std::int64_t> get_sequence_currval(std::string_view name) const {
    (void)name;
    return std::nullopt;
  }
  virtual void set_sequence_currval(std::string_view name, std::int64_t value) {
    (void)name;
    (void)value;
  }
  virtual void clear_sequence_currval(std::string_view name) { (void)name; }

  // -- Virtual tables. A connection without them keeps the defaults.
  // What built-in table cursors may ask of the connection; null for none.
  virtual vtab::VTabHost* vtab_host() { return nullptr; }
  // The modules registered on the connection; null for none.
  virtual const vtab::VTabModuleRegistry* vtab_modules() const { return nullptr; }
  // A new connection record of the extension ABI through which a module's
  // cursor runs SQL on this connection; it owns what it points at and stops
  // working once the connection is gone. Null for none.
  virtual std::shared_ptr<void> open_vtab_sql_handle() { return nullptr; }
  // The map of the tables created on this connection, by exact name: enter
  // replaces an entry of the same name; remove hands the entry back (null
  // when there is none).
  virtual void enter_created_vtab(std::shared_ptr<const schema::VirtualTable> table) {
    (void)table;
  }
  virtual std::shared_ptr<const schema::VirtualTable> remove_created_vtab(std::string_view name) {
    (void)name;
    return nullptr;
  }
  virtual std::shared_ptr<const schema::VirtualTable> created_vtab_by_id(std::uint64_t id) const {
    (void)id;
    return nullptr;
  }
  // The module transactions of the open transaction: add answers whether
  // the table was not in the set yet; take empties the set.
  virtual bool add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> table) {
    (void)table;
    return false;
  }
  virtual std::vector<std::shared_ptr<const schema::VirtualTable>> take_vtab_transactions() {
    return {};
  }

  // -- Change capture. The setting is read when a statement compiles and
  // replaced when a statement that changed it ends; a new one recompiles
  // the connection's statements.
  virtual std::optional<CaptureDataChangesInfo> capture_data_changes_info() const {
    return std::nullopt;
  }
  virtual void set_capture_data_changes_info(std::optional<CaptureDataChangesInfo> info) {
    (void)info;
  }
  // `sql` prepared as the engine's own statement on this connection.
  virtual VResult<std::unique_ptr<NestedStatement>> prepare_nested_statement(std::string_view sql) {
    (void)sql;
    return ombry::err(VarloError::internal("nested statements need a connection"));
  }
  // -- Materialized views kept by their circuits (only asked once such a
  // view exists, schema::circuit_views_built). The row-change instructions
  // hand over each row they write (+1) or remove (-1) in a main-database
  // table; the connection records it for every such view that reads the
  // table. `record` is the row as stored, without its rowid.
  virtual VResult<void> record_view_change(std::string_view table, std::int64_t rowid,
                                           const types::ImmutableRecord& record,
                                           std::int64_t weight) {
    (void)table, (void)rowid, (void)record, (void)weight;
    return {};
  }
  // Whether `table` is read by such a view, so the instructions capture
  // the rows they replace or remove only where they must.
  virtual bool view_reads_table(std::string_view table) const {
    (void)table;
    return false;
  }
  // How many changes are recorded, and going back to such a count when a
  // statement alone is undone.
  virtual std::uint64_t view_changes_mark() const { return 0; }
  virtual void rollback_view_changes_to(std::uint64_t mark) { (void)mark; }
  // The transaction's end: the commit runs each touched view's changes
  // through its circuit into its rows (an error fails the commit); a
  // rollback drops them.
  virtual VResult<void> commit_view_changes() { return {}; }
  virtual void clear_view_changes() {}
  // A read cursor on the B-tree at `root` of the view `table`, which sees
  // the transaction's own changes; `cursor` itself for any other table.
  virtual VResult<std::unique_ptr<storage::btree::CursorTrait>> open_view_read_cursor(
      std::string_view table, std::unique_ptr<storage::btree::CursorTrait> cursor) {
    (void)table;
    return cursor;
  }
  // Fills the new view `view` from its base tables through its circuit,
  // writing its rows through `rows`; resumable.
  virtual VResult<io::IOResult<void>> populate_materialized_view(
      std::string_view view, storage::btree::CursorTrait& rows) {
    (void)view, (void)rows;
    return ombry::err(VarloError::internal("populating a view needs a connection"));
  }
  // A new in-place VACUUM of database `db` and a new VACUUM INTO of the
  // database named `schema` into `path`; a VACUUM INTO that has nothing to
  // write (the temporary database) gives no run.
  virtual VResult<std::unique_ptr<VacuumRun>> start_vacuum(std::size_t db) {
    (void)db;
    return ombry::err(VarloError::internal("VACUUM needs a connection"));
  }
  virtual VResult<std::unique_ptr<VacuumRun>> start_vacuum_into(std::string_view schema,
                                                                std::string_view path) {
    (void)schema;
    (void)path;
    return ombry::err(VarloError::internal("VACUUM INTO needs a connection"));
  }

  // -- Multi-version mode of the main database. The store is null outside
  // it. The connection's open transaction in the store lives from the
  // first Transaction instruction of a transaction to its commit or
  // rollback; `concurrent` marks one begun by BEGIN CONCURRENT, whose
  // writes never take the store's exclusive slot.
  virtual std::shared_ptr<mvcc::MvStore> mv_store() const { return nullptr; }
  virtual std::optional<std::uint64_t> mv_tx_id() const { return std::nullopt; }
  virtual bool mv_tx_concurrent() const { return false; }
  virtual void set_mv_tx(std::optional<std::uint64_t> id, bool concurrent) {
    (void)id;
    (void)concurrent;
  }
  // Switches the main database into multi-version mode (true) or back to
  // the write-ahead log (false), blocking; only outside a transaction.
  virtual VResult<void> switch_journal_mode_mvcc(bool on) {
    (void)on;
    return ombry::err(VarloError::internal("journal mode switches need a connection"));
  }
  // Folds the store's committed versions into the B-tree file and empties
  // the logical log, blocking; Busy while a transaction is open.
  virtual VResult<void> checkpoint_mv_store() {
    return ombry::err(VarloError::internal("MVCC not enabled"));
  }
};

}  // namespace qorda_core::vdbe
