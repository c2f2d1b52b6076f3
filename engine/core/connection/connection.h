// A Connection is one client's handle on an open Database: statements are
// prepared on it, run their programs against its pager and read and write
// its transaction state and settings. It is held through a shared handle by
// the caller and by every Statement made on it, so it lives until the last
// of them is dropped. Mutable fields are atomics or sit behind their own
// lock: one thread drives a connection at a time, but its handle may move.
//
// prepare compiles only the first statement of a text (consumed_len says
// where it ended); execute runs every statement of a text in order, each
// compiled after the previous one ran. Every entry point refuses a closed
// connection with InternalError "Connection closed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/connection/step_result.h"
#include "engine/core/connection/vm_port.h"
#include "engine/core/error/error.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/io/clock.h"
#include "engine/core/io/encryption.h"
#include "engine/core/schema/analyze_stats.h"
#include "engine/core/schema/sequence.h"
#include "engine/core/storage/pager.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vtab/internal.h"

namespace qorda_core::mvcc {
class MvStore;
}  // namespace qorda_core::mvcc

namespace qorda_core {

class Database;
class Statement;
struct ReparseSchemaInner;

// Sequence objects a schema rebuild takes over instead of reading their
// backing tables, by lower-cased name.
using KeptSequences = std::map<std::string, std::shared_ptr<const schema::Sequence>>;

// Where a schema rebuild stands, in the order it goes through them.
enum class ReparsePhase : std::uint8_t { Building, Sequences, CustomTypes, RefreshAnalyzeStats };

// The progress of one schema rebuild, kept by the caller between calls of
// Connection::reparse_schema_nonblock: empty before the first call and after
// the rebuild finished. Dropping a state that still holds an unfinished
// rebuild gives the connection back the schema it had before.
struct ReparseSchemaState {
  std::unique_ptr<ReparseSchemaInner> inner;

