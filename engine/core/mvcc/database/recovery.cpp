#include "engine/core/mvcc/database/recovery.h"

#include <mutex>
#include <string>

#include "common/ascii.h"
#include "engine/core/mvcc/database/store_util.h"
#include "engine/core/types/record.h"

namespace qorda_core::mvcc {

using detail::schema_cookie;

namespace {

namespace rec = types::immutable_record;

VarloError corrupt(std::string text) { return VarloError::corrupt(std::move(text)); }

// "CREATE VIRTUAL TABLE", in any case and spacing.
bool is_create_virtual_table(std::string_view sql) {
  std::string words;
  bool gap = true;
  for (char c : sql) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      if (!gap) words.push_back(' ');
      gap = true;
    } else {
      words.push_back(ombry::ascii::to_lower(c));
      gap = false;
    }
    if (words.size() > 20) break;
  }
  return words.starts_with("create virtual table");
}

VResult<void> check_schema_columns(std::span<const std::uint8_t> record) {
  const std::size_t n = rec::column_count(record);
  if (n < 5) {
    return ombry::err(
        corrupt("sqlite_schema row must have at least 5 columns, got " + std::to_string(n)));
  }
  return {};
}

// Checks a schema-table row before it is stored and keeps the root-page
// map in step with the B-trees it names.
VResult<void> check_schema_upsert(MvStore& store, RecoverCtx& ctx,
                                  std::span<const std::uint8_t> record) {
  TRY(check_schema_columns(record));
  const types::ValueRef type = TRY(rec::value(record, 0));
  if (!type.is_text()) return ombry::err(corrupt("sqlite_schema type must be text"));
  auto root_v = rec::value_opt(record, 3);
  if (!root_v)
    return ombry::err(VarloError::internal("Expected at least 5 columns in sqlite_schema"));
  const auto root = root_v->as_integer();
  if (!root) fatal("Expected integer value for root page, got " + root_v->debug());
  const auto sql = rec::value_opt(record, 4);
  const std::string_view t = type.text_view();
  const bool virtual_table = sql && sql->is_text() && is_create_virtual_table(sql->text_view());
  const bool btree = t == "index" || (t == "table" && !virtual_table);
  if (!btree) {
    if (*root != 0) {
      return ombry::err(corrupt("sqlite_schema root_page must be 0 for " + std::string(t) +
                                ", got " + std::to_string(*root)));
    }
    return {};
  }
  if (*root == 0)
    return ombry::err(corrupt("sqlite_schema root_page=0 for btree " + std::string(t)));
  if (*root < 0) {
    if (auto e = store.table_id_to_rootpage.get(*root); e && e->value().root_page) {
      fatal(
          "Logical log contains an insertion of a sqlite_schema record that has both a "
          "negative root page and a positive root page: " +
          std::to_string(*root) + " & " + std::to_string(*e->value().root_page));
    }
    store.insert_table_id_to_rootpage(*root);
    return {};
  }
  ctx.dropped_root_pages.erase(*root);
  const auto id = store.try_get_table_id_from_root_page_at(*root, UINT64_MAX);
  if (!id) fatal("Positive root page is not mapped to a table id: " + std::to_string(*root));
  auto e = store.table_id_to_rootpage.get(*id);
  if (!e) {
    fatal("Logical log contains root page reference " + std::to_string(*root) +
          " that does not exist in the table_id_to_rootpage map");
  }
  if (!e->value().root_page) {
    fatal("Logical log contains root page reference " + std::to_string(*root) +
          " that does not have a root page in the table_id_to_rootpage map");
  }
  if (*e->value().root_page != *root) {
    fatal("logical log root page does not match table_id_to_rootpage map | root_page=" +
          std::to_string(*root) + ", map_value=" + std::to_string(*e->value().root_page));
  }
  return {};
}

void register_table(MvStore& store, MVTableId t) {
  if (!store.table_id_to_rootpage.get(t)) store.insert_table_id_to_rootpage(t);
}

