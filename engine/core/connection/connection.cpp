#include "engine/core/connection/connection.h"

#include <algorithm>
#include <new>

#include "common/ascii.h"
#include "common/log.h"

#include "engine/core/connection/database.h"
#include "engine/core/connection/prepare.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/connection/statement.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/schema/parser_error.h"
#include "engine/parser/parser.h"

namespace qorda_core {

namespace {

VarloError closed_error() { return VarloError::internal("Connection closed"); }
VarloError no_statements() {
  return VarloError::invalid_argument("The supplied SQL string contains no statements");
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Connection::Connection(std::shared_ptr<Database> db, std::shared_ptr<storage::Pager> pager)
    : db_(std::move(db)), pager_(std::move(pager)) {
  load_extension_allowed_.store(db_->features().load_extension);
}

Connection::~Connection() {
  if (closed_.load()) return;
  // Uncommitted changes vanish with the pagers; the log's locks are given
  // back so that other connections can go on.
  std::vector<std::shared_ptr<storage::Pager>> pagers{pager()};
  for (auto& [index, p] : other_pagers()) pagers.push_back(p);
  for (const auto& p : pagers) {
    const auto& wal = p ? p->wal() : nullptr;
    if (!wal) continue;
    if (wal->holds_write_lock()) wal->end_write_tx();
    if (wal->holds_read_lock()) wal->end_read_tx();
  }
  db_->on_connection_closed();
}

storage::TransactionState Connection::get_tx_state() const {
  const std::uint8_t b = transaction_state_.load();
  auto s = storage::TransactionState::decode(b);
  if (!s) fatal("Invalid TransactionState discriminant: " + std::to_string(b & 0x7F));
  return *s;
}

storage::SyncMode Connection::sync_mode() const {
  return storage::sync_mode_from_u8(sync_mode_.load());
}

void Connection::publish_schema() {
  std::shared_ptr<const schema::Schema> mine;
  {
    std::unique_lock lock(schema_lock_);
    if (!schema_mut_) return;
    schema_mut_.reset();
    mine = schema_;
  }
  db_->set_committed_schema(std::move(mine));
}

void Connection::restore_committed_schema() {
  auto committed = db_->committed_schema();
  std::unique_lock lock(schema_lock_);
  const bool changed = schema_ != committed;
  schema_ = std::move(committed);
  schema_mut_.reset();
  if (changed) bump_schema_generation();
}

std::shared_ptr<storage::Pager> Connection::pager_for_database(std::size_t db) {
  if (db == 0) return pager();
  if (db == 1) {
    // The first use makes the temporary database; a failure to make it
    // reads as a database that is not there.
    if (!ensure_temp_database().ok()) return nullptr;
    auto t = temp_database();
    return t ? t->pager : nullptr;
  }
  if (auto a = attached_at(db)) return a->pager;
  return nullptr;
}

bool Connection::read_only() const {
  return db_->open_flags().contains(DatabaseOpenFlags::READ_ONLY);
}

VResult<std::shared_ptr<storage::Pager>> Connection::get_pager_from_database_index(std::size_t db) {
  if (db == 1) {
    TRY(ensure_temp_database());
    if (auto t = temp_database()) return t->pager;
  } else if (auto p = pager_for_database(db)) {
    return p;
  }
  return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
}

bool Connection::is_readonly(std::size_t db) const {
  if (db == 0) return read_only();
  if (db == 1) return false;
  auto a = attached_at(db);
  return a && a->db->open_flags().contains(DatabaseOpenFlags::READ_ONLY);
}

std::uintptr_t Connection::database_identity() const {
  return reinterpret_cast<std::uintptr_t>(db_.get());
}

std::shared_ptr<const schema::Schema> Connection::schema(std::size_t db) const {
  if (db != 0) {
    // The running transaction's own change, else what that database
    // committed.
    {
      std::shared_lock lock(pending_schemas_lock_);
      if (auto it = pending_schemas_.find(db); it != pending_schemas_.end()) return it->second;
    }
    return committed_non_main_schema(db);
  }
  std::shared_lock lock(schema_lock_);
  return schema_;
}

VResult<schema::Schema*> Connection::schema_for_change(std::size_t db) {
  if (db != 0) {
    std::unique_lock lock(pending_schemas_lock_);
    auto& slot = pending_schemas_[db];
    if (!slot) {
      auto copy = schema::Schema::try_make_mut(committed_non_main_schema(db));
      if (!copy.ok()) {
        pending_schemas_.erase(db);
        return ombry::err(VarloError::out_of_memory());
      }
      slot = copy.value();
      schema_generation_.fetch_add(1);
    }
    return slot.get();
  }
  std::unique_lock lock(schema_lock_);
  if (!schema_mut_) {
    auto copy = schema::Schema::try_make_mut(schema_);
    if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
    schema_mut_ = copy.value();
    schema_ = schema_mut_;
    schema_generation_.fetch_add(1);
  }
  return schema_mut_.get();
}

VResult<void> Connection::reparse_schema(std::size_t db,
                                         const std::optional<std::string>& where_clause) {
  if (db != 0) {
    auto p = pager_for_database(db);
    if (!p) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
    const CompileSymbols symbols(*this);
    // Function tables belong to the main catalogue only.
    SchemaLoadExtras extras = schema_load_extras(*this);
    extras.function_tables.clear();
    auto fresh = TRY(read_schema(p, extras));
    std::unique_lock lock(pending_schemas_lock_);
    pending_schemas_[db] = std::move(fresh);
    schema_generation_.fetch_add(1);
    return {};
  }
  // The whole table is read again through this connection's pager, which
  // sees the running transaction's own rows.
  const CompileSymbols symbols(*this);
  std::shared_ptr<schema::Schema> fresh;
  if (mv_tx_ && mv_store()) {
    // In multi-version mode the transaction's schema rows are in the store.
    fresh = TRY(read_mv_schema());
  } else if (where_clause) {
    std::shared_ptr<const schema::Schema> current;
    {
      std::shared_lock lock(schema_lock_);
      current = schema_;
    }
    fresh = TRY(read_schema_change(pager(), current, *where_clause, schema_load_extras(*this)));
  }
  if (!fresh) fresh = TRY(read_schema(pager(), schema_load_extras(*this)));
  std::unique_lock lock(schema_lock_);
  schema_mut_ = std::move(fresh);
  schema_ = schema_mut_;
  schema_generation_.fetch_add(1);
  return {};
}

bool Connection::has_no_open_transaction_state() const {
  auto s = storage::TransactionState::decode(transaction_state_.load());
  return !s || s->kind == storage::TransactionState::Kind::None;
}

void Connection::maybe_update_schema() {
  if (schema_reparse_in_progress_.load()) return;
  if (!has_no_open_transaction_state()) return;
  auto shared = db_->committed_schema();
  if (!shared) return;
  std::unique_lock lock(schema_lock_);
  // A private copy means this connection's own change is under way.
  if (schema_mut_ || schema_ == shared) return;
  if (schema_ && schema_->schema_version == shared->schema_version) return;
  schema_ = std::move(shared);
  schema_generation_.fetch_add(1);
}

void Connection::adopt_newer_committed_schema() {
  auto shared = db_->committed_schema();
  if (!shared) return;
  std::unique_lock lock(schema_lock_);
  if (schema_mut_ || schema_ == shared) return;
  if (schema_ && schema_->schema_version >= shared->schema_version) return;
  schema_ = std::move(shared);
  schema_generation_.fetch_add(1);
}

VResult<std::uint32_t> Connection::read_current_schema_cookie() {
  auto p = pager();
  if (!p->db_initialized()) return std::uint32_t{0};
  auto cookie = io::block(p->io(), [&] { return p->get_schema_cookie(); });
  if (!cookie.ok() && cookie.error().kind() == VarloError::Kind::Page1NotAlloc)
    return std::uint32_t{0};
  return cookie;
}

VResult<void> Connection::maybe_reparse_schema() {
  if (!has_no_open_transaction_state()) return {};
  if (schema_reparse_in_progress_.load()) return {};
  // In multi-version mode page 1 lags the committed schema until a
  // checkpoint; commits publish the schema instead.
  if (mv_store()) return {};
  auto p = pager();
  TRY(p->begin_read_tx());
  auto cookie = read_current_schema_cookie();
  p->end_read_tx();
  if (!cookie.ok()) return ombry::err(std::move(cookie).error());
  auto shared = db_->committed_schema();
  const std::uint32_t shared_version = shared ? shared->schema_version : 0;
  OMBRY_LOG(debug, "engine::lib::connection",
            "path: " + db_->path() + ", db_schema_version=" + std::to_string(shared_version) +
                " vs on_disk_schema_version=" + std::to_string(cookie.value()));
  if (cookie.value() == shared_version) return {};
  // The rebuild's statements run inside this read transaction (the first
  // of them to end may end it).
  TRY(p->begin_read_tx());
  set_transaction_state(storage::TransactionState::read());
  VResult<void> rebuilt = [&]() -> VResult<void> {
    ReparseSchemaState state;
    io::IO& backend = p->io();
    return io::block(backend, [&] { return reparse_schema_nonblock(state); });
  }();
  const auto end_kind = get_tx_state().kind;
  set_transaction_state(storage::TransactionState::none());
  if (end_kind == storage::TransactionState::Kind::Read) {
    p->end_read_tx();
  } else if (end_kind != storage::TransactionState::Kind::None) {
    fatal("unexpected end transaction state");
  }
  // A failed rebuild has put the previous schema back; the database's
  // committed schema was never touched.
  if (!rebuilt.ok()) return rebuilt;
  std::shared_ptr<const schema::Schema> built;
  {
    std::shared_lock lock(schema_lock_);
    built = schema_;
  }
  db_->update_schema_if_newer(std::move(built));
  return {};
}

VResult<void> Connection::install_analyze_stats(schema::AnalyzeStats stats) {
  std::unique_lock lock(schema_lock_);
  if (schema_mut_) {
    schema_mut_->analyze_stats = std::move(stats);
    return {};
  }
  if (schema_ && schema_->analyze_stats == stats) return {};
  // Only the statistics differ: the copy keeps the cookie, so it is not
  // taken for another connection's newer schema, and compiled statements
  // stay valid.
  auto copy = schema::Schema::try_make_mut(schema_);
  if (!copy.ok()) return ombry::err(std::move(copy).error());
  copy.value()->analyze_stats = std::move(stats);
  schema_ = std::move(copy).value();
  return {};
}

void Connection::rollback_current_txn_state() {
  auto p = pager();
  const auto kind = get_tx_state().kind;
  if (kind == storage::TransactionState::Kind::None) {
    rollback_attached_transactions();
    return;
  }
  if (kind == storage::TransactionState::Kind::Read) {
    (void)p->clear_savepoints();
    p->end_read_tx();
  } else {
    (void)p->rollback_tx(*this);
    (void)p->clear_savepoints();
    restore_committed_schema();
  }
  rollback_attached_transactions();
  set_transaction_state(storage::TransactionState::none());
}

VResult<void> Connection::push_named_savepoint_frame(std::string name, bool starts_transaction) {
  NamedSavepointFrame frame{std::move(name),
                            nullptr,
                            starts_transaction,
                            deferred_fk_.load(),
                            deferred_imm_fk_.load(),
                            view_changes_mark(),
                            {}};
  {
    std::shared_lock lock(schema_lock_);
    if (schema_mut_) {
      // The private copy is edited in place by later changes; the frame
      // keeps its own.
      auto copy = schema::Schema::try_make_mut(schema_);
      if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
      frame.schema = std::move(copy).value();
    } else {
      frame.schema = schema_;
    }
  }
  {
    // Pending schemas are edited in place too.
    std::shared_lock lock(pending_schemas_lock_);
    for (const auto& [db, pending] : pending_schemas_) {
      auto copy = schema::Schema::try_make_mut(pending);
      if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
      frame.pending_schemas.emplace(db, std::move(copy).value());
    }
  }
  std::unique_lock lock(savepoints_lock_);
  named_savepoints_.push_back(std::move(frame));
  return {};
}

void Connection::release_named_savepoint_frame(std::string_view name) {
  std::unique_lock lock(savepoints_lock_);
  for (std::size_t i = named_savepoints_.size(); i-- > 0;) {
    if (named_savepoints_[i].name != name) continue;
    const std::size_t keep = i == 0 && named_savepoints_[0].starts_transaction ? 1 : i;
    named_savepoints_.erase(named_savepoints_.begin() + static_cast<std::ptrdiff_t>(keep),
                            named_savepoints_.end());
    return;
  }
}

VResult<bool> Connection::rollback_to_named_savepoint_frame(std::string_view name) {
  std::shared_ptr<const schema::Schema> saved;
  std::map<std::size_t, std::shared_ptr<const schema::Schema>> saved_pending;
  {
    std::unique_lock lock(savepoints_lock_);
    std::optional<std::size_t> found;
    for (std::size_t i = named_savepoints_.size(); i-- > 0;) {
      if (named_savepoints_[i].name == name) {
        found = i;
        break;
      }
    }
    if (!found) return false;
    named_savepoints_.erase(named_savepoints_.begin() + static_cast<std::ptrdiff_t>(*found + 1),
                            named_savepoints_.end());
    saved = named_savepoints_[*found].schema;
    rollback_view_changes_to(named_savepoints_[*found].view_changes_mark);
    saved_pending = named_savepoints_[*found].pending_schemas;
    deferred_fk_.store(named_savepoints_[*found].deferred_fk);
    deferred_imm_fk_.store(named_savepoints_[*found].deferred_imm_fk);
  }
  {
    // The frame keeps its copies for a later ROLLBACK TO of the same name;
    // the transaction goes on changing copies of them.
    std::map<std::size_t, std::shared_ptr<schema::Schema>> restored;
    for (const auto& [db, pending] : saved_pending) {
      auto copy = schema::Schema::try_make_mut(pending);
      if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
      restored.emplace(db, std::move(copy).value());
    }
    std::unique_lock lock(pending_schemas_lock_);
    if (!pending_schemas_.empty() || !restored.empty()) schema_generation_.fetch_add(1);
    pending_schemas_ = std::move(restored);
  }
  auto committed = db_->committed_schema();
  std::unique_lock lock(schema_lock_);
  if (schema_ == saved) return true;
  if (saved == committed) {
    schema_ = std::move(saved);
    schema_mut_.reset();
  } else {
    // The frame keeps its schema for a later ROLLBACK TO of the same name;
    // the transaction goes on changing a copy of it.
    auto copy = schema::Schema::try_make_mut(saved);
    if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
    schema_mut_ = std::move(copy).value();
    schema_ = schema_mut_;
  }
  schema_generation_.fetch_add(1);
  return true;
}

void Connection::clear_named_savepoint_frames() {
  std::unique_lock lock(savepoints_lock_);
  named_savepoints_.clear();
}

std::vector<std::string> Connection::named_savepoints() const {
  std::shared_lock lock(savepoints_lock_);
  std::vector<std::string> names;
  for (const auto& f : named_savepoints_) names.push_back(f.name);
  return names;
}

void Connection::register_external_collation(std::string_view name, void* ctx,
                                             vdbe::ExternalCollation::Fn compare,
                                             vdbe::ExternalCollation::Destroy destroy) {
  std::string lower = ombry::ascii::lower(name);
  const std::uint32_t id = types::CustomCollationNames::global().intern(lower);
  auto ext = std::make_shared<vdbe::ExternalCollation>();
  ext->compare = compare;
  ext->ctx = ctx;
  ext->name = std::move(lower);
  ext->destroy = destroy;
  std::shared_ptr<const vdbe::ExternalCollation> replaced;
  {
    std::unique_lock lock(collations_lock_);
    auto& slot = external_collations_[id];
    replaced = std::move(slot);
    slot = std::move(ext);
  }
  // The replaced one (its destroy callback) goes outside the lock.
  replaced.reset();
  bump_schema_generation();
}

void Connection::unregister_external_collation(std::string_view name) {
  const std::string lower = ombry::ascii::lower(name);
  const auto id = types::CustomCollationNames::global().find(lower);
  if (!id) return;
  std::shared_ptr<const vdbe::ExternalCollation> removed;
  {
    std::unique_lock lock(collations_lock_);
    auto it = external_collations_.find(*id);
    if (it == external_collations_.end()) return;
    removed = std::move(it->second);
    external_collations_.erase(it);
  }
  removed.reset();
  bump_schema_generation();
}

VResult<std::shared_ptr<const vdbe::ExternalCollation>> Connection::get_external_collation(
    types::CollationSeq collation) const {
  if (collation.kind() == types::CollationSeq::Kind::Custom) {
    std::shared_lock lock(collations_lock_);
    auto it = external_collations_.find(collation.custom_id());
    if (it != external_collations_.end()) return it->second;
  }
  return ombry::err(VarloError::parse("no such collation sequence: " + collation.name()));
}

void Connection::set_busy_timeout(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(busy_lock_);
    busy_handler_.timeout = timeout.count() == 0 ? std::nullopt : std::optional(timeout);
  }
  bump_schema_generation();
}

bool BusyHandlerState::invoke(const BusyHandler& handler, io::MonotonicInstant now) {
  if (!handler.timeout) return false;
  static constexpr std::int64_t kDelayMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr std::int64_t kWaitedMs[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  const std::uint64_t i = std::min<std::uint64_t>(retry_index, 11);
  const std::int64_t ns_per_ms = 1000000;
  std::int64_t delay = kDelayMs[i] * ns_per_ms;
  const std::int64_t extra = retry_index > 11 ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    retry_index - 11, std::uint64_t{1} << 40))
                                              : 0;
  const std::int64_t waited = (kWaitedMs[i] + 100 * extra) * ns_per_ms;
  const std::int64_t total = handler.timeout->count();
  if (waited + delay > total) {
    if (waited >= total) return false;
    delay = total - waited;
  }
  if (retry_index != UINT64_MAX) ++retry_index;
  deadline.nanos = now.nanos + static_cast<unsigned __int128>(delay);
  return true;
}

BusyHandler Connection::busy_handler() const {
  std::shared_lock lock(busy_lock_);
  return busy_handler_;
}

VResult<std::unique_ptr<Statement>> Connection::prepare(std::string_view sql) {
  return prepare_with_origin(sql, PrepareOrigin::User);
}

VResult<std::unique_ptr<Statement>> Connection::prepare_with_origin(std::string_view sql,
                                                                    PrepareOrigin origin) {
  if (closed_.load()) return ombry::err(closed_error());
  if (sql.empty()) return ombry::err(no_statements());
  if (origin == PrepareOrigin::Internal) internal_statements_.fetch_add(1);
  auto give_back = [&] {
    if (origin == PrepareOrigin::Internal) internal_statements_.fetch_sub(1);
  };
  // Text too big for the memory left fails with the coded error, never the host.
  auto stmt = [&]() -> VResult<std::unique_ptr<Statement>> {
    try {
      qorda_parser::parser::Parser parser(sql);
      auto cmd = parser.next_cmd();
      if (!cmd.ok()) {
        return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Statement));
      }
      if (!cmd.value()) return ombry::err(no_statements());
      const std::size_t consumed = parser.offset();
      const std::string_view text = trim_ws(sql.substr(0, consumed));
      return compile_statement(shared_from_this(), std::move(*cmd.value()), text, consumed, origin);
    } catch (const std::bad_alloc&) {
      return ombry::err(VarloError::out_of_memory());
    }
  }();
  if (!stmt.ok()) {
    give_back();
    return ombry::err(std::move(stmt).error());
  }
  return std::move(stmt).value();
}