  ReparseSchemaState();
  ReparseSchemaState(ReparseSchemaState&&) noexcept;
  ReparseSchemaState& operator=(ReparseSchemaState&&) noexcept;
  ~ReparseSchemaState();
  // None when empty.
  std::optional<ReparsePhase> phase() const;
};

// The library file an extension path names: the path itself when it
// exists; else, unless it already ends in ".so", ".dll" or ".dylib", the
// path with its extension set to "so" when that exists. ExtensionError
// "Extension file not found: <path>" otherwise.
VResult<std::string> resolve_ext_path(std::string_view path);

// What a statement does when the database is busy: report it at once, or
// retry with the back-off table until the total wait would pass `timeout`.
struct BusyHandler {
  std::optional<std::chrono::nanoseconds> timeout;  // none: no handler
};

// The back-off of one run of a statement that met a busy database: the
// waits grow along a fixed table (1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50,
// then 100 ms) until the total would pass the handler's timeout.
struct BusyHandlerState {
  io::MonotonicInstant deadline;
  std::uint64_t retry_index = 0;
  // Whether to retry under `handler`; if so the statement waits until the
  // new deadline, counted from `now`.
  bool invoke(const BusyHandler& handler, io::MonotonicInstant now);
};

class Connection : public storage::PagerConnection,
                   public vdbe::CollationLookup,
                   public vtab::VTabHost,
                   public std::enable_shared_from_this<Connection> {
 public:
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // -- Preparing and running SQL ----------------------------------------------
  // The first statement of `sql`; InvalidArgument "The supplied SQL string
  // contains no statements" for a text without one.
  VResult<std::unique_ptr<Statement>> prepare(std::string_view sql);
  VResult<std::unique_ptr<Statement>> prepare_with_origin(std::string_view sql,
                                                          PrepareOrigin origin);
  // As prepare, but none (no error) for a text without a statement.
  VResult<std::optional<std::unique_ptr<Statement>>> query(std::string_view sql);
  // Runs every statement of `sql` to completion, rows discarded; a failing
  // statement stops the run without undoing the ones before it.
  VResult<void> execute(std::string_view sql);
  // All rows of "PRAGMA <pragma>".
  VResult<std::vector<std::vector<types::Value>>> pragma_query(std::string_view pragma);

  // Ends the connection; its statements must not be stepped afterwards.
  // What it still holds is rolled back; the last connection of a writable
  // file syncs the log and checkpoints it for shutdown (whose error is
  // returned). Closing twice does nothing the second time. A connection
  // dropped without close releases its locks and never checkpoints.
  VResult<void> close();

  // -- Multi-version mode of the main database (connection_mvcc.cpp) ---------
  // The store is null outside the mode, and for a connection that works on
  // the B-trees beneath it (VACUUM, while it keeps every transaction out).
  std::shared_ptr<mvcc::MvStore> mv_store() const;
  bool is_mvcc_bootstrap_connection() const { return mvcc_bootstrap_.load(); }
  void set_mvcc_bootstrap_connection(bool on) { mvcc_bootstrap_.store(on); }
  std::optional<std::uint64_t> mv_tx_id() const { return mv_tx_; }
  bool mv_tx_concurrent() const { return mv_tx_concurrent_; }
  void set_mv_tx(std::optional<std::uint64_t> id, bool concurrent);
  // A new store for the main database, bootstrapped through this
  // connection: the metadata table made when missing, every B-tree's table
  // id, and the logical log replayed past what the B-trees hold.
  VResult<std::shared_ptr<mvcc::MvStore>> bootstrap_mv_store();
  // `btree` over `root` of the main database as a cursor of the
  // connection's transaction in the store (its index description kept).
  VResult<std::unique_ptr<storage::btree::CursorTrait>> wrap_for_mv_tx(
      std::int64_t root, std::unique_ptr<storage::btree::CursorTrait> btree);
  // The main schema as the connection's transaction in the store sees it,
  // its own uncommitted schema rows included.
  VResult<std::shared_ptr<schema::Schema>> read_mv_schema();
  // In or out of the mode, outside a transaction; leaving it checkpoints.
  VResult<void> switch_journal_mode_mvcc(bool on);
  // The store's committed versions into the B-trees, the logical log
  // emptied; Busy while a transaction is open.
  VResult<void> checkpoint_mv_store();
  // A blocking checkpoint of the main database's log.
  VResult<storage::CheckpointResult> checkpoint(storage::CheckpointMode mode);
  bool is_closed() const { return closed_.load(); }

  // -- State and counters -----------------------------------------------------
  const std::shared_ptr<Database>& db() const { return db_; }
  std::shared_ptr<storage::Pager> pager() const { return std::atomic_load(&pager_); }
  storage::TransactionState get_tx_state() const;
  bool auto_commit() const { return auto_commit_.load(); }
  void set_auto_commit(bool on) { auto_commit_.store(on); }
  std::int64_t last_insert_rowid() const { return last_insert_rowid_.load(); }
  void set_last_insert_rowid(std::int64_t r) { last_insert_rowid_.store(r); }
  std::int64_t changes() const { return changes_.load(); }
  std::int64_t total_changes() const { return total_changes_.load(); }
  void set_changes(std::int64_t n) { changes_.store(n); }
  void add_total_changes(std::int64_t n) { total_changes_.fetch_add(n); }
  std::uint64_t schema_generation() const { return schema_generation_.load(); }
  void bump_schema_generation() { schema_generation_.fetch_add(1); }
  std::int32_t active_statements() const { return active_statements_.load(); }
  std::int32_t internal_statements() const { return internal_statements_.load(); }
  bool rollback_only() const { return rollback_only_.load(); }
  void set_rollback_only(bool on) { rollback_only_.store(on); }

  // -- Busy handling ----------------------------------------------------------
  // Zero installs no handler; bumps schema_generation.
  void set_busy_timeout(std::chrono::nanoseconds timeout);
  BusyHandler busy_handler() const;

  // -- Settings ---------------------------------------------------------------
  bool full_column_names() const { return full_column_names_.load(); }
  bool short_column_names() const { return short_column_names_.load(); }
  void set_sync_mode(storage::SyncMode m) { sync_mode_.store(static_cast<std::uint8_t>(m)); }
  // The settings PRAGMA reads and sets; the setters store only, the PRAGMA
  // compiler bumps the schema generation where a setting changes
  // compilation.
  std::int32_t cache_size() const { return cache_size_.load(); }
  void set_cache_size(std::int32_t n) { cache_size_.store(n); }
  bool query_only() const { return query_only_.load(); }
  void set_query_only(bool on) { query_only_.store(on); }
  bool foreign_keys() const { return foreign_keys_.load(); }
  void set_foreign_keys(bool on) { foreign_keys_.store(on); }
  bool foreign_keys_enabled() const { return foreign_keys_.load(); }
  std::int64_t deferred_fk_violations() const { return deferred_fk_.load(); }
  void set_deferred_fk_violations(std::int64_t n) { deferred_fk_.store(n); }
  // PRAGMA defer_foreign_keys: until the transaction ends, immediate keys
  // count in a connection counter of their own, checked at commit. Turning
  // it off forgets what that counter holds.
  bool defer_foreign_keys() const { return defer_foreign_keys_.load(); }
  void set_defer_foreign_keys(bool on) {
    defer_foreign_keys_.store(on);
    if (!on) deferred_imm_fk_.store(0);
  }
  std::int64_t deferred_imm_fk_violations() const { return deferred_imm_fk_.load(); }
  void set_deferred_imm_fk_violations(std::int64_t n) { deferred_imm_fk_.store(n); }
  void set_full_column_names(bool on) { full_column_names_.store(on); }
  void set_short_column_names(bool on) { short_column_names_.store(on); }
  void set_data_sync_retry(bool on) { data_sync_retry_.store(on); }
  bool require_where() const { return require_where_.load(); }
  void set_require_where(bool on) { require_where_.store(on); }
  bool recursive_triggers() const { return recursive_triggers_.load(); }
  void set_recursive_triggers(bool on) { recursive_triggers_.store(on); }
  bool ignore_check_constraints() const { return ignore_check_constraints_.load(); }
  void set_ignore_check_constraints(bool on) { ignore_check_constraints_.store(on); }
  // 0 default, 1 file, 2 memory.
  std::uint8_t temp_store() const { return temp_store_.load(); }
  // A new value drops the temporary database with every TEMP object in it;
  // the next use makes a new one where the setting says. Prepared
  // statements recompile. The value already set changes nothing.
  void set_temp_store(std::uint8_t v);
  std::uint8_t sync_mode_byte() const { return sync_mode_.load(); }

  // -- PagerConnection --------------------------------------------------------
  std::int32_t nested_statement_count() const override { return nested_statements_.load(); }
  std::uint8_t transaction_state_byte() const override { return transaction_state_.load(); }
  void set_transaction_state(storage::TransactionState s) override {
    transaction_state_.store(s.encode());
  }
  storage::SyncMode sync_mode() const override;
  std::uint8_t auto_checkpoint_switch() const override { return auto_checkpoint_.load(); }
  bool data_sync_retry() const override { return data_sync_retry_.load(); }
  bool database_has_mvcc_store() const override;
  void publish_schema() override;
  void restore_committed_schema() override;

  // -- What the VM's port hands on -------------------------------------------
  // The port the programs prepared here run against; it shares the
  // connection's ownership.
  std::shared_ptr<vdbe::ConnectionPort> vm_port() {
    return std::shared_ptr<vdbe::ConnectionPort>(shared_from_this(), &vm_port_);
  }
  bool is_interrupted() const { return interrupted_.load(); }
  const std::atomic<bool>& interrupted_flag() const { return interrupted_; }
  const std::atomic<bool>& closed_flag() const { return closed_; }
  // No progress handler is offered yet.
  bool has_progress_handler() const { return false; }
  bool should_interrupt_for_progress(std::uint64_t) { return false; }
  bool trace_enabled() const { return false; }
  storage::PagerConnection& pager_connection() { return *this; }
  std::shared_ptr<storage::Pager> pager_for_database(std::size_t db);
  VResult<std::shared_ptr<storage::Pager>> get_pager_from_database_index(std::size_t db);
  std::uintptr_t database_identity() const;
  std::shared_ptr<const schema::Schema> schema(std::size_t db) const;
  VResult<schema::Schema*> schema_for_change(std::size_t db);
  VResult<void> reparse_schema(std::size_t db, const std::optional<std::string>& where_clause);
  const vdbe::CollationLookup* collations() const { return this; }

  // -- External collations ------------------------------------------------------
  // Registers `name` (ASCII case folded) as this connection's collation:
  // texts compare through `compare`; `destroy` (optional) runs once when the
  // last handle to it goes. A collation under the same name is replaced.
  // Prepared statements recompile.
  void register_external_collation(std::string_view name, void* ctx,
                                   vdbe::ExternalCollation::Fn compare,
                                   vdbe::ExternalCollation::Destroy destroy = nullptr);
  // Removes it; nothing happens for a name that is not registered here.
  void unregister_external_collation(std::string_view name);
  // ParseError "no such collation sequence: <name>" for one not registered.
  VResult<std::shared_ptr<const vdbe::ExternalCollation>> get_external_collation(
      types::CollationSeq collation) const override;

  // -- Materialized views kept by their circuits (connection_views.cpp): the
  // changes the transaction recorded under them, their commit and rollback,
  // the cursor that reads such a view, and a new view's filling.
  VResult<void> record_view_change(std::string_view table, std::int64_t rowid,
                                   const types::ImmutableRecord& record, std::int64_t weight);
  bool view_reads_table(std::string_view table) const;
  std::uint64_t view_changes_mark() const;
  void rollback_view_changes_to(std::uint64_t mark);
  VResult<void> commit_view_changes();
  void clear_view_changes();
  VResult<std::unique_ptr<storage::btree::CursorTrait>> open_view_read_cursor(
      std::string_view table, std::unique_ptr<storage::btree::CursorTrait> cursor);
  VResult<io::IOResult<void>> populate_materialized_view(std::string_view view,
                                                         storage::btree::CursorTrait& rows);

  VResult<void> push_named_savepoint_frame(std::string name, bool starts_transaction);
  void release_named_savepoint_frame(std::string_view name);
  VResult<bool> rollback_to_named_savepoint_frame(std::string_view name);
  void clear_named_savepoint_frames();
  using SavepointMirror = vdbe::ConnectionPort::SavepointMirror;
  VResult<void> mirror_named_savepoint(SavepointMirror op, std::string_view name,
                                       bool starts_transaction);
  VResult<void> open_named_savepoints_on(storage::Pager& pager);
  std::int64_t take_transaction_id(std::int64_t candidate);
  void reset_transaction_id() { transaction_id_.store(-1); }

  // -- Extension libraries ------------------------------------------------------
  // SQL's load_extension() is refused unless enabled here (the database's
  // load_extension feature sets the default).
  bool load_extension_allowed() const { return load_extension_allowed_.load(); }
  void set_load_extension_allowed(bool on) { load_extension_allowed_.store(on); }
  // Loads the library at `path` (found with resolve_ext_path):
  // its "register_extension" entry registers into this connection's symbol
  // table, and statements prepared earlier are prepared again. Loading
  // runs the library's code: SQL reaches this only when
  // load_extension_allowed().
  VResult<void> load_extension(std::string_view path);

  // -- Symbol table -------------------------------------------------------------
  // Functions, modules and index methods beyond the built-in catalogue: a
  // copy of the database's built-in set at connect, grown by extensions.
  std::vector<functions::SymbolTable::FunctionRow> get_syms_functions() const;
  std::set<std::string> get_syms_vtab_mods() const;
  // While it lives, the compiler on this thread resolves against this
  // connection's table, under its shared lock.
  class CompileSymbols {
   public:
    explicit CompileSymbols(const Connection& c);
    CompileSymbols(const CompileSymbols&) = delete;
    CompileSymbols& operator=(const CompileSymbols&) = delete;

   private:
    std::shared_lock<std::shared_mutex> lock_;
    functions::SymbolScope scope_;
  };
  std::int32_t active_writes() const { return n_active_writes_.load(); }
  void add_active_writes(std::int32_t delta) { n_active_writes_.fetch_add(delta); }
  bool read_only() const;
  bool is_readonly(std::size_t db) const;
  // The names of the open savepoints, oldest first.
  std::vector<std::string> named_savepoints() const;

  // Asks the running statement to stop at its next instruction.
  void interrupt() { interrupted_.store(true); }

  // -- Virtual tables -------------------------------------------------------------
  vtab::VTabHost* vtab_host() { return this; }
  const vtab::VTabModuleRegistry* vtab_modules() const;
  std::shared_ptr<void> open_vtab_sql_handle();
  void enter_created_vtab(std::shared_ptr<const schema::VirtualTable> table);
  std::shared_ptr<const schema::VirtualTable> remove_created_vtab(std::string_view name);
  std::shared_ptr<const schema::VirtualTable> created_vtab_by_id(std::uint64_t id) const;
  bool add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> table);
  std::vector<std::shared_ptr<const schema::VirtualTable>> take_vtab_transactions();
  VResult<std::vector<std::vector<types::Value>>> run_nested_rows(std::string_view sql) override;
  std::vector<std::pair<std::string, std::string>> custom_type_definitions() const override;
  // The module table behind a CREATE VIRTUAL TABLE row: the one this
  // connection created or already holds under the name, else one the
  // registered module makes now (entered as created here); null when the
  // module is not registered or refuses (logged).
  VResult<std::shared_ptr<const schema::VirtualTable>> connect_virtual_table(
      std::string_view name, std::string_view module_name, const std::vector<std::string>& args);
  // Table-valued functions of registered modules in the current schema;
  // a rebuilt schema gets them back unless a stored object took the name.
  std::vector<std::shared_ptr<const schema::VirtualTable>> module_function_tables() const;
  // After a library registered modules: every CREATE VIRTUAL TABLE row of
  // sqlite_schema whose table has no module yet is connected now, in the
  // connection's own schema (nothing is published to the database). A row
  // whose module still refuses prints "Warning: <text>" to standard error.
  VResult<void> reparse_schema_after_extension_load();
  // Enters a module's table-valued function into the database's catalogue
  // and this connection's, replacing a virtual table of that name; false
  // when no copy of a catalogue can be made.
  bool add_module_function_table(std::shared_ptr<const schema::VirtualTable> table);

