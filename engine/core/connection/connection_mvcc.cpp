// The main database's multi-version mode on the connection side: the
// store's bootstrap (the metadata table, the B-trees' table ids, the replay
// of the logical log), the journal-mode switch in and out of the mode, and
// the blocking checkpoint that folds the store into the B-tree file.
#include <array>
#include <memory>
#include <string>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/connection/statement.h"
#include "engine/core/mvcc/checkpoint/checkpoint.h"
#include "engine/core/mvcc/checkpoint/complete_checkpoint.h"
#include "engine/core/mvcc/cursor/mvcc_cursor.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/recovery.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/mvcc/log/durable_storage.h"
#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/mvcc/log/logical_log.h"
#include "engine/core/schema/key_order.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core {

namespace {

constexpr std::string_view kMvccMeta = "__qorda_internal_mvcc_meta";
constexpr std::uint8_t kMvccVersion = 255;
constexpr std::uint8_t kWalVersion = 2;

// The schema-table row of `rec`; none when it is not of the shape the
// schema loader takes (such rows are refused where they are written).
VResult<std::optional<SchemaRow>> schema_row_of(const types::ImmutableRecord& rec) {
  if (rec.column_count() < 5) return std::optional<SchemaRow>();
  auto v = TRY(rec.get_values());
  if (!v[0].is_text() || !v[1].is_text() || !v[2].is_text()) return std::optional<SchemaRow>();
  SchemaRow row{std::string(v[0].text_view()), std::string(v[1].text_view()),
                std::string(v[2].text_view()), v[3].is_integer() ? *v[3].as_integer() : 0,
                std::nullopt};
  if (v[4].is_text()) row.sql = std::string(v[4].text_view());
  return std::optional<SchemaRow>(std::move(row));
}

// The key description of the WITHOUT ROWID table whose B-tree is
// `root_page`, as the VM's cursors order it: its primary-key columns.
std::shared_ptr<const types::IndexInfo> key_order_info_by_root(const schema::Schema& s,
                                                               std::int64_t root_page) {
  const auto name = s.table_name_by_root_page(root_page);
  if (!name) return nullptr;
  const auto table = s.get_btree_table(*name);
  if (!table || table->has_rowid || table->root_page != root_page) return nullptr;
  types::IndexInfo info = vdbe::index_info_of(*schema::key_order_index(*table));
  const std::size_t keys = schema::key_column_count(*table);
  if (keys > 0 && keys < info.key_info.size()) info.key_info.resize(keys);
  info.num_cols = info.key_info.size();
  return std::make_shared<const types::IndexInfo>(std::move(info));
}

std::shared_ptr<const types::IndexInfo> plain_index_by_root(const schema::Schema& s,
                                                            std::int64_t root_page) {
  for (const auto& [table, list] : s.indexes()) {
    for (const auto& index : list) {
      if (index->root_page == root_page) {
        return std::make_shared<const types::IndexInfo>(vdbe::index_info_of(*index));
      }
    }
  }
  return nullptr;
}

// The key description of the B-tree at `root_page`: an index's, or a
// WITHOUT ROWID table's (its rows are the keys of its B-tree).
std::shared_ptr<const types::IndexInfo> index_by_root(const schema::Schema& s,
                                                      std::int64_t root_page) {
  if (auto info = plain_index_by_root(s, root_page)) return info;
  return key_order_info_by_root(s, root_page);
}

// The sequences whose backing tables only the store holds (made in the
// mode, not yet checkpointed), read as transaction `tx` sees them: the
// schema loader reads backing tables from their B-trees alone. True when
// `s` gained one.
VResult<bool> add_store_sequences(io::IO& io, const std::shared_ptr<mvcc::MvStore>& store,
                                  std::uint64_t tx, schema::Schema& s) {
  bool added = false;
  for (const auto& [backing, name] : s.sequence_backing_table_names()) {
    if (s.get_sequence(name)) continue;
    auto table = s.get_btree_table(backing);
    if (!table || table->root_page >= 0) continue;
    auto cursor = TRY(mvcc::MvccLazyCursor::create(store, tx, table->root_page, nullptr, nullptr));
    TRY(io::block(io, [&] { return cursor->rewind(); }));
    const std::string where =
        "internal sequence backing table \"" + backing + "\" for sequence \"" + name + "\"";
    if (!cursor->has_record()) {
      return ombry::err(VarloError::corrupt(
          where + " is empty; the descriptor metadata row must always be present"));
    }
    const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return cursor->record(); }));
    if (rec == nullptr) return ombry::err(VarloError::corrupt(where + " row without a record"));
    auto v = TRY(rec->get_values());
    std::array<std::int64_t, 5> meta{};
    for (std::size_t i = 0; i < meta.size(); ++i) {
      if (i + 2 >= v.size() || !v[i + 2].is_integer()) {
        return ombry::err(VarloError::conversion("Expected integer value"));
      }
      meta[i] = *v[i + 2].as_integer();
    }
    auto seq = schema::Sequence::make(name, meta[0], meta[1], meta[2], meta[3], meta[4] != 0);
    if (!seq.ok()) {
      return ombry::err(
          VarloError::corrupt(where + " descriptor is invalid: " + seq.error().to_string()));
    }
    s.add_sequence(std::make_shared<const schema::Sequence>(std::move(seq).value()));
    added = true;
  }
  return added;
}

