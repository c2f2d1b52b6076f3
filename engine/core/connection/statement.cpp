#include "engine/core/connection/statement.h"

#include <new>

#include "engine/core/connection/analyze_stats.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/prepare.h"
#include "engine/core/connection/translators.h"
#include "engine/core/schema/parser_error.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/program.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/parser/parser.h"

namespace qorda_core {

struct Statement::Impl {
  vdbe::Program program;
  vdbe::ProgramState state;
  std::vector<types::Value> row;
};

namespace {

constexpr const char* kExplainNames[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
constexpr const char* kExplainTypes[] = {"INTEGER", "TEXT", "INTEGER", "INTEGER",
                                         "INTEGER", "TEXT", "INTEGER", "TEXT"};
constexpr const char* kPlanNames[] = {"id", "parent", "notused", "detail"};
constexpr const char* kPlanTypes[] = {"INTEGER", "INTEGER", "INTEGER", "TEXT"};

ExplainMode mode_of(qorda_parser::ast::Cmd::Kind k) {
  switch (k) {
    case qorda_parser::ast::Cmd::Kind::Explain:
      return ExplainMode::Explain;
    case qorda_parser::ast::Cmd::Kind::ExplainQueryPlan:
      return ExplainMode::ExplainQueryPlan;
    case qorda_parser::ast::Cmd::Kind::Stmt:
      return ExplainMode::Normal;
  }
  return ExplainMode::Normal;
}

vdbe::QueryMode query_mode_of(ExplainMode m) {
  return static_cast<vdbe::QueryMode>(static_cast<std::uint8_t>(m));
}

std::pair<std::size_t, std::size_t> state_sizes(const vdbe::PreparedProgram& p, ExplainMode m) {
  switch (m) {
    case ExplainMode::Explain:
      return {8, 0};
    case ExplainMode::ExplainQueryPlan:
      return {4, 0};
    case ExplainMode::Normal:
      break;
  }
  return {p.max_registers, p.cursor_count()};
}

// One statement compiled against the connection's current schema.
VResult<vdbe::Program> compile_program(const std::shared_ptr<Connection>& conn,
                                       qorda_parser::ast::Stmt stmt, ExplainMode mode,
                                       std::string_view sql) {
  auto schema = conn->schema(0);
  if (!schema) return ombry::err(VarloError::internal("connection without a schema"));
  translate::TranslateOptions options;
  if (conn->internal_statements() > 0) options.origin = translate::StatementOrigin::Internal;
  options.full_column_names = conn->full_column_names();
  options.short_column_names = conn->short_column_names();
  options.query_only = conn->query_only();
  options.require_where = conn->require_where();
  options.custom_types = conn->db()->features().custom_types;
  options.attach = conn->db()->features().attach;
  options.views = conn->db()->features().views;
  options.vacuum = conn->db()->features().vacuum;
  options.multiprocess_wal = conn->db()->features().multiprocess_wal;
  options.index_method = conn->db()->features().index_method;
  options.generated_columns = conn->db()->features().generated_columns;
  options.ignore_check_constraints = conn->ignore_check_constraints();
  options.foreign_keys = conn->foreign_keys();
  options.defer_foreign_keys = conn->defer_foreign_keys();
  options.recursive_triggers = conn->recursive_triggers();
  options.capture_data_changes = conn->capture_data_changes_info();
  options.translators = &statement_translators();
  const Connection::CompileSymbols symbols(*conn);
  // A statement too big for the memory left (a long chain of subqueries)
  // fails to compile with the coded error; nothing is written while compiling.
  try {
    return translate::translate(schema, std::move(stmt), query_mode_of(mode), options,
                                conn->vm_port(), sql);
  } catch (const std::bad_alloc&) {
    return ombry::err(VarloError::out_of_memory());
  }
}

bool missing_table(const VarloError& e) {
  if (e.kind() != VarloError::Kind::ParseError) return false;
  const std::string text = e.to_string();
  return text.find("no such table") != std::string::npos ||
         text.find("table not found") != std::string::npos;
}

}  // namespace

VResult<std::unique_ptr<Statement>> compile_statement(const std::shared_ptr<Connection>& conn,
                                                      qorda_parser::ast::Cmd cmd,
                                                      std::string_view sql,
                                                      std::size_t consumed_len,
                                                      PrepareOrigin origin) {
  const ExplainMode mode = mode_of(cmd.kind);
  if (!conn->schema_reparse_in_progress()) conn->maybe_update_schema();
  auto compiled = compile_program(conn, std::move(cmd.stmt), mode, sql);
  if (!compiled.ok() && missing_table(compiled.error()) && conn->db()->has_wal() &&
      conn->has_no_open_transaction_state()) {
    // The table may have been made since this database last read its
    // schema: look at the file once more. The tree went into the first
    // compile, so the text is parsed again.
    TRY(conn->maybe_reparse_schema());
    conn->maybe_update_schema();
    qorda_parser::parser::Parser parser(sql);
    auto again = parser.next_cmd();
    if (!again.ok())
      return ombry::err(schema::from_parser_error(again.error(), schema::ParserErrorAs::Statement));
    if (!again.value()) fatal("Same SQL string should be able to be parsed");
    compiled = compile_program(conn, std::move(again.value()->stmt), mode, sql);
  }
  vdbe::Program program = TRY(std::move(compiled));
  auto [regs, cursors] = state_sizes(*program.prepared, mode);
  auto impl = std::unique_ptr<Statement::Impl>(
      new Statement::Impl{std::move(program), vdbe::ProgramState(regs, cursors), {}});
  return std::unique_ptr<Statement>(
      new Statement(conn, std::move(impl), mode, consumed_len, origin));
}

Statement::Statement(std::shared_ptr<Connection> conn, std::unique_ptr<Impl> impl, ExplainMode mode,
                     std::size_t consumed_len, PrepareOrigin origin)
    : conn_(std::move(conn)), impl_(std::move(impl)), mode_(mode), consumed_len_(consumed_len) {
  internal_ = origin == PrepareOrigin::Internal;
  holds_internal_count_ = internal_;
}

Statement::~Statement() {
  // Best effort: a failed abort leaves nothing more to do here.
  (void)reset();
  if (holds_internal_count_) conn_->internal_statements_.fetch_sub(1);
}

void Statement::give_back_active() {
  if (counted_active_) {
    conn_->active_statements_.fetch_sub(1);
    counted_active_ = false;
  }
}

void Statement::give_back_writer() {
  if (impl_->state.is_writer) {
    impl_->state.is_writer = false;
    conn_->n_active_writes_.fetch_sub(1);
  }
}

VResult<void> Statement::reprepare() {
  const std::string sql = impl_->program.prepared->sql;
  // A run that found the schema changed may have left its auto-commit
  // transaction open; end it so the schema can be read afresh. Another
  // running statement of the connection shares that snapshot and keeps it.
  if (conn_->auto_commit() && !conn_->has_no_open_transaction_state() &&
      conn_->active_statements() <= (counted_active_ ? 1 : 0)) {
    conn_->rollback_current_txn_state();
  }
  if (conn_->auto_commit() && !conn_->schema_reparse_in_progress()) {
    TRY(conn_->maybe_reparse_schema());
  }
  conn_->adopt_newer_committed_schema();
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd.ok())
    return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Statement));
  if (!cmd.value()) fatal("Same SQL string should be able to be parsed");
  vdbe::Program program = TRY(compile_program(conn_, std::move(cmd.value()->stmt), mode_, sql));
  vdbe::BoundParameters bound = std::move(impl_->state.bound_parameters);
  auto [regs, cursors] = state_sizes(*program.prepared, mode_);
  give_back_writer();
  impl_->program = std::move(program);
  impl_->state.reset(regs, cursors);
  impl_->state.bound_parameters = std::move(bound);
  return {};
}