  // -- Encryption settings and the initial page size ---------------------------
  // The page key and cipher as PRAGMA hexkey / cipher give them one at a
  // time; the second of the two installs them in this connection's pager
  // and in the database for later connections. A key is only taken for a
  // new, empty file while this is its only connection (a file with pages
  // is keyed by its open options). Key bytes are wiped once installed,
  // refused or replaced.
  VResult<void> set_encryption_key(std::vector<std::uint8_t> key);
  VResult<void> set_encryption_cipher(io::CipherMode cipher);
  VResult<void> set_encryption_context();
  VResult<void> ensure_can_change_encryption_settings() const;
  io::CipherMode encryption_cipher() const {
    return static_cast<io::CipherMode>(encryption_cipher_.load());
  }
  bool has_encryption_key() const;
  // The cipher this connection's pages are sealed with, or the one chosen
  // by PRAGMA cipher while no key is set yet.
  io::CipherMode page_cipher() const;
  // The page size of a database that has no page yet: kept as the header
  // stores it (65536 as 1) and handed to the pager. Nothing changes for a
  // size that is no power of two in 512..65536 or a file that has pages.
  VResult<void> reset_page_size(std::uint32_t size);
  std::uint16_t page_size_setting() const { return page_size_setting_.load(); }

  // -- Attached databases ---------------------------------------------------------
  // ATTACH `path` AS `alias`: the file (a path, an in-memory name or a
  // "file:" URI) is opened through the process-wide registry, so a file
  // already open is shared, and this connection gets its own pager on it.
  // Aliases fold ASCII case. Indexes start at 2; freed ones are reused
  // lowest first.
  VResult<void> attach_database(std::string_view path, std::string_view alias);
  // DETACH: refused for main and temp, for a name not attached and while
  // this connection's transaction still reads the database.
  VResult<void> detach_database(std::string_view name);
  // 0 for "main", 1 for "temp" (any case), the index of an attached name;
  // InvalidArgument "no such database: <name>" otherwise.
  VResult<std::size_t> get_database_id_by_name(std::string_view name) const;
  std::optional<std::size_t> attached_database_index(std::string_view lowered_name) const;
  std::optional<std::string> database_name(std::size_t db) const;
  std::vector<std::size_t> attached_database_ids() const;
  // (index, name, file) of every database, by index; the file of an
  // in-memory database is "".
  struct DatabaseListEntry {
    std::size_t index = 0;
    std::string name;
    std::string file;
  };
  std::vector<DatabaseListEntry> list_all_databases() const;
  void end_attached_read_transactions();
  VResult<io::IOResult<void>> commit_attached_write_transactions();
  void rollback_attached_transactions();
  VResult<vdbe::SequenceInfo> find_sequence(std::string_view name) const;
  std::optional<std::int64_t> get_sequence_currval(std::string_view name) const;
  void set_sequence_currval(std::string_view name, std::int64_t value);
  void clear_sequence_currval(std::string_view name);

