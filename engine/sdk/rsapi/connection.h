// QordaConnection: the native connection handle around one engine
// Connection. It keeps a registry of its live statements (weak slots) so
// that close finalizes them, and owns the guard that statements made by
// prepare_single share.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/core/connection/connection.h"
#include "engine/sdk/rsapi/error.h"

namespace qorda_sdk::rsapi {

class QordaStatement;
struct StatementSlot;
class ConcurrentGuard;

using StatementRegistry = std::map<std::size_t, std::weak_ptr<StatementSlot>>;

class QordaConnection : public std::enable_shared_from_this<QordaConnection> {
 public:
  static std::shared_ptr<QordaConnection> new_with_sync_busy(
      std::shared_ptr<qorda_core::Connection> conn, bool async_io);

  // The first statement of `sql` with a guard of its own, and the number of
  // bytes it took (the caller goes on with the rest); none when the text
  // holds no statement.
  QResult<std::optional<std::pair<std::unique_ptr<QordaStatement>, std::size_t>>> prepare_first(
      std::string_view sql);
  // One statement sharing the connection's guard.
  QResult<std::unique_ptr<QordaStatement>> prepare_single(std::string_view sql);
  // Finalizes every live statement, then closes the engine connection.
  QResult<void> close();

  std::int64_t last_insert_rowid() const { return conn_->last_insert_rowid(); }
  std::int64_t changes() const { return conn_->changes(); }
  std::int64_t total_changes() const { return conn_->total_changes(); }
  bool get_auto_commit() const { return conn_->auto_commit(); }
  const std::shared_ptr<qorda_core::Connection>& engine_connection() const { return conn_; }

 private:
  QordaConnection(std::shared_ptr<qorda_core::Connection> conn, bool async_io);
  std::size_t track_stmt(const std::shared_ptr<StatementSlot>& slot);
  QResult<std::unique_ptr<QordaStatement>> wrap(std::unique_ptr<qorda_core::Statement> stmt,
                                                std::shared_ptr<ConcurrentGuard> guard);

  std::shared_ptr<ConcurrentGuard> concurrent_guard_;
  std::shared_ptr<qorda_core::Connection> conn_;
  std::shared_ptr<std::mutex> registry_lock_;
  std::shared_ptr<StatementRegistry> stmt_registry_;
  std::atomic<std::size_t> next_stmt_id_{0};
  bool async_io_ = false;
};

}  // namespace qorda_sdk::rsapi