// Memory running out anywhere in a step (a reprepare, a row's copy) ends
// the run as a failed one: its writes are undone and the error is the coded
// one; the connection goes on with its next statement.
VResult<StepResult> Statement::step(const io::Waker* waker) {
  try {
    return step_unguarded(waker);
  } catch (const std::bad_alloc&) {
    impl_->row.clear();
    (void)reset();
    return ombry::err(VarloError::out_of_memory());
  }
}

VResult<StepResult> Statement::step_unguarded(const io::Waker* waker) {
  if (!counted_active_ && !internal_) {
    conn_->active_statements_.fetch_add(1);
    counted_active_ = true;
  }
  vdbe::ProgramState& st = impl_->state;
  if (st.execution_status == vdbe::ExecutionStatus::Idle && !internal_) {
    const auto& ctx = impl_->program.prepared->prepare_context;
    if (ctx.database_ptr != conn_->database_identity() ||
        ctx.generation != conn_->schema_generation()) {
      auto r = reprepare();
      if (!r.ok()) {
        give_back_active();
        return ombry::err(std::move(r).error());
      }
    }
  }
  // A busy wait under way: the program runs again only after its deadline.
  // No completion stands for the wait, so the caller is woken at once.
  if (busy_state_ && conn_->pager()->io().current_time_monotonic() < busy_state_->deadline) {
    if (waker) waker->wake();
    return StepResult::IO;
  }
  auto r = impl_->program.step(st, conn_->pager(), query_mode_of(mode_), waker);
  for (int attempt = 0;
       attempt < 50 && !r.ok() && r.error().kind() == VarloError::Kind::SchemaUpdated; ++attempt) {
    if (attempt >= 2 && !conn_->auto_commit()) {
      const auto k = conn_->get_tx_state().kind;
      if (k == storage::TransactionState::Kind::Write ||
          k == storage::TransactionState::Kind::PendingUpgrade)
        break;
    }
    auto re = reprepare();
    if (!re.ok()) {
      give_back_active();
      return ombry::err(std::move(re).error());
    }
    r = impl_->program.step(st, conn_->pager(), query_mode_of(mode_), waker);
  }
  if (!r.ok()) {
    in_progress_ = false;
    give_back_writer();
    give_back_active();
    return ombry::err(std::move(r).error());
  }
  switch (r.value()) {
    case vdbe::StepResult::Done:
      in_progress_ = false;
      busy_state_.reset();
      give_back_writer();
      give_back_active();
      // The optimizer sees what an ANALYZE counted as soon as it is done.
      if (!internal_ && is_analyze_text(impl_->program.prepared->sql)) {
        refresh_analyze_stats(*conn_);
      }
      return StepResult::Done;
    case vdbe::StepResult::Row: {
      in_progress_ = true;
      // Assigned in place: a column's text reuses the buffer the previous
      // row's value left there.
      const std::size_t n = st.result_row ? st.result_row->second : 0;
      impl_->row.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const vdbe::Register& reg = st.registers.at(st.result_row->first + i);
        if (reg.is_value()) {
          impl_->row[i] = reg.value();
        } else {
          impl_->row[i] = types::Value::null();
        }
      }
      return StepResult::Row;
    }
    case vdbe::StepResult::IO:
    case vdbe::StepResult::IoPending:
      in_progress_ = true;
      return StepResult::IO;
    case vdbe::StepResult::Interrupt:
      in_progress_ = true;
      give_back_active();
      return StepResult::Interrupt;
    case vdbe::StepResult::Busy: {
      in_progress_ = true;
      if (!busy_state_) busy_state_.emplace();
      const io::MonotonicInstant now = conn_->pager()->io().current_time_monotonic();
      if (busy_state_->invoke(conn_->busy_handler(), now)) {
        if (waker) waker->wake();
        return StepResult::IO;
      }
      return StepResult::Busy;
    }
  }
  return StepResult::Done;
}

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
        return ombry::err(VarloError::interrupt());
      case StepResult::Busy:
        return ombry::err(VarloError::busy());
    }
  }
}