  // -- Change capture ------------------------------------------------------------
  // Read under the setting's lock; a new setting recompiles the
  // connection's statements.
  std::optional<vdbe::CaptureDataChangesInfo> capture_data_changes_info() const;
  void set_capture_data_changes_info(std::optional<vdbe::CaptureDataChangesInfo> info);
  // The engine's own statement, run inside this connection's transaction:
  // while it steps the connection counts one nested statement, so its end
  // commits nothing.
  VResult<std::unique_ptr<vdbe::NestedStatement>> prepare_nested_statement(std::string_view sql);

  // -- The temporary database (index 1) -------------------------------------------
  // Made on first use: in memory under temp_store MEMORY, else as
  // "zaredav-temp.db" in a new directory ".tmp" plus six random characters
  // under QORDA_TMPDIR, else SQLITE_TMPDIR, else the system's temporary
  // directory. It lives as long as the connection; the directory goes with
  // it.
  VResult<void> ensure_temp_database();
  // The new directory; CompletionError IOError with context "tempdir".
  VResult<std::string> create_tempdir() const;
  // The directory of the temporary database; empty when it is in memory or
  // not made yet.
  std::string temp_directory() const;
  bool has_temp_database() const;
  bool has_temp_objects() const { return has_temp_database(); }

  // -- Schema freshness ---------------------------------------------------------
  // A connection compiles against its own schema; these bring it up to date
  // with what other connections committed. Both leave the schema alone while
  // a transaction is open, so a transaction never sees the schema move.
  //
  // Adopts the database's committed schema when it was built from another
  // cookie than the local one. Never reads the file.
  void maybe_update_schema();
  // Reads the cookie of the file; when it differs from the committed
  // schema's version (the file was changed behind the database's back),
  // rebuilds the schema from sqlite_schema inside a read transaction and
  // offers it to the database. A failed rebuild keeps the previous schema.
  VResult<void> maybe_reparse_schema();
  // The cookie as this connection sees it now (0 for a file without page 1).
  VResult<std::uint32_t> read_current_schema_cookie();