VResult<std::optional<std::unique_ptr<Statement>>> Connection::query(std::string_view sql) {
  if (closed_.load()) return ombry::err(closed_error());
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd.ok())
    return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Statement));
  if (!cmd.value()) return std::optional<std::unique_ptr<Statement>>();
  const std::string_view text = trim_ws(sql.substr(0, parser.offset()));
  auto stmt = TRY(
      compile_statement(shared_from_this(), std::move(*cmd.value()), text, 0, PrepareOrigin::User));
  return std::optional<std::unique_ptr<Statement>>(std::move(stmt));
}

VResult<void> Connection::execute(std::string_view sql) {
  if (closed_.load()) return ombry::err(closed_error());
  qorda_parser::parser::Parser parser(sql);
  std::size_t start = 0;
  while (true) {
    auto cmd = parser.next_cmd();
    if (!cmd.ok())
      return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Statement));
    if (!cmd.value()) return {};
    const std::size_t end = parser.offset();
    const std::string_view text = trim_ws(sql.substr(start, end - start));
    start = end;
    auto stmt = TRY(compile_statement(shared_from_this(), std::move(*cmd.value()), text, 0,
                                      PrepareOrigin::User));
    while (true) {
      const StepResult r = TRY(stmt->step());
      if (r == StepResult::Done) break;
      if (r == StepResult::IO) {
        TRY(stmt->run_once());
        continue;
      }
      if (r == StepResult::Interrupt) return ombry::err(VarloError::interrupt());
      if (r == StepResult::Busy) return ombry::err(VarloError::busy());
    }
  }
}