// Ends the live committed version that began before `T`; false when there
// is none.
bool end_live_version(VersionChain& chain, std::uint64_t T) {
  std::unique_lock lock(chain.mu);
  for (std::size_t i = chain.versions.size(); i-- > 0;) {
    RowVersion& v = chain.versions[i];
    const auto b = v.begin.unpack();
    if (v.end.is_none() && b && b->kind == TxTimestampOrID::Kind::Timestamp && b->value < T) {
      v.end = PackedTs::timestamp(T);
      v.materialized_at = WalPos{};
      return true;
    }
  }
  return false;
}

class FrameReplay {
 public:
  FrameReplay(MvStore& store, RecoverCtx& ctx) : store_(store), ctx_(ctx) {}

  VResult<void> run(std::vector<ParsedOp> frame) {
    if (frame.empty()) fatal("next_frame should not return an empty frame");
    const std::uint64_t T = frame.front().commit_ts;
    ctx_.max_commit_ts_seen = std::max(ctx_.max_commit_ts_seen, T);
    if (T <= ctx_.replay_after_ts) return {};
    for (const ParsedOp& op : frame) {
      if (op.table_id != -1) continue;
      if (op.kind != OpTag::UpsertTableRow && op.kind != OpTag::DeleteTableRow) continue;
      if (!schema_after_) schema_after_ = ctx_.schema_rows;
      if (op.kind == OpTag::UpsertTableRow) {
        TRY(check_schema_columns(op.record));
        (*schema_after_)[op.rowid] = op.record;
      } else {
        schema_after_->erase(op.rowid);
      }
    }
    if (schema_after_ && ctx_.schema) {
      std::uint32_t cookie = ctx_.schema_cookie;
      {
        std::shared_lock lock(store_.global_header_mu);
        if (has_sqlite_header_magic(store_.global_header)) {
          cookie = schema_cookie(store_.global_header);
        }
      }
      TRY(ctx_.schema->rebuild(*schema_after_, cookie));
    }
    for (ParsedOp& op : frame) {
      if (schema_after_ && ctx_.schema && !index_op_survives(op)) continue;
      ctx_.max_commit_ts_seen = std::max(ctx_.max_commit_ts_seen, op.commit_ts);
      if (op.commit_ts <= ctx_.replay_after_ts) continue;
      TRY(apply(op));
    }
    if (schema_after_) {
      ctx_.schema_rows = std::move(*schema_after_);
      if (ctx_.schema) ctx_.schema->install();
      ctx_.index_info_cache.clear();
    }
    return {};
  }

 private:
  std::int64_t root_of(MVTableId id) const { return store_.current_root_page(id).value_or(id); }

  // An index operation of a schema-changing frame whose index is in
  // neither schema it could belong to has no effect.
  bool index_op_survives(const ParsedOp& op) const {
    if (op.kind == OpTag::DeleteIndexRow) {
      return ctx_.schema->find_index(root_of(op.table_id), false) != nullptr;
    }
    if (op.kind == OpTag::UpsertIndexRow) {
      return ctx_.schema->find_index(root_of(op.table_id), true) != nullptr;
    }
    return true;
  }

  VResult<std::shared_ptr<const types::IndexInfo>> index_info(MVTableId id, bool pre_frame) {
    const auto key = std::pair{id, pre_frame};
    if (auto it = ctx_.index_info_cache.find(key); it != ctx_.index_info_cache.end()) {
      return it->second;
    }
    const std::int64_t p = root_of(id);
    const bool changed = schema_after_.has_value();
    std::shared_ptr<const types::IndexInfo> info;
    if (ctx_.schema) info = ctx_.schema->find_index(p, changed && !pre_frame);
    if (!info) {
      const char* which = !changed ? "current" : pre_frame ? "pre-frame" : "post-frame";
      return ombry::err(VarloError::internal("Index with root page " + std::to_string(p) +
                                             " not found in " + which +
                                             " schema while recovering logical log"));
    }
    ctx_.index_info_cache[key] = info;
    return info;
  }