  // -- Schema rebuild -------------------------------------------------------------
  // Rebuilds this connection's schema from sqlite_schema through its own
  // statements, then the sequences from their backing tables, the custom
  // types (when enabled) and the ANALYZE statistics. One step: Done, IO
  // (wait for it, call again with the same state) or a failure. The result
  // goes into this connection's schema only; publishing it is the caller's
  // business. While it runs the connection compiles against the partly
  // built schema; a rebuild that fails or is dropped early puts the
  // previous schema back. The caller provides the transaction state the
  // statements run under (maybe_reparse_schema holds a read transaction).
  VResult<io::IOResult<void>> reparse_schema_nonblock(ReparseSchemaState& state);
  // Starts a rebuild for `cookie`; `kept` (when given) becomes the new
  // schema's sequences and no backing table is read.
  VResult<std::unique_ptr<ReparseSchemaInner>> init_reparse_building(
      std::uint32_t cookie, std::optional<KeptSequences> kept);
  VResult<io::IOResult<void>> drive_reparse_building(ReparseSchemaState& state);
  // The whole rebuild for a known cookie with the given sequence objects,
  // blocking on the main pager's back-end.
  VResult<void> reparse_schema_with_cookie_keeping_sequences(std::uint32_t cookie,
                                                             std::optional<KeptSequences> kept);
  // No transaction of any kind is open on the connection.
  bool has_no_open_transaction_state() const;
  bool schema_reparse_in_progress() const { return schema_reparse_in_progress_.load(); }
  // Replaces the ANALYZE statistics of this connection's main schema (a
  // copy of it when it is shared); OutOfMemory when no copy can be made.
  VResult<void> install_analyze_stats(schema::AnalyzeStats stats);

