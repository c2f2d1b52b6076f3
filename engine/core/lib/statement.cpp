#include "engine/core/lib/statement.h"

#include "engine/core/lib/connection.h"
#include "engine/core/lib/database.h"
#include "engine/core/lib/prepare.h"

namespace qorda_core {

struct Statement::Impl {
  std::string sql;
  std::vector<types::Value> row;
  std::vector<std::optional<types::Value>> bindings;
};

namespace {
VarloError not_supported() { return VarloError::internal("not supported yet"); }
}  // namespace

VResult<std::unique_ptr<Statement>> compile_statement(const std::shared_ptr<Connection>& conn,
                                                      qorda_parser::ast::Cmd cmd,
                                                      std::string_view sql,
                                                      std::size_t consumed_len,
                                                      PrepareOrigin origin) {
  (void)conn;
  (void)cmd;
  (void)sql;
  (void)consumed_len;
  (void)origin;
  return ombry::err(not_supported());
}

void publish_connection_schema(Connection&) {}
void restore_connection_schema(Connection&) {}

Statement::Statement(std::shared_ptr<Connection> conn, std::unique_ptr<Impl> impl, ExplainMode mode,
                     std::size_t consumed_len, PrepareOrigin origin)
    : conn_(std::move(conn)), impl_(std::move(impl)), mode_(mode), consumed_len_(consumed_len) {
  internal_ = origin == PrepareOrigin::Internal;
  holds_internal_count_ = internal_;
}

Statement::~Statement() {
  (void)reset();
  if (holds_internal_count_) conn_->internal_statements_.fetch_sub(1);
}

VResult<StepResult> Statement::step() { return ombry::err(not_supported()); }

VResult<void> Statement::run_once() { return conn_->pager()->io().step(); }

VResult<std::vector<std::vector<types::Value>>> Statement::run_collect_rows() {
  std::vector<std::vector<types::Value>> rows;
  while (true) {
    const StepResult r = TRY(step());
    switch (r) {
      case StepResult::Done:
        return rows;
      case StepResult::Row:
        rows.emplace_back(row().begin(), row().end());
        break;
      case StepResult::IO:
        TRY(run_once());
        break;
      case StepResult::Interrupt:
      case StepResult::Busy:
        return ombry::err(VarloError::busy());
    }
  }
}

VResult<void> Statement::reset() { return {}; }
bool Statement::is_running() const { return in_progress_; }
std::size_t Statement::column_count() const { return 0; }
types::ValueRef Statement::column_value(std::size_t i) const { return impl_->row.at(i).as_ref(); }
std::span<const types::Value> Statement::row() const { return impl_->row; }
std::string Statement::get_column_name(std::size_t) const { return std::string(); }
std::optional<std::string> Statement::get_column_decltype(std::size_t) const {
  return std::nullopt;
}
std::size_t Statement::parameters_count() const { return 0; }
std::optional<std::string> Statement::parameter_name(std::size_t) const { return std::nullopt; }
std::optional<std::size_t> Statement::parameter_index(std::string_view) const {
  return std::nullopt;
}
VResult<void> Statement::bind_at(std::size_t, types::Value) { return ombry::err(not_supported()); }
void Statement::clear_bindings() {}
std::int64_t Statement::n_change() const { return 0; }

}  // namespace qorda_core
