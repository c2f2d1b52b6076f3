// QordaStatement: the native statement handle. All access to the engine
// statement goes through one lock; a second simultaneous step, execute or
// finalize fails with Misuse "concurrent use forbidden" instead of
// blocking. A finalized handle (finalize, or its connection's close)
// answers Misuse "statement has been finalized".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/connection/statement.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/error.h"

namespace qorda_sdk::rsapi {

// Done 0, Row 1, Io 2; the C layer reports the value plus 1.
enum class StepStatus : std::uint8_t { Done = 0, Row = 1, Io = 2 };

struct ExecuteResult {
  std::uint64_t changes = 0;
  StepStatus status = StepStatus::Done;
};

// One flag, 0 free, 1 in use.
class ConcurrentGuard {
 public:
  QResult<void> acquire();
  void release();

 private:
  std::atomic<std::uint32_t> in_use_{0};
};

struct StatementSlot {
  std::mutex lock;
  std::unique_ptr<qorda_core::Statement> stmt;  // empty: finalized
};

class QordaStatement {
 public:
  QordaStatement(std::shared_ptr<ConcurrentGuard> guard, std::shared_ptr<StatementSlot> slot,
                 std::shared_ptr<std::mutex> registry_lock,
                 std::shared_ptr<StatementRegistry> registry, std::size_t id, bool async_io);
  ~QordaStatement();
  QordaStatement(const QordaStatement&) = delete;
  QordaStatement& operator=(const QordaStatement&) = delete;

  // `waker`: see qorda_core::Statement::step.
  QResult<StepStatus> step(const qorda_core::io::Waker* waker = nullptr);
  QResult<ExecuteResult> execute();
  QResult<StepStatus> finalize();
  QResult<void> reset();
  QResult<void> run_io();

  QResult<void> bind_positional(std::size_t position, qorda_core::types::Value value);
  // The same with a copy of `value` (held only for the call), written into
  // the room the parameter's last text or blob left.
  QResult<void> bind_positional_ref(std::size_t position, const qorda_core::types::ValueRef& value);
  std::size_t column_count();
  QResult<std::string> column_name(std::size_t index);
  std::optional<std::string> column_decltype(std::size_t index);
  // The current row's value; Misuse when there is no row or the index is
  // out of range.
  QResult<qorda_core::types::Value> row_value(std::size_t index);
  // The current row's value in place, valid until the next step, reset or
  // finalize: no copy of its text or blob.
  QResult<const qorda_core::types::Value*> row_value_ref(std::size_t index);
  // Copies of the first `count` values of the current row: Misuse
  // "statement holds no row" without one, "attempt to access row value out
  // of bounds" past its end.
  QResult<std::vector<qorda_core::types::Value>> copy_row(std::size_t count);
  std::size_t parameters_count();
  std::optional<std::string> parameter_name(std::size_t position);
  std::uint64_t n_change();

 private:
  std::shared_ptr<ConcurrentGuard> guard_;
  std::shared_ptr<StatementSlot> slot_;
  std::shared_ptr<std::mutex> registry_lock_;
  std::shared_ptr<StatementRegistry> registry_;
  std::size_t id_;
  bool async_io_;
};

// One step of a locked engine statement: IO either returned (async) or
// driven here until another outcome.
QResult<StepStatus> step_inner(qorda_core::Statement& stmt, bool async_io,
                               const qorda_core::io::Waker* waker = nullptr);

}  // namespace qorda_sdk::rsapi