  RowVersion fresh(std::uint64_t T, Row row, bool resident) {
    if (T > TIMESTAMP_MASK) fatal("timestamp exceeds 62-bit range");
    RowVersion v;
    v.id = store_.version_id_counter.fetch_add(1);
    v.begin = PackedTs::timestamp(T);
    v.row = std::move(row);
    v.btree_resident = resident;
    return v;
  }

  VResult<void> apply(const ParsedOp& op) {
    const std::uint64_t T = op.commit_ts;
    const MVTableId t = op.table_id;
    switch (op.kind) {
      case OpTag::UpsertTableRow: {
        if (t == -1) {
          TRY(check_schema_upsert(store_, ctx_, op.record));
          ctx_.schema_rows[op.rowid] = op.record;
        } else {
          register_table(store_, t);
        }
        const RowID id{t, RowKey(op.rowid)};
        RowVersion v = fresh(T, Row::table_row(id, op.record, rec::column_count(op.record)),
                             op.btree_resident);
        ChainRef chain = store_.get_or_create_table_row_versions(id);
        {
          std::unique_lock lock(chain->mu);
          if (!store_.insert_version_raw(chain->versions, std::move(v))) {
            return ombry::err(VarloError::out_of_memory());
          }
        }
        auto alloc = store_.get_rowid_allocator(t);
        std::int64_t cur = alloc->max_rowid.load();
        while (op.rowid > cur && !alloc->max_rowid.compare_exchange_weak(cur, op.rowid)) {
        }
        return {};
      }
      case OpTag::DeleteTableRow: {
        if (t != -1) register_table(store_, t);
        const RowID id{t, RowKey(op.rowid)};
        std::vector<std::uint8_t> data;
        if (t == -1) {
          if (auto it = ctx_.schema_rows.find(op.rowid); it != ctx_.schema_rows.end()) {
            data = it->second;
          }
        }
        auto e = store_.rows.get(id);
        if (!e || !end_live_version(*e->value(), T)) {
          RowVersion v;
          v.id = store_.version_id_counter.fetch_add(1);
          v.end = PackedTs::timestamp(T);
          v.btree_resident = true;
          v.row = Row::table_row(id, data, data.empty() ? 0 : rec::column_count(data));
          if (!store_.insert_version(id, std::move(v))) {
            return ombry::err(VarloError::out_of_memory());
          }
        }
        if (t == -1) {
          if (auto it = ctx_.schema_rows.find(op.rowid); it != ctx_.schema_rows.end()) {
            TRY(check_schema_columns(it->second));
            auto type = rec::value(it->second, 0);
            auto root = rec::value(it->second, 3);
            if (!type.ok() || !root.ok() || !type.value().is_text() || !root.value().as_integer()) {
              return ombry::err(
                  corrupt("sqlite_schema type and root_page must be text and integer"));
            }
            const std::string_view ty = type.value().text_view();
            const std::int64_t r = *root.value().as_integer();
            if ((ty == "table" || ty == "index") && r >= 1) ctx_.dropped_root_pages.insert(r);
            ctx_.schema_rows.erase(it);
          }
        }
        return {};
      }
      case OpTag::UpsertIndexRow: {
        auto info = TRY(index_info(t, false));
        auto key = std::make_shared<const SortableIndexKey>(SortableIndexKey{op.record, info});
        RowVersion v =
            fresh(T, Row::index_row(t, key, rec::column_count(op.record)), op.btree_resident);
        TRY(store_.insert_index_version(t, key, std::move(v)));
        return {};
      }
      case OpTag::DeleteIndexRow: {
        auto info = TRY(index_info(t, true));
        IndexRowsRef map = store_.get_or_create_index_rows(t);
        auto key = std::make_shared<const SortableIndexKey>(SortableIndexKey{op.record, info});
        if (auto e = map->get(IndexMapKey{key})) {
          if (end_live_version(*e->value(), T)) return {};
          key = e->key().key;
        }
        RowVersion v;
        v.id = store_.version_id_counter.fetch_add(1);
        v.end = PackedTs::timestamp(T);
        v.btree_resident = true;
        v.row = Row::index_row(t, key, rec::column_count(op.record));
        TRY(store_.insert_index_version(t, key, std::move(v)));
        return {};
      }
      case OpTag::UpdateHeader: {
        std::unique_lock lock(store_.global_header_mu);
        store_.global_header = op.header;
        return {};
      }
    }
    return {};
  }

