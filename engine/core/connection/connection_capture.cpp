// The change-capture setting of a connection and the statements that the
// capture instruction runs on it.
#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"

namespace qorda_core {

// Counts as a nested statement while it runs, so the halt of the inner
// program leaves the transaction to the statement around it.
class ConnectionNestedStatement final : public vdbe::NestedStatement {
 public:
  ConnectionNestedStatement(std::shared_ptr<Connection> conn, std::unique_ptr<Statement> stmt)
      : conn_(std::move(conn)), stmt_(std::move(stmt)) {}
  ~ConnectionNestedStatement() override {
    // An unfinished run aborts as a nested one: its own changes go, the
    // transaction stays for the caller to end.
    conn_->nested_statements_.fetch_add(1);
    stmt_.reset();
    conn_->nested_statements_.fetch_sub(1);
  }
  ConnectionNestedStatement(const ConnectionNestedStatement&) = delete;
  ConnectionNestedStatement& operator=(const ConnectionNestedStatement&) = delete;

  VResult<Step> step() override {
    // The engine's own rows leave the application's counters alone.
    const std::int64_t last_rowid = conn_->last_insert_rowid_.load();
    const std::int64_t changes = conn_->changes_.load();
    const std::int64_t total = conn_->total_changes_.load();
    conn_->nested_statements_.fetch_add(1);
    auto r = stmt_->step();
    conn_->nested_statements_.fetch_sub(1);
    conn_->last_insert_rowid_.store(last_rowid);
    conn_->changes_.store(changes);
    conn_->total_changes_.store(total);
    if (!r.ok()) return ombry::err(std::move(r).error());
    switch (r.value()) {
      case StepResult::Done:
        return Step::Done;
      case StepResult::Row:
        return Step::Row;
      case StepResult::IO:
        return Step::IO;
      case StepResult::Interrupt:
        return Step::Interrupt;
      case StepResult::Busy:
        return Step::Busy;
    }
    return Step::Done;
  }
  types::Value column(std::size_t i) const override {
    const auto row = stmt_->row();
    return i < row.size() ? row[i] : types::Value::null();
  }
  std::optional<io::IOCompletions> take_pending_io() override { return stmt_->take_pending_io(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Statement> stmt_;
};

std::optional<vdbe::CaptureDataChangesInfo> Connection::capture_data_changes_info() const {
  std::shared_lock lock(capture_lock_);
  return capture_data_changes_;
}

void Connection::set_capture_data_changes_info(std::optional<vdbe::CaptureDataChangesInfo> info) {
  {
    std::unique_lock lock(capture_lock_);
    capture_data_changes_ = std::move(info);
  }
  bump_schema_generation();
}

VResult<std::unique_ptr<vdbe::NestedStatement>> Connection::prepare_nested_statement(
    std::string_view sql) {
  auto stmt = TRY(prepare_with_origin(sql, PrepareOrigin::Internal));
  return std::unique_ptr<vdbe::NestedStatement>(
      new ConnectionNestedStatement(shared_from_this(), std::move(stmt)));
}

}  // namespace qorda_core