VResult<void> Statement::reset() {
  std::optional<VarloError> first;
  vdbe::ProgramState& st = impl_->state;
  if (st.pending_io) {
    auto drained = st.pending_io->wait(conn_->pager()->io());
    if (!drained.ok()) first = std::move(drained).error();
  }
  if (st.execution_status == vdbe::ExecutionStatus::Running ||
      st.execution_status == vdbe::ExecutionStatus::InterruptRequested ||
      st.execution_status == vdbe::ExecutionStatus::Interrupted) {
    auto aborted = impl_->program.abort(st, conn_->pager(), nullptr);
    if (!aborted.ok() && !first) first = std::move(aborted).error();
  }
  give_back_writer();
  st.reset();
  impl_->row.clear();
  in_progress_ = false;
  busy_state_.reset();
  give_back_active();
  if (first) return ombry::err(std::move(*first));
  return {};
}

std::optional<io::IOCompletions> Statement::take_pending_io() {
  std::optional<io::IOCompletions> out;
  out.swap(impl_->state.pending_io);
  return out;
}

bool Statement::is_running() const {
  return impl_->state.execution_status == vdbe::ExecutionStatus::Running;
}

std::size_t Statement::column_count() const {
  switch (mode_) {
    case ExplainMode::Explain:
      return 8;
    case ExplainMode::ExplainQueryPlan:
      return 4;
    case ExplainMode::Normal:
      break;
  }
  return impl_->program.prepared->result_columns.size();
}