VResult<std::vector<std::vector<types::Value>>> Connection::pragma_query(std::string_view pragma) {
  auto stmt = TRY(prepare("PRAGMA " + std::string(pragma)));
  return stmt->run_collect_rows();
}

VResult<void> Connection::close() {
  if (closed_.exchange(true)) return {};
  auto p = pager();
  // An open transaction in the multi-version store ends with the connection.
  if (mv_tx_) {
    if (auto store = mv_store(); store && store->is_tx_rollbackable(*mv_tx_)) {
      store->rollback_tx(*mv_tx_);
    }
    set_mv_tx(std::nullopt, false);
  }
  if (get_tx_state().kind != storage::TransactionState::Kind::None) {
    (void)p->rollback_tx(*this);
    (void)p->clear_savepoints();
  }
  // TEMP objects end with the connection, and their directory with them.
  rollback_attached_transactions();
  set_transaction_state(storage::TransactionState::none());
  {
    std::unique_lock lock(temp_lock_);
    temp_.reset();
  }
  const std::string& path = db_->path();
  const bool file_backed = !is_in_memory_path(path);
  const bool wants_checkpoint =
      file_backed && (!p->wal() || p->wal()->should_checkpoint_on_close());
  // Only the last connection checkpoints.
  if (db_->on_connection_closed() != 1) return {};
  if (!wants_checkpoint || !p->wal() || db_->open_flags().contains(DatabaseOpenFlags::READ_ONLY))
    return {};
  // An empty log has nothing to sync, copy back or truncate: a close after
  // reading only costs no sync.
  if (p->wal()->get_max_frame_in_wal() == 0) return {};
  return p->checkpoint_shutdown(auto_checkpoint_.load(), sync_mode());
}

VResult<storage::CheckpointResult> Connection::checkpoint(storage::CheckpointMode mode) {
  if (closed_.load()) return ombry::err(closed_error());
  return pager()->blocking_checkpoint(mode, sync_mode());
}

}  // namespace qorda_core
