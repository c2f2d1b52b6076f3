#include "engine/sdk/rsapi/connection.h"

#include "engine/core/connection/statement.h"
#include "engine/sdk/rsapi/statement.h"

namespace qorda_sdk::rsapi {

std::shared_ptr<QordaConnection> QordaConnection::new_with_sync_busy(
    std::shared_ptr<qorda_core::Connection> conn, bool async_io) {
  return std::shared_ptr<QordaConnection>(new QordaConnection(std::move(conn), async_io));
}

QordaConnection::QordaConnection(std::shared_ptr<qorda_core::Connection> conn, bool async_io)
    : concurrent_guard_(std::make_shared<ConcurrentGuard>()),
      conn_(std::move(conn)),
      registry_lock_(std::make_shared<std::mutex>()),
      stmt_registry_(std::make_shared<StatementRegistry>()),
      async_io_(async_io) {}

std::size_t QordaConnection::track_stmt(const std::shared_ptr<StatementSlot>& slot) {
  const std::size_t id = next_stmt_id_.fetch_add(1);
  std::lock_guard g(*registry_lock_);
  (*stmt_registry_)[id] = slot;
  return id;
}

QResult<std::unique_ptr<QordaStatement>> QordaConnection::wrap(
    std::unique_ptr<qorda_core::Statement> stmt, std::shared_ptr<ConcurrentGuard> guard) {
  auto slot = std::make_shared<StatementSlot>();
  slot->stmt = std::move(stmt);
  const std::size_t id = track_stmt(slot);
  return std::make_unique<QordaStatement>(std::move(guard), std::move(slot), registry_lock_,
                                          stmt_registry_, id, async_io_);
}

QResult<std::optional<std::pair<std::unique_ptr<QordaStatement>, std::size_t>>>
QordaConnection::prepare_first(std::string_view sql) {
  return memory_guarded(
      [&]() -> QResult<std::optional<std::pair<std::unique_ptr<QordaStatement>, std::size_t>>> {
        using Out = std::optional<std::pair<std::unique_ptr<QordaStatement>, std::size_t>>;
        auto p = conn_->prepare(sql);
        if (!p.ok()) {
          // A text of blanks and comments holds no statement: nothing to run.
          if (p.error().kind() == qorda_core::VarloError::Kind::InvalidArgument &&
              p.error().message() == "The supplied SQL string contains no statements") {
            return Out();
          }
          return ombry::err(QordaError::from_engine(p.error()));
        }
        const std::size_t consumed = p.value()->consumed_len();
        auto stmt = TRY(wrap(std::move(p).value(), std::make_shared<ConcurrentGuard>()));
        return Out(std::make_pair(std::move(stmt), consumed));
      });
}

QResult<std::unique_ptr<QordaStatement>> QordaConnection::prepare_single(std::string_view sql) {
  return memory_guarded([&]() -> QResult<std::unique_ptr<QordaStatement>> {
    auto p = conn_->prepare(sql);
    if (!p.ok()) return ombry::err(QordaError::from_engine(p.error()));
    return wrap(std::move(p).value(), concurrent_guard_);
  });
}

QResult<void> QordaConnection::close() {
  std::lock_guard g(*registry_lock_);
  StatementRegistry entries;
  entries.swap(*stmt_registry_);
  for (auto& [id, weak] : entries) {
    if (auto slot = weak.lock()) {
      std::lock_guard sg(slot->lock);
      slot->stmt.reset();
    }
  }
  auto r = conn_->close();
  if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
  return {};
}

}  // namespace qorda_sdk::rsapi
