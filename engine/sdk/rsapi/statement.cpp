#include "engine/sdk/rsapi/statement.h"

#include "engine/core/connection/connection.h"

namespace qorda_sdk::rsapi {

using qorda_core::StepResult;

QResult<void> ConcurrentGuard::acquire() {
  std::uint32_t expected = 0;
  if (!in_use_.compare_exchange_strong(expected, 1)) {
    return ombry::err(QordaError::misuse("concurrent use forbidden"));
  }
  return {};
}

void ConcurrentGuard::release() {
  if (in_use_.exchange(0) != 1)
    qorda_core::fatal("invalid db state: guard wasn't in use while token is active");
}

namespace {

QordaError finalized() { return QordaError::misuse("statement has been finalized"); }

// Holds the guard for one call.
struct GuardToken {
  std::shared_ptr<ConcurrentGuard> guard;
  ~GuardToken() { guard->release(); }
};

}  // namespace

QResult<StepStatus> step_inner(qorda_core::Statement& stmt, bool async_io,
                               const qorda_core::io::Waker* waker) {
  while (true) {
    auto r = stmt.step(async_io ? waker : nullptr);
    if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
    switch (r.value()) {
      case StepResult::Done:
        return StepStatus::Done;
      case StepResult::Row:
        return StepStatus::Row;
      case StepResult::Interrupt:
        return ombry::err(QordaError::make(QordaError::Kind::Interrupt, "interrupted"));
      case StepResult::Busy:
        return ombry::err(QordaError::make(QordaError::Kind::Busy, "database is locked"));
      case StepResult::IO: {
        if (async_io) return StepStatus::Io;
        auto io = stmt.run_once();
        if (!io.ok()) return ombry::err(QordaError::from_engine(io.error()));
        break;
      }
    }
  }
}

QordaStatement::QordaStatement(std::shared_ptr<ConcurrentGuard> guard,
                               std::shared_ptr<StatementSlot> slot,
                               std::shared_ptr<std::mutex> registry_lock,
                               std::shared_ptr<StatementRegistry> registry, std::size_t id,
                               bool async_io)
    : guard_(std::move(guard)),
      slot_(std::move(slot)),
      registry_lock_(std::move(registry_lock)),
      registry_(std::move(registry)),
      id_(id),
      async_io_(async_io) {}

QordaStatement::~QordaStatement() {
  {
    std::lock_guard g(*registry_lock_);
    registry_->erase(id_);
  }
  std::lock_guard g(slot_->lock);
  slot_->stmt.reset();
}

QResult<StepStatus> QordaStatement::step(const qorda_core::io::Waker* waker) {
  return memory_guarded([&]() -> QResult<StepStatus> {
    TRY(guard_->acquire());
    GuardToken token{guard_};
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    return step_inner(*slot_->stmt, async_io_, waker);
  });
}

QResult<ExecuteResult> QordaStatement::execute() {
  return memory_guarded([&]() -> QResult<ExecuteResult> {
    TRY(guard_->acquire());
    GuardToken token{guard_};
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    while (true) {
      const StepStatus s = TRY(step_inner(*slot_->stmt, async_io_));
      if (s == StepStatus::Row) continue;
      if (s == StepStatus::Io) return ExecuteResult{0, StepStatus::Io};
      return ExecuteResult{static_cast<std::uint64_t>(slot_->stmt->n_change()), StepStatus::Done};
    }
  });
}

QResult<StepStatus> QordaStatement::finalize() {
  return memory_guarded([&]() -> QResult<StepStatus> {
    TRY(guard_->acquire());
    GuardToken token{guard_};
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return StepStatus::Done;
    while (slot_->stmt->is_running()) {
      const StepStatus s = TRY(step_inner(*slot_->stmt, async_io_));
      if (s == StepStatus::Io) return StepStatus::Io;
      if (s == StepStatus::Done) break;
    }
    slot_->stmt.reset();
    return StepStatus::Done;
  });
}

QResult<void> QordaStatement::reset() {
  std::lock_guard g(slot_->lock);
  if (!slot_->stmt) return ombry::err(finalized());
  auto r = slot_->stmt->reset();
  if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
  // A reset statement runs with every parameter NULL until bound again.
  slot_->stmt->clear_bindings();
  return {};
}

QResult<void> QordaStatement::run_io() {
  std::lock_guard g(slot_->lock);
  if (!slot_->stmt) return ombry::err(finalized());
  auto r = slot_->stmt->run_once();
  if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
  return {};
}

QResult<void> QordaStatement::bind_positional(std::size_t position,
                                              qorda_core::types::Value value) {
  return memory_guarded([&]() -> QResult<void> {
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    auto r = slot_->stmt->bind_at(position, std::move(value));
    if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
    return {};
  });
}

QResult<void> QordaStatement::bind_positional_ref(std::size_t position,
                                                  const qorda_core::types::ValueRef& value) {
  return memory_guarded([&]() -> QResult<void> {
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    auto r = slot_->stmt->bind_ref_at(position, value);
    if (!r.ok()) return ombry::err(QordaError::from_engine(r.error()));
    return {};
  });
}

std::size_t QordaStatement::column_count() {
  std::lock_guard g(slot_->lock);
  return slot_->stmt ? slot_->stmt->column_count() : 0;
}

QResult<std::string> QordaStatement::column_name(std::size_t index) {
  return memory_guarded([&]() -> QResult<std::string> {
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    if (index >= slot_->stmt->column_count())
      return ombry::err(QordaError::misuse("column index out of range"));
    return slot_->stmt->get_column_name(index);
  });
}

std::optional<std::string> QordaStatement::column_decltype(std::size_t index) {
  std::lock_guard g(slot_->lock);
  if (!slot_->stmt || index >= slot_->stmt->column_count()) return std::nullopt;
  return slot_->stmt->get_column_decltype(index);
}

QResult<qorda_core::types::Value> QordaStatement::row_value(std::size_t index) {
  return memory_guarded([&]() -> QResult<qorda_core::types::Value> {
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    auto row = slot_->stmt->row();
    if (index >= row.size()) return ombry::err(QordaError::misuse("column index out of range"));
    return row[index];
  });
}

QResult<const qorda_core::types::Value*> QordaStatement::row_value_ref(std::size_t index) {
  std::lock_guard g(slot_->lock);
  if (!slot_->stmt) return ombry::err(finalized());
  auto row = slot_->stmt->row();
  if (index >= row.size()) return ombry::err(QordaError::misuse("column index out of range"));
  return &row[index];
}

QResult<std::vector<qorda_core::types::Value>> QordaStatement::copy_row(std::size_t count) {
  return memory_guarded([&]() -> QResult<std::vector<qorda_core::types::Value>> {
    std::lock_guard g(slot_->lock);
    if (!slot_->stmt) return ombry::err(finalized());
    auto row = slot_->stmt->row();
    std::vector<qorda_core::types::Value> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (row.empty()) return ombry::err(QordaError::misuse("statement holds no row"));
      if (i >= row.size())
        return ombry::err(QordaError::misuse("attempt to access row value out of bounds"));
      out.push_back(row[i]);
    }
    return out;
  });
}

std::size_t QordaStatement::parameters_count() {
  std::lock_guard g(slot_->lock);
  return slot_->stmt ? slot_->stmt->parameters_count() : 0;
}

std::optional<std::string> QordaStatement::parameter_name(std::size_t position) {
  std::lock_guard g(slot_->lock);
  if (!slot_->stmt) return std::nullopt;
  return slot_->stmt->parameter_name(position);
}

std::uint64_t QordaStatement::n_change() {
  std::lock_guard g(slot_->lock);
  return slot_->stmt ? static_cast<std::uint64_t>(slot_->stmt->n_change()) : 0;
}

}  // namespace qorda_sdk::rsapi