 private:
  friend class Database;
  friend class Statement;
  friend class ConnectionNestedStatement;
  friend struct ReparseSchemaInner;
  // VACUUM (connection/vacuum*.cpp) drives a connection's transaction
  // state, schema and settings directly, as a transaction instruction does.
  friend struct VacuumAccess;
  Connection(std::shared_ptr<Database> db, std::shared_ptr<storage::Pager> pager);

  std::shared_ptr<Database> db_;
  // The connection's open transaction in the main database's store.
  std::optional<std::uint64_t> mv_tx_;
  bool mv_tx_concurrent_ = false;
  std::atomic<bool> mvcc_bootstrap_{false};
  std::shared_ptr<storage::Pager> pager_;
  ConnectionVmPort vm_port_{*this};

  // The virtual tables created on this connection by exact name, and the
  // tables whose module transaction is open, by table id.
  mutable std::mutex vtab_lock_;
  std::map<std::string, std::shared_ptr<const schema::VirtualTable>, std::less<>> created_vtabs_;
  std::map<std::uint64_t, std::shared_ptr<const schema::VirtualTable>> vtab_transactions_;
  // The built-in modules with the symbol table's over them, rebuilt when
  // the schema generation moved since (registrations move it).
  mutable vtab::VTabModuleRegistry module_registry_;
  mutable std::uint64_t module_registry_generation_ = ~std::uint64_t{0};