  MvStore& store_;
  RecoverCtx& ctx_;
  std::optional<SchemaRows> schema_after_;
};

}  // namespace

VResult<void> recover_process_frame(MvStore& store, RecoverCtx& ctx, std::vector<ParsedOp> frame) {
  return FrameReplay(store, ctx).run(std::move(frame));
}

LogRecovery::LogRecovery(MvStore& store, std::uint64_t persistent_tx_ts_max, SchemaRows schema_rows,
                         RecoverySchema* schema, std::uint32_t schema_cookie)
    : store_(store) {
  ctx_.schema_rows = std::move(schema_rows);
  ctx_.persistent_tx_ts_max = persistent_tx_ts_max;
  ctx_.replay_after_ts = persistent_tx_ts_max;
  ctx_.max_commit_ts_seen = persistent_tx_ts_max;
  ctx_.schema_cookie = schema_cookie;
  ctx_.schema = schema;
}

VResult<io::IOResult<void>> LogRecovery::step() {
  if (!store_.storage) return ombry::err(VarloError::internal("store has no logical log"));
  for (;;) {
    switch (phase_) {
      case Phase::Start:
        reader_ = TRY(StreamingLogicalLogReader::create(store_.storage->get_logical_log_file(),
                                                        store_.storage->encryption_ctx()));
        phase_ = Phase::ReadHeader;
        continue;
      case Phase::ReadHeader: {
        auto h = TRY(reader_->try_read_header_nonblock());
        if (h.is_io()) return std::move(h).io();
        if (h.value() == StreamingLogicalLogReader::HeaderResult::Invalid) {
          return ombry::err(corrupt("Logical log header corrupt and no WAL recovery available"));
        }
        const bool valid = h.value() == StreamingLogicalLogReader::HeaderResult::Valid;
        if (valid) store_.storage->set_header(*reader_->header());
        const std::uint64_t ts = ctx_.persistent_tx_ts_max;
        store_.durable_txid_max.store(ts);
        store_.clock.reset(ts + 1);
        const std::uint64_t size = TRY(store_.storage->get_logical_log_file()->size());
        if (!valid || size <= LOG_HEADER_SIZE) {
          phase_ = Phase::Done;
          return io::IOResult<void>();
        }
        phase_ = Phase::Replay;
        continue;
      }
      case Phase::Replay: {
        auto f = TRY(reader_->next_frame());
        if (f.is_io()) return std::move(f).io();
        if (!f.value()) return finish();
        TRY(recover_process_frame(store_, ctx_, std::move(*f.value())));
        ++frames_;
        continue;
      }
      case Phase::Done:
        return io::IOResult<void>();
    }
  }
}

VResult<io::IOResult<void>> LogRecovery::finish() {
  store_.storage->restore_logical_log_state_after_recovery(reader_->last_valid_offset(),
                                                           reader_->running_checksum());
  // Else a checkpoint's truncation up to an older commit would empty a log
  // that still holds newer frames.
  store_.storage->raise_max_frame_ts_after_recovery(ctx_.max_commit_ts_seen);
  if (ctx_.max_commit_ts_seen < ctx_.persistent_tx_ts_max) {
    fatal("replay clock would rewind below metadata boundary: max_commit_ts_seen=" +
          std::to_string(ctx_.max_commit_ts_seen) +
          " persistent_tx_ts_max=" + std::to_string(ctx_.persistent_tx_ts_max));
  }
  store_.clock.reset(ctx_.max_commit_ts_seen + 1);
  store_.last_committed_tx_ts.store(ctx_.max_commit_ts_seen);
  phase_ = Phase::Done;
  reader_.reset();
  return io::IOResult<void>();
}

}  // namespace qorda_core::mvcc