// The replay's view of the schema: indexes by root page, and the schema
// rebuilt from the schema-table rows of each frame that changes them,
// which becomes the connection's and the database's schema.
class MvccRecoverySchema final : public mvcc::RecoverySchema {
 public:
  MvccRecoverySchema(Connection& conn, mvcc::MvStore& store)
      : conn_(conn), store_(store), schema_(conn.schema(0)) {}
  VResult<void> rebuild(const mvcc::SchemaRows& rows, std::uint32_t cookie) override {
    std::vector<SchemaRow> list;
    for (const auto& [rowid, bytes] : rows) {
      types::ImmutableRecord rec;
      TRY(rec.start_serialization(bytes));
      auto row = TRY(schema_row_of(rec));
      if (!row) return ombry::err(VarloError::corrupt("sqlite_schema type must be text"));
      // A table id a checkpoint has given a B-tree stands for that B-tree.
      if (row->root < 0) {
        if (auto page = store_.current_root_page(row->root); page && *page > 0) row->root = *page;
      }
      list.push_back(std::move(*row));
    }
    const Connection::CompileSymbols symbols(conn_);
    rebuilt_ = TRY(schema_from_rows(conn_.pager(), list, cookie, schema_load_extras(conn_)));
    return {};
  }
  std::shared_ptr<const types::IndexInfo> find_index(std::int64_t root_page,
                                                     bool rebuilt) override {
    const auto& s = rebuilt && rebuilt_ ? rebuilt_ : schema_;
    return s ? index_by_root(*s, root_page) : nullptr;
  }
  void install() override {
    if (!rebuilt_) return;
    schema_ = rebuilt_;
    conn_.db()->set_committed_schema(std::move(rebuilt_));
    conn_.restore_committed_schema();
  }

 private:
  Connection& conn_;
  mvcc::MvStore& store_;
  std::shared_ptr<const schema::Schema> schema_;
  std::shared_ptr<schema::Schema> rebuilt_;
};

VResult<std::optional<std::int64_t>> single_integer(Connection& conn, std::string_view sql) {
  auto stmt = TRY(conn.prepare(sql));
  auto rows = TRY(stmt->run_collect_rows());
  if (rows.empty() || rows[0].empty()) return std::optional<std::int64_t>();
  const auto v = rows[0][0].as_integer();
  if (!v) return ombry::err(VarloError::corrupt(std::string(kMvccMeta) + " holds no integer"));
  return std::optional<std::int64_t>(*v);
}

// Writes `version` into both version bytes of page 1 and copies the log
// into the database file, so the next open sees the mode.
VResult<void> write_version_bytes(Connection& conn, std::uint8_t version) {
  auto pager = conn.pager();
  io::IO& io = pager->io();
  TRY(pager->begin_read_tx());
  auto began = pager->begin_write_tx(0);
  if (!began.ok()) {
    pager->end_read_tx();
    return ombry::err(std::move(began).error());
  }
  conn.set_transaction_state(storage::TransactionState::write(false));
  auto written = [&]() -> VResult<void> {
    // A new file gets its page 1 here: the mode lives in its header.
    TRY(io::block(io, [&] { return pager->maybe_allocate_page1(); }));
    storage::PageRef page1 = TRY(io::block(io, [&] { return pager->read_header_page(); }));
    TRY(pager->add_dirty(page1));
    auto& h = storage::DatabaseHeader::view_mut(page1->get().as_ptr());
    h.read_version.value = version;
    h.write_version.value = version;
    TRY(io::block(io, [&] { return pager->commit_tx(conn, true); }));
    return {};
  }();
  if (!written.ok()) {
    (void)pager->rollback_tx(conn);
    conn.set_transaction_state(storage::TransactionState::none());
    return written;
  }
  conn.set_transaction_state(storage::TransactionState::none());
  pager->end_write_tx();
  pager->end_read_tx();
  TRY(pager->blocking_checkpoint(storage::CheckpointMode::truncate(), conn.sync_mode()));
  pager->clear_page_cache(true);
  return {};
}

