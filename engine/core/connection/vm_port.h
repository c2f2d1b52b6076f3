// The VM's port on a connection: what a running program asks of the
// connection that runs it, each call handed to the connection's own method.
// The port is its own object so the interpreter sees the port's calls and
// nothing else of Connection; Connection::vm_port hands it out sharing the
// connection's ownership, so a program keeps its connection alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/vdbe/connection_port.h"

namespace qorda_core {

class Connection;

class ConnectionVmPort final : public vdbe::ConnectionPort {
 public:
  explicit ConnectionVmPort(Connection& conn) : conn_(conn) {}
  ConnectionVmPort(const ConnectionVmPort&) = delete;
  ConnectionVmPort& operator=(const ConnectionVmPort&) = delete;

  Connection& connection() const { return conn_; }

  VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum(std::size_t db) override;
  VResult<std::unique_ptr<vdbe::VacuumRun>> start_vacuum_into(std::string_view schema,
                                                              std::string_view path) override;
  bool is_interrupted() const override;
  bool is_closed() const override;
  bool should_interrupt_for_progress(std::uint64_t insn_count) override;
  bool trace_enabled() const override;
  const std::atomic<bool>* interrupt_flag() const override;
  const std::atomic<bool>* closed_flag() const override;
  bool has_progress_handler() const override;
  storage::PagerConnection& pager_connection() override;
  std::shared_ptr<storage::Pager> pager_for_database(std::size_t db) override;
  std::uintptr_t database_identity() const override;
  std::uint64_t schema_generation() const override;
  std::int32_t internal_statements() const override;
  bool auto_commit() const override;
  void set_auto_commit(bool on) override;
  std::int64_t changes() const override;
  std::int64_t total_changes() const override;
  void set_changes(std::int64_t n) override;
  void add_total_changes(std::int64_t n) override;
  std::int64_t last_insert_rowid() const override;
  void set_last_insert_rowid(std::int64_t rowid) override;
  std::shared_ptr<const schema::Schema> schema(std::size_t db) const override;
  VResult<schema::Schema*> schema_for_change(std::size_t db) override;
  VResult<void> reparse_schema(std::size_t db,
                               const std::optional<std::string>& where_clause) override;
  const vdbe::CollationLookup* collations() const override;
  VResult<void> push_named_savepoint_frame(std::string name, bool starts_transaction) override;
  void release_named_savepoint_frame(std::string_view name) override;
  VResult<bool> rollback_to_named_savepoint_frame(std::string_view name) override;
  void clear_named_savepoint_frames() override;
  std::shared_ptr<mvcc::MvStore> mv_store() const override;
  std::optional<std::uint64_t> mv_tx_id() const override;
  bool mv_tx_concurrent() const override;
  void set_mv_tx(std::optional<std::uint64_t> id, bool concurrent) override;
  VResult<void> switch_journal_mode_mvcc(bool on) override;
  VResult<void> checkpoint_mv_store() override;
  VResult<void> mirror_named_savepoint(SavepointMirror op, std::string_view name,
                                       bool starts_transaction) override;
  std::int64_t take_transaction_id(std::int64_t candidate) override;
  void reset_transaction_id() override;
  bool load_extension_allowed() const override;
  VResult<void> load_extension(std::string_view path) override;
  VResult<void> open_named_savepoints_on(storage::Pager& pager) override;
  std::int32_t active_writes() const override;
  std::int32_t active_statements() const override;
  void add_active_writes(std::int32_t delta) override;
  bool read_only() const override;
  bool foreign_keys_enabled() const override;
  std::uint8_t temp_store() const override;
  std::int64_t deferred_fk_violations() const override;
  void set_deferred_fk_violations(std::int64_t n) override;
  bool defer_foreign_keys() const override;
  void set_defer_foreign_keys(bool on) override;
  std::int64_t deferred_imm_fk_violations() const override;
  void set_deferred_imm_fk_violations(std::int64_t n) override;
  VResult<std::shared_ptr<storage::Pager>> get_pager_from_database_index(std::size_t db) override;
  bool has_temp_objects() const override;
  bool is_readonly(std::size_t db) const override;
  std::optional<std::size_t> attached_database_index(std::string_view lowered_name) const override;
  std::vector<std::size_t> attached_database_ids() const override;
  std::optional<std::string> database_name(std::size_t db) const override;
  VResult<void> attach_database(std::string_view path, std::string_view alias) override;
  VResult<void> detach_database(std::string_view name) override;
  void end_attached_read_transactions() override;
  VResult<io::IOResult<void>> commit_attached_write_transactions() override;
  void rollback_attached_transactions() override;
  VResult<vdbe::SequenceInfo> find_sequence(std::string_view name) const override;
  std::optional<std::int64_t> get_sequence_currval(std::string_view name) const override;
  void set_sequence_currval(std::string_view name, std::int64_t value) override;
  void clear_sequence_currval(std::string_view name) override;
  vtab::VTabHost* vtab_host() override;
  const vtab::VTabModuleRegistry* vtab_modules() const override;
  std::shared_ptr<void> open_vtab_sql_handle() override;
  void enter_created_vtab(std::shared_ptr<const schema::VirtualTable> table) override;
  std::shared_ptr<const schema::VirtualTable> remove_created_vtab(std::string_view name) override;
  std::shared_ptr<const schema::VirtualTable> created_vtab_by_id(std::uint64_t id) const override;
  bool add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> table) override;
  std::vector<std::shared_ptr<const schema::VirtualTable>> take_vtab_transactions() override;
  std::optional<vdbe::CaptureDataChangesInfo> capture_data_changes_info() const override;
  void set_capture_data_changes_info(std::optional<vdbe::CaptureDataChangesInfo> info) override;
  VResult<std::unique_ptr<vdbe::NestedStatement>> prepare_nested_statement(
      std::string_view sql) override;
  VResult<void> record_view_change(std::string_view table, std::int64_t rowid,
                                   const types::ImmutableRecord& record,
                                   std::int64_t weight) override;
  bool view_reads_table(std::string_view table) const override;
  std::uint64_t view_changes_mark() const override;
  void rollback_view_changes_to(std::uint64_t mark) override;
  VResult<void> commit_view_changes() override;
  void clear_view_changes() override;
  VResult<std::unique_ptr<storage::btree::CursorTrait>> open_view_read_cursor(
      std::string_view table, std::unique_ptr<storage::btree::CursorTrait> cursor) override;
  VResult<io::IOResult<void>> populate_materialized_view(
      std::string_view view, storage::btree::CursorTrait& rows) override;

 private:
  Connection& conn_;
};

}  // namespace qorda_core