  std::atomic<std::uint64_t> schema_generation_{0};
  std::atomic<bool> auto_commit_{true};
  std::atomic<std::uint8_t> transaction_state_{storage::TransactionState::none().encode()};
  std::atomic<bool> rollback_only_{false};
  std::atomic<std::int32_t> nested_statements_{0};
  std::atomic<std::int64_t> deferred_fk_{0};
  std::atomic<std::int64_t> deferred_imm_fk_{0};
  std::atomic<bool> defer_foreign_keys_{false};
  std::atomic<std::int32_t> active_statements_{0};
  std::atomic<std::int32_t> n_active_writes_{0};
  std::atomic<std::int32_t> internal_statements_{0};
  std::atomic<std::int64_t> last_insert_rowid_{0};
  std::atomic<std::int64_t> changes_{0};
  std::atomic<std::int64_t> total_changes_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> schema_reparse_in_progress_{false};
  std::atomic<std::int64_t> transaction_id_{-1};
  std::atomic<bool> load_extension_allowed_{false};

  mutable std::shared_mutex encryption_lock_;
  std::vector<std::uint8_t> encryption_key_;  // empty: none
  std::atomic<std::uint8_t> encryption_cipher_{0};
  std::atomic<std::uint16_t> page_size_setting_{0};

  // Ends an auto-commit transaction that a failed run left behind (its read
  // snapshot, or a write slot it took before it found the schema changed).
  void rollback_current_txn_state();
  // Installs the database's committed schema when its version is higher
  // than the local one and the connection has no private copy.
  void adopt_newer_committed_schema();

  // The schema this connection compiles against; while a transaction
  // changes it, `schema_mut_` is the private copy behind `schema_`.
  mutable std::shared_mutex schema_lock_;
  std::shared_ptr<const schema::Schema> schema_;
  std::shared_ptr<schema::Schema> schema_mut_;
  std::atomic<std::int32_t> cache_size_{-2000};

  // The attached databases: bit i of `used_indices` marks index i taken
  // (0 and 1 are main and temp, never handed out).
  struct AttachedDatabase {
    std::shared_ptr<Database> db;
    std::shared_ptr<storage::Pager> pager;
  };
  struct DatabaseCatalog {
    std::vector<std::uint64_t> used_indices{3};
    std::map<std::string, std::size_t> name_to_index;
    std::map<std::size_t, AttachedDatabase> index_to_database;
    std::size_t insert(std::string alias, AttachedDatabase entry);
    std::optional<std::size_t> remove(const std::string& alias);
  };
  mutable std::shared_mutex attached_lock_;
  DatabaseCatalog attached_;
  std::optional<AttachedDatabase> attached_at(std::size_t db) const;