VResult<void> complete_interrupted_mv_checkpoint(Connection& conn, mvcc::DurableStorage& storage,
                                                 const mvcc::CompleteCheckpointOptions& options) {
  auto p = conn.pager();
  mvcc::CompleteCheckpointState state;
  auto done = io::block(p->io(), [&] {
    return mvcc::maybe_complete_interrupted_checkpoint_nonblock(*p, storage, options, state);
  });
  if (!done.ok()) p->cleanup_after_checkpoint_failure();
  return done;
}

// The logical log of a file-backed database, with a checkpoint that an
// earlier process left half done finished first.
VResult<std::shared_ptr<mvcc::Storage>> open_mv_log_and_complete_checkpoint(Connection& conn) {
  const auto& db = conn.db();
  if (is_in_memory_path(db->path())) return std::shared_ptr<mvcc::Storage>();
  io::IORef io = db->io();
  const bool read_only = db->open_flags().contains(DatabaseOpenFlags::READ_ONLY);
  auto file =
      TRY(io->open_file(mvcc::logical_log_path(db->path()),
                        read_only ? io::OpenFlags::ReadOnly : io::OpenFlags::Create, false));
  auto storage = std::make_shared<mvcc::Storage>(file, io);
  const mvcc::CompleteCheckpointOptions options{.read_only = read_only,
                                                .sync_mode = conn.sync_mode()};
  TRY(complete_interrupted_mv_checkpoint(conn, *storage, options));
  if (read_only || conn.schema(0)->get_btree_table(kMvccMeta)) return storage;
  // A file entering the mode: its log gets a header, durable before the
  // metadata table's pages reach the write-ahead log, so that a crash
  // there leaves a log that the completion accepts.
  const std::uint64_t size = TRY(file->size());
  if (size > mvcc::LOG_HEADER_SIZE) {
    return ombry::err(
        VarloError::corrupt("Missing MVCC metadata table while logical log state exists"));
  }
  TRY(io->wait_for_completion(TRY(storage->reset_to_fresh_header())));
  if (conn.sync_mode() != storage::SyncMode::Off) {
    TRY(io->wait_for_completion(TRY(storage->sync(0))));
  }
  return storage;
}

}  // namespace

