#include "engine/core/connection/vm_port.h"

#include <utility>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/vacuum.h"

namespace qorda_core {

bool ConnectionVmPort::is_interrupted() const { return conn_.is_interrupted(); }
bool ConnectionVmPort::is_closed() const { return conn_.is_closed(); }
const std::atomic<bool>* ConnectionVmPort::interrupt_flag() const {
  return &conn_.interrupted_flag();
}
const std::atomic<bool>* ConnectionVmPort::closed_flag() const { return &conn_.closed_flag(); }
bool ConnectionVmPort::has_progress_handler() const { return conn_.has_progress_handler(); }
bool ConnectionVmPort::should_interrupt_for_progress(std::uint64_t insn_count) {
  return conn_.should_interrupt_for_progress(insn_count);
}
bool ConnectionVmPort::trace_enabled() const { return conn_.trace_enabled(); }
storage::PagerConnection& ConnectionVmPort::pager_connection() { return conn_; }
std::shared_ptr<storage::Pager> ConnectionVmPort::pager_for_database(std::size_t db) {
  return conn_.pager_for_database(db);
}
std::uintptr_t ConnectionVmPort::database_identity() const { return conn_.database_identity(); }
std::uint64_t ConnectionVmPort::schema_generation() const { return conn_.schema_generation(); }
std::int32_t ConnectionVmPort::internal_statements() const { return conn_.internal_statements(); }
bool ConnectionVmPort::auto_commit() const { return conn_.auto_commit(); }
void ConnectionVmPort::set_auto_commit(bool on) { conn_.set_auto_commit(on); }
std::int64_t ConnectionVmPort::changes() const { return conn_.changes(); }
std::int64_t ConnectionVmPort::total_changes() const { return conn_.total_changes(); }
void ConnectionVmPort::set_changes(std::int64_t n) { conn_.set_changes(n); }
void ConnectionVmPort::add_total_changes(std::int64_t n) { conn_.add_total_changes(n); }
std::int64_t ConnectionVmPort::last_insert_rowid() const { return conn_.last_insert_rowid(); }
void ConnectionVmPort::set_last_insert_rowid(std::int64_t rowid) {
  conn_.set_last_insert_rowid(rowid);
}
std::shared_ptr<const schema::Schema> ConnectionVmPort::schema(std::size_t db) const {
  return conn_.schema(db);
}
VResult<schema::Schema*> ConnectionVmPort::schema_for_change(std::size_t db) {
  return conn_.schema_for_change(db);
}
VResult<void> ConnectionVmPort::reparse_schema(std::size_t db,
                                               const std::optional<std::string>& where_clause) {
  return conn_.reparse_schema(db, where_clause);
}
const vdbe::CollationLookup* ConnectionVmPort::collations() const { return &conn_; }
VResult<void> ConnectionVmPort::push_named_savepoint_frame(std::string name,
                                                           bool starts_transaction) {
  return conn_.push_named_savepoint_frame(std::move(name), starts_transaction);
}
void ConnectionVmPort::release_named_savepoint_frame(std::string_view name) {
  conn_.release_named_savepoint_frame(name);
}
VResult<bool> ConnectionVmPort::rollback_to_named_savepoint_frame(std::string_view name) {
  return conn_.rollback_to_named_savepoint_frame(name);
}
void ConnectionVmPort::clear_named_savepoint_frames() { conn_.clear_named_savepoint_frames(); }
VResult<void> ConnectionVmPort::mirror_named_savepoint(vdbe::ConnectionPort::SavepointMirror op,
                                                       std::string_view name,
                                                       bool starts_transaction) {
  return conn_.mirror_named_savepoint(op, name, starts_transaction);
}
std::int64_t ConnectionVmPort::take_transaction_id(std::int64_t candidate) {
  return conn_.take_transaction_id(candidate);
}
void ConnectionVmPort::reset_transaction_id() { conn_.reset_transaction_id(); }
bool ConnectionVmPort::load_extension_allowed() const { return conn_.load_extension_allowed(); }
VResult<void> ConnectionVmPort::load_extension(std::string_view path) {
  return conn_.load_extension(path);
}
VResult<void> ConnectionVmPort::open_named_savepoints_on(storage::Pager& pager) {
  return conn_.open_named_savepoints_on(pager);
}
std::int32_t ConnectionVmPort::active_writes() const { return conn_.active_writes(); }
std::int32_t ConnectionVmPort::active_statements() const { return conn_.active_statements(); }
void ConnectionVmPort::add_active_writes(std::int32_t delta) { conn_.add_active_writes(delta); }
bool ConnectionVmPort::read_only() const { return conn_.read_only(); }
bool ConnectionVmPort::foreign_keys_enabled() const { return conn_.foreign_keys_enabled(); }
std::uint8_t ConnectionVmPort::temp_store() const { return conn_.temp_store(); }
std::int64_t ConnectionVmPort::deferred_fk_violations() const {
  return conn_.deferred_fk_violations();
}
void ConnectionVmPort::set_deferred_fk_violations(std::int64_t n) {
  conn_.set_deferred_fk_violations(n);
}
bool ConnectionVmPort::defer_foreign_keys() const { return conn_.defer_foreign_keys(); }
void ConnectionVmPort::set_defer_foreign_keys(bool on) { conn_.set_defer_foreign_keys(on); }
std::int64_t ConnectionVmPort::deferred_imm_fk_violations() const {
  return conn_.deferred_imm_fk_violations();
}
void ConnectionVmPort::set_deferred_imm_fk_violations(std::int64_t n) {
  conn_.set_deferred_imm_fk_violations(n);
}
VResult<std::shared_ptr<storage::Pager>> ConnectionVmPort::get_pager_from_database_index(
    std::size_t db) {
  return conn_.get_pager_from_database_index(db);
}
bool ConnectionVmPort::has_temp_objects() const { return conn_.has_temp_objects(); }
bool ConnectionVmPort::is_readonly(std::size_t db) const { return conn_.is_readonly(db); }
std::optional<std::size_t> ConnectionVmPort::attached_database_index(
    std::string_view lowered_name) const {
  return conn_.attached_database_index(lowered_name);
}
std::vector<std::size_t> ConnectionVmPort::attached_database_ids() const {
  return conn_.attached_database_ids();
}
std::optional<std::string> ConnectionVmPort::database_name(std::size_t db) const {
  return conn_.database_name(db);
}
VResult<std::unique_ptr<vdbe::VacuumRun>> ConnectionVmPort::start_vacuum(std::size_t db) {
  return start_vacuum_in_place(conn_.shared_from_this(), db);
}

VResult<std::unique_ptr<vdbe::VacuumRun>> ConnectionVmPort::start_vacuum_into(
    std::string_view schema, std::string_view path) {
  return qorda_core::start_vacuum_into(conn_.shared_from_this(), schema, path);
}

VResult<void> ConnectionVmPort::attach_database(std::string_view path, std::string_view alias) {
  return conn_.attach_database(path, alias);
}
VResult<void> ConnectionVmPort::detach_database(std::string_view name) {
  return conn_.detach_database(name);
}
void ConnectionVmPort::end_attached_read_transactions() { conn_.end_attached_read_transactions(); }
VResult<io::IOResult<void>> ConnectionVmPort::commit_attached_write_transactions() {
  return conn_.commit_attached_write_transactions();
}
void ConnectionVmPort::rollback_attached_transactions() { conn_.rollback_attached_transactions(); }
VResult<vdbe::SequenceInfo> ConnectionVmPort::find_sequence(std::string_view name) const {
  return conn_.find_sequence(name);
}
std::optional<std::int64_t> ConnectionVmPort::get_sequence_currval(std::string_view name) const {
  return conn_.get_sequence_currval(name);
}
void ConnectionVmPort::set_sequence_currval(std::string_view name, std::int64_t value) {
  conn_.set_sequence_currval(name, value);
}
void ConnectionVmPort::clear_sequence_currval(std::string_view name) {
  conn_.clear_sequence_currval(name);
}
vtab::VTabHost* ConnectionVmPort::vtab_host() { return &conn_; }
const vtab::VTabModuleRegistry* ConnectionVmPort::vtab_modules() const {
  return conn_.vtab_modules();
}
std::shared_ptr<void> ConnectionVmPort::open_vtab_sql_handle() {
  return conn_.open_vtab_sql_handle();
}
void ConnectionVmPort::enter_created_vtab(std::shared_ptr<const schema::VirtualTable> table) {
  conn_.enter_created_vtab(std::move(table));
}
std::shared_ptr<const schema::VirtualTable> ConnectionVmPort::remove_created_vtab(
    std::string_view name) {
  return conn_.remove_created_vtab(name);
}
std::shared_ptr<const schema::VirtualTable> ConnectionVmPort::created_vtab_by_id(
    std::uint64_t id) const {
  return conn_.created_vtab_by_id(id);
}
bool ConnectionVmPort::add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> table) {
  return conn_.add_vtab_transaction(std::move(table));
}
std::vector<std::shared_ptr<const schema::VirtualTable>>
ConnectionVmPort::take_vtab_transactions() {
  return conn_.take_vtab_transactions();
}
std::optional<vdbe::CaptureDataChangesInfo> ConnectionVmPort::capture_data_changes_info() const {
  return conn_.capture_data_changes_info();
}
void ConnectionVmPort::set_capture_data_changes_info(
    std::optional<vdbe::CaptureDataChangesInfo> info) {
  conn_.set_capture_data_changes_info(std::move(info));
}
VResult<std::unique_ptr<vdbe::NestedStatement>> ConnectionVmPort::prepare_nested_statement(
    std::string_view sql) {
  return conn_.prepare_nested_statement(sql);
}

std::shared_ptr<mvcc::MvStore> ConnectionVmPort::mv_store() const { return conn_.mv_store(); }
std::optional<std::uint64_t> ConnectionVmPort::mv_tx_id() const { return conn_.mv_tx_id(); }
bool ConnectionVmPort::mv_tx_concurrent() const { return conn_.mv_tx_concurrent(); }
void ConnectionVmPort::set_mv_tx(std::optional<std::uint64_t> id, bool concurrent) {
  conn_.set_mv_tx(id, concurrent);
}
VResult<void> ConnectionVmPort::switch_journal_mode_mvcc(bool on) {
  return conn_.switch_journal_mode_mvcc(on);
}
VResult<void> ConnectionVmPort::checkpoint_mv_store() { return conn_.checkpoint_mv_store(); }

}  // namespace qorda_core