  // The temporary database; dropping the last handle removes its directory.
  struct TempDatabase {
    std::shared_ptr<Database> db;
    std::shared_ptr<storage::Pager> pager;
    std::string dir;  // empty in memory
    TempDatabase() = default;
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;
    ~TempDatabase();
  };
  mutable std::shared_mutex temp_lock_;
  std::shared_ptr<TempDatabase> temp_;
  std::shared_ptr<TempDatabase> temp_database() const;
  // The temporary database's catalogue while it has none of its own (the
  // built-in tables alone): built once, since every INSERT, UPDATE and
  // DELETE asks it for triggers.
  mutable std::once_flag empty_temp_once_;
  mutable std::shared_ptr<const schema::Schema> empty_temp_catalogue_;

  // The schemas of the temporary and attached databases that the running
  // transaction changed: private until that database commits, dropped when
  // it rolls back.
  // currval of each sequence on this connection, by lower-cased name.
  mutable std::shared_mutex currval_lock_;
  std::map<std::string, std::int64_t> sequence_currvals_;
  mutable std::shared_mutex pending_schemas_lock_;
  std::map<std::size_t, std::shared_ptr<schema::Schema>> pending_schemas_;
  // The schema database `db` (1 and up) committed: the empty one for a
  // temporary database not made yet.
  std::shared_ptr<const schema::Schema> committed_non_main_schema(std::size_t db) const;
  // Drops the pending schemas of `dbs` (all of them when empty); true when
  // one was dropped.
  bool drop_pending_schemas(const std::vector<std::size_t>& dbs);
  // (index, pager) of the temporary database, when made, then of every
  // attached database by index.
  std::vector<std::pair<std::size_t, std::shared_ptr<storage::Pager>>> other_pagers() const;

  // One open SAVEPOINT: its name as written, the schema at that time
  // (a copy of the private one when the transaction had changed it) and
  // whether it began the transaction, and the deferred foreign-key
  // violations then.
  struct NamedSavepointFrame {
    std::string name;
    std::shared_ptr<const schema::Schema> schema;
    bool starts_transaction = false;
    std::int64_t deferred_fk = 0;
    std::int64_t deferred_imm_fk = 0;
    // How many view changes were recorded then.
    std::uint64_t view_changes_mark = 0;
    // Copies of the temporary and attached databases' uncommitted schemas
    // then, which ROLLBACK TO puts back.
    std::map<std::size_t, std::shared_ptr<const schema::Schema>> pending_schemas;
  };
  mutable std::shared_mutex savepoints_lock_;
  std::vector<NamedSavepointFrame> named_savepoints_;

  // The changes recorded under circuit-kept views (connection_views.cpp);
  // made on first use, used by the statement's thread only.
  struct ViewChanges;
  std::shared_ptr<ViewChanges> view_changes_;

  // Guarded by `syms_lock_`: shared while a statement compiles, exclusive
  // while a library registers.
  mutable std::shared_mutex syms_lock_;
  functions::SymbolTable syms_;

  // The connection's own collations by custom collation id.
  mutable std::shared_mutex collations_lock_;
  std::map<std::uint32_t, std::shared_ptr<const vdbe::ExternalCollation>> external_collations_;

  mutable std::shared_mutex capture_lock_;
  std::optional<vdbe::CaptureDataChangesInfo> capture_data_changes_;

  mutable std::shared_mutex busy_lock_;
  BusyHandler busy_handler_;

  std::atomic<bool> query_only_{false};
  std::atomic<bool> full_column_names_{false};
  std::atomic<bool> short_column_names_{true};
  std::atomic<bool> foreign_keys_{false};
  std::atomic<bool> data_sync_retry_{false};
  std::atomic<bool> require_where_{false};
  std::atomic<bool> ignore_check_constraints_{false};
  std::atomic<bool> recursive_triggers_{false};
  std::atomic<std::uint8_t> temp_store_{0};
  std::atomic<std::uint8_t> sync_mode_{2};
  std::atomic<std::uint8_t> auto_checkpoint_{3};
  bool allow_double_quoted_strings_ = true;
};

}  // namespace qorda_core
