// Named savepoints on the temporary and attached databases: each one that
// takes part in the transaction keeps the same savepoints as the main
// database, opened when the savepoint is or when it joins later.
#include "engine/core/connection/connection.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/storage/sqlite3_ondisk.h"

namespace qorda_core {

namespace {

// The database size in pages from page 1; 0 for a file without one. The
// header is read in place when it is not cached.
VResult<std::uint32_t> database_size(storage::Pager& pager) {
  if (!pager.db_initialized()) return std::uint32_t{0};
  auto size = io::block(pager.io(), [&] {
    return pager.with_header(
        [](const storage::DatabaseHeader& h) { return h.database_size.get(); });
  });
  if (!size.ok() && size.error().kind() == VarloError::Kind::Page1NotAlloc) return std::uint32_t{0};
  return size;
}

bool takes_part(const storage::Pager& pager) {
  const auto& wal = pager.wal();
  return wal && wal->holds_read_lock();
}

}  // namespace

VResult<void> Connection::open_named_savepoints_on(storage::Pager& pager) {
  std::vector<std::pair<std::string, bool>> frames;
  std::int64_t deferred = 0;
  {
    std::shared_lock lock(savepoints_lock_);
    for (const auto& f : named_savepoints_) frames.emplace_back(f.name, f.starts_transaction);
    if (!named_savepoints_.empty()) deferred = named_savepoints_.back().deferred_fk;
  }
  if (frames.empty()) return {};
  TRY(pager.open_subjournal());
  const std::uint32_t size = TRY(database_size(pager));
  for (auto& [name, starts] : frames) {
    TRY(pager.open_savepoint_with_kind(storage::SavepointKind::named(std::move(name), starts), size,
                                       static_cast<std::uint64_t>(deferred)));
  }
  return {};
}

VResult<void> Connection::mirror_named_savepoint(SavepointMirror op, std::string_view name,
                                                 bool starts_transaction) {
  // The main database's savepoints in multi-version mode are the store's;
  // a savepoint that opens the transaction opens the store's one too.
  if (auto store = mv_store()) {
    switch (op) {
      case SavepointMirror::Begin:
        if (!mv_tx_) set_mv_tx(TRY(store->begin_tx(std::nullopt, pager().get())), false);
        store->begin_named_savepoint(*mv_tx_, std::string(name), starts_transaction,
                                     deferred_fk_.load());
        break;
      case SavepointMirror::Release:
        if (mv_tx_) (void)store->release_named_savepoint(*mv_tx_, name);
        break;
      case SavepointMirror::RollbackTo:
        if (mv_tx_) (void)store->rollback_to_named_savepoint(*mv_tx_, name);
        break;
    }
  }
  for (const auto& [index, p] : other_pagers()) {
    if (!takes_part(*p)) continue;
    switch (op) {
      case SavepointMirror::Begin: {
        TRY(p->open_subjournal());
        const std::uint32_t size = TRY(database_size(*p));
        TRY(p->open_savepoint_with_kind(
            storage::SavepointKind::named(std::string(name), starts_transaction), size,
            static_cast<std::uint64_t>(deferred_fk_.load())));
        break;
      }
      case SavepointMirror::Release:
        TRY(p->release_named_savepoint(name));
        break;
      case SavepointMirror::RollbackTo:
        TRY(p->rollback_to_named_savepoint(name));
        // The header's cookie is read again by the next transaction step.
        p->set_schema_cookie(std::nullopt);
        break;
    }
  }
  return {};
}

}  // namespace qorda_core