std::shared_ptr<mvcc::MvStore> Database::mv_store() const {
  const Database& c = core();
  if (!c.has_mv_store_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(c.mv_store_mu_);
  return c.mv_store_;
}

void Database::set_mv_store(std::shared_ptr<mvcc::MvStore> store) {
  Database& c = core();
  std::lock_guard lock(c.mv_store_mu_);
  c.has_mv_store_.store(store != nullptr, std::memory_order_release);
  c.mv_store_ = std::move(store);
}

std::shared_ptr<mvcc::MvStore> Connection::mv_store() const {
  if (mvcc_bootstrap_.load()) return nullptr;
  return db_->mv_store();
}

void Connection::set_mv_tx(std::optional<std::uint64_t> id, bool concurrent) {
  mv_tx_ = id;
  mv_tx_concurrent_ = id && concurrent;
}

bool Connection::database_has_mvcc_store() const { return db_->mv_store() != nullptr; }

VResult<std::shared_ptr<mvcc::MvStore>> Connection::bootstrap_mv_store() {
  // A checkpoint that an earlier process left half done is finished first.
  auto log_storage = TRY(open_mv_log_and_complete_checkpoint(*this));
  // The metadata table and its row are made through the B-trees, before
  // the store exists.
  if (!db_->open_flags().contains(DatabaseOpenFlags::READ_ONLY)) {
    for (const std::string& sql :
         {"CREATE TABLE IF NOT EXISTS " + std::string(kMvccMeta) + "(k TEXT, v INTEGER NOT NULL)",
          "INSERT OR IGNORE INTO " + std::string(kMvccMeta) +
              "(rowid, k, v) VALUES (1, 'persistent_tx_ts_max', 0)"}) {
      auto stmt = TRY(prepare_with_origin(sql, PrepareOrigin::Internal));
      TRY(stmt->run_collect_rows());
    }
    if (log_storage) {
      TRY(complete_interrupted_mv_checkpoint(*this, *log_storage,
                                             {.read_only = false, .sync_mode = sync_mode()}));
    }
  }
  const auto persisted =
      TRY(single_integer(*this, "SELECT v FROM " + std::string(kMvccMeta) + " WHERE rowid = 1"));
  if (!persisted || *persisted < 0) {
    return ombry::err(VarloError::corrupt(std::string(kMvccMeta) + " has no valid row 1"));
  }
  auto store = std::make_shared<mvcc::MvStore>();
  store->experimental_mvcc_passive_checkpoint = false;
  // Every B-tree of the file becomes the table id of its negated root page.
  {
    auto stmt = TRY(prepare("SELECT rootpage FROM sqlite_schema WHERE rootpage > 0"));
    auto rows = TRY(stmt->run_collect_rows());
    // The schema table itself is table id -1.
    std::vector<std::int64_t> roots{1};
    for (const auto& row : rows) {
      if (auto r = row[0].as_integer()) roots.push_back(*r);
    }
    store->bootstrap_map_root_pages(roots);
  }
  // The schema rows as the file holds them, which the replay's schema
  // changes apply to.
  mvcc::SchemaRows schema_rows;
  {
    auto stmt =
        TRY(prepare("SELECT rowid, type, name, tbl_name, rootpage, sql FROM sqlite_schema"));
    auto rows = TRY(stmt->run_collect_rows());
    for (const auto& row : rows) {
      const auto rowid = row[0].as_integer();
      if (!rowid) return ombry::err(VarloError::conversion("Expected integer value"));
      auto rec = TRY(types::ImmutableRecord::from_values(
          std::span<const types::Value>(row.data() + 1, row.size() - 1)));
      schema_rows[*rowid] = std::move(rec).into_payload();
    }
  }
  store->durable_txid_max.store(static_cast<std::uint64_t>(*persisted));
  if (log_storage) {
    io::IORef io = db_->io();
    store->storage = std::move(log_storage);
    MvccRecoverySchema recovery_schema(*this, *store);
    const std::uint32_t cookie = TRY(io::block(*io, [&] { return pager()->get_schema_cookie(); }));
    mvcc::LogRecovery recovery(*store, static_cast<std::uint64_t>(*persisted),
                               std::move(schema_rows), &recovery_schema, cookie);
    // A rebuilt schema reads its types and sequences through the pager.
    TRY(pager()->begin_read_tx());
    auto replayed = io::block(*io, [&] { return recovery.step(); });
    pager()->end_read_tx();
    TRY(std::move(replayed));
    // A replayed header carries the schema cookie the replayed schema
    // changes left; the schema takes it as its version.
    std::vector<std::uint8_t> header;
    {
      std::shared_lock lock(store->global_header_mu);
      header = store->global_header;
    }
    // Sequences made in the mode have their backing rows in the store.
    if (auto committed = db_->committed_schema()) {
      auto copy = TRY(schema::Schema::try_make_mut(committed));
      const std::uint64_t tx = TRY(store->begin_tx());
      auto added = add_store_sequences(*io, store, tx, *copy);
      store->rollback_tx(tx);
      if (TRY(std::move(added))) {
        db_->set_committed_schema(std::move(copy));
        restore_committed_schema();
      }
    }
    if (mvcc::has_sqlite_header_magic(header)) {
      const std::uint32_t replayed_cookie = mvcc::detail::schema_cookie(header);
      auto committed = db_->committed_schema();
      if (committed && committed->schema_version != replayed_cookie) {
        auto copy = TRY(schema::Schema::try_make_mut(committed));
        copy->schema_version = replayed_cookie;
        db_->set_committed_schema(std::move(copy));
        restore_committed_schema();
      }
    }
  }
  return store;
}

VResult<std::unique_ptr<storage::btree::CursorTrait>> Connection::wrap_for_mv_tx(
    std::int64_t root, std::unique_ptr<storage::btree::CursorTrait> btree) {
  auto store = mv_store();
  if (!store || !mv_tx_) return btree;
  const auto id = store->try_get_table_id_from_root_page_at(root, UINT64_MAX);
  if (!id) {
    return ombry::err(
        VarloError::internal("root page " + std::to_string(root) + " has no MVCC table id"));
  }
  auto info = btree->get_index_info();
  auto cursor =
      TRY(mvcc::MvccLazyCursor::create(store, *mv_tx_, *id, std::move(info), std::move(btree)));
  return std::unique_ptr<storage::btree::CursorTrait>(std::move(cursor));
}

VResult<std::shared_ptr<schema::Schema>> Connection::read_mv_schema() {
  auto store = mv_store();
  if (!store || !mv_tx_) return ombry::err(VarloError::internal("no MVCC transaction"));
  auto p = pager();
  io::IO& io = p->io();
  auto port = std::make_shared<storage::btree::PagerAdapter>(p);
  std::unique_ptr<storage::btree::CursorTrait> btree;
  if (p->db_initialized()) btree = TRY(storage::btree::BTreeCursor::create(port, 1));
  auto cursor = TRY(mvcc::MvccLazyCursor::create(store, *mv_tx_, -1, nullptr, std::move(btree)));
  std::vector<SchemaRow> rows;
  TRY(io::block(io, [&] { return cursor->rewind(); }));
  while (cursor->has_record()) {
    const types::ImmutableRecord* rec = TRY(io::block(io, [&] { return cursor->record(); }));
    if (rec == nullptr)
      return ombry::err(VarloError::corrupt("sqlite_schema row without a record"));
    auto row = TRY(schema_row_of(*rec));
    if (!row) {
      return ombry::err(VarloError::corrupt("sqlite_schema row with a non-text type or name"));
    }
    rows.push_back(std::move(*row));
    TRY(io::block(io, [&] { return cursor->next(); }));
  }
  std::uint32_t cookie = 0;
  if (auto t = store->get_tx(*mv_tx_)) {
    std::shared_lock lock(t->header_mu);
    cookie = mvcc::detail::schema_cookie(t->header);
  }
  auto fresh = TRY(schema_from_rows(p, rows, cookie, schema_load_extras(*this)));
  TRY(add_store_sequences(io, store, *mv_tx_, *fresh));
  return fresh;
}

VResult<void> Connection::switch_journal_mode_mvcc(bool on) {
  if (on == (mv_store() != nullptr)) return {};
  if (!auto_commit() || mv_tx_) {
    return ombry::err(VarloError::tx_error("cannot change journal mode within a transaction"));
  }
  if (on) {
    TRY(write_version_bytes(*this, kMvccVersion));
    auto store = bootstrap_mv_store();
    if (!store.ok()) {
      (void)write_version_bytes(*this, kWalVersion);
      return ombry::err(std::move(store).error());
    }
    db_->set_mv_store(std::move(store).value());
    return {};
  }
  // Leaving the mode folds every committed version into the B-trees first.
  TRY(checkpoint_mv_store());
  TRY(write_version_bytes(*this, kWalVersion));
  db_->set_mv_store(nullptr);
  return {};
}

VResult<void> Connection::checkpoint_mv_store() {
  auto store = mv_store();
  if (!store) return ombry::err(VarloError::internal("MVCC not enabled"));
  if (mv_tx_) return ombry::err(VarloError::busy());
  auto p = pager();
  auto s = schema(0);
  auto meta = s->get_btree_table(kMvccMeta);
  if (!meta) return ombry::err(VarloError::corrupt(std::string(kMvccMeta) + " is missing"));
  mvcc::CheckpointOptions o;
  // An id's B-tree is the one the store's map binds it to; an index is
  // known by that page, or by the id itself while the schema still names
  // the object by its table id.
  o.resolve = [s, store](mvcc::MVTableId id) -> std::optional<mvcc::CheckpointTarget> {
    const auto page = store->current_root_page(id);
    if (!page || *page <= 0) return std::nullopt;
    auto info = index_by_root(*s, *page);
    if (!info) info = index_by_root(*s, id);
    return mvcc::CheckpointTarget{static_cast<io::PageNumber>(*page), std::move(info)};
  };
  o.new_index_info = [s](mvcc::MVTableId id) { return index_by_root(*s, id); };
  o.mvcc_meta_table = std::pair{-meta->root_page, meta->columns.size()};
  o.sync_mode = sync_mode();
  o.storage = store->storage;
  auto port = std::make_shared<storage::btree::PagerAdapter>(p);
  mvcc::CheckpointStateMachine m(p, port, *this, store, o);
  auto r = io::block(p->io(), [&] { return m.step(); });
  set_transaction_state(storage::TransactionState::none());
  if (!r.ok()) return ombry::err(std::move(r).error());
  // The schema now names the B-trees the checkpoint made by their pages.
  if (m.wrote_schema_rows()) {
    TRY(p->begin_read_tx());
    const CompileSymbols symbols(*this);
    auto fresh = read_schema(p, schema_load_extras(*this));
    p->end_read_tx();
    if (!fresh.ok()) return ombry::err(std::move(fresh).error());
    db_->set_committed_schema(std::move(fresh).value());
    restore_committed_schema();
  }
  return {};
}

}  // namespace qorda_core