types::ValueRef Statement::column_value(std::size_t i) const { return impl_->row.at(i).as_ref(); }
std::span<const types::Value> Statement::row() const { return impl_->row; }

std::string Statement::get_column_name(std::size_t i) const {
  switch (mode_) {
    case ExplainMode::Explain:
      return i < 8 ? kExplainNames[i] : "";
    case ExplainMode::ExplainQueryPlan:
      return i < 4 ? kPlanNames[i] : "";
    case ExplainMode::Normal:
      break;
  }
  const auto& cols = impl_->program.prepared->result_columns;
  return i < cols.size() ? cols[i].name : std::string();
}

std::optional<std::string> Statement::get_column_decltype(std::size_t i) const {
  switch (mode_) {
    case ExplainMode::Explain:
      return i < 8 ? std::optional<std::string>(kExplainTypes[i]) : std::nullopt;
    case ExplainMode::ExplainQueryPlan:
      return i < 4 ? std::optional<std::string>(kPlanTypes[i]) : std::nullopt;
    case ExplainMode::Normal:
      break;
  }
  const auto& cols = impl_->program.prepared->result_columns;
  if (i >= cols.size() || !cols[i].decl_type || cols[i].decl_type->empty()) return std::nullopt;
  return cols[i].decl_type;
}

std::size_t Statement::parameters_count() const {
  return impl_->program.prepared->parameters.count();
}

std::optional<std::string> Statement::parameter_name(std::size_t index) const {
  const auto& p = impl_->program.prepared->parameters;
  if (auto n = p.name_of(index)) return std::string(*n);
  if (index >= 1 && index <= p.count()) return "?" + std::to_string(index);
  return std::nullopt;
}

std::optional<std::size_t> Statement::parameter_index(std::string_view name) const {
  return impl_->program.prepared->parameters.index_of(name);
}

VResult<void> Statement::bind_at(std::size_t index, types::Value value) {
  if (index == 0 || index > parameters_count()) {
    return ombry::err(
        VarloError::invalid_argument("parameter index " + std::to_string(index) + " out of range"));
  }
  impl_->state.bind_at(index, std::move(value));
  return {};
}

VResult<void> Statement::bind_ref_at(std::size_t index, const types::ValueRef& value) {
  if (index == 0 || index > parameters_count()) [[unlikely]] {
    return ombry::err(
        VarloError::invalid_argument("parameter index " + std::to_string(index) + " out of range"));
  }
  impl_->state.bind_ref_at(index, value);
  return {};
}

void Statement::clear_bindings() { impl_->state.clear_bindings(); }
std::int64_t Statement::n_change() const { return impl_->state.n_change.load(); }

std::uint64_t Statement::vm_steps() const { return impl_->state.insn_count; }

}  // namespace qorda_core
