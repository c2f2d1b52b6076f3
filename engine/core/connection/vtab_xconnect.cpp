// SQL from a module's cursor: the connection and statement records of the
// extension ABI over this connection and its statements. Every callback is
// a C boundary: it checks each pointer before use, never throws, and
// reports through its result (the reason goes to the log).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/statement.h"
#include "engine/core/ext/extension_abi.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/types/ext_value.h"

namespace qorda_core {

namespace xconnect_detail {

constexpr std::string_view kXconnectLogTarget = "engine::ext::vtab_xconnect";

static_assert(sizeof(QordaValue) == sizeof(qorda_ext::types::Value));

// What a connection record's context points at: the connection, not kept
// alive by the record.
struct XconnectHolder {
  std::weak_ptr<Connection> conn;
};

// The connection record and the holder it names, freed together.
struct XconnectHandle {
  QordaConn record{};
  XconnectHolder holder;
};

void xconnect_log(const std::string& text) { OMBRY_LOG(error, kXconnectLogTarget, text); }

qorda_ext::types::Value& as_engine(QordaValue& v) {
  return *reinterpret_cast<qorda_ext::types::Value*>(&v);  // NOLINT: same layout, asserted above
}

// The engine value of `v`, whose heap part is released either way.
VResult<types::Value> take_value(QordaValue& v) {
  auto& e = as_engine(v);
  auto converted = types::Value::from_ffi_ref(e);
  e.free_internal_type();
  return converted;
}

// 20 for busy and statements in progress, 19 for an interrupt, else 1.
QordaResultCode xconnect_code(const VarloError& e) {
  switch (e.kind()) {
    case VarloError::Kind::Busy:
    case VarloError::Kind::BusySnapshot:
    case VarloError::Kind::StatementsInProgress:
      return QORDA_BUSY;
    case VarloError::Kind::Interrupt:
      return QORDA_INTERRUPT;
    default:
      return QORDA_ERROR;
  }
}

// What a statement record's `statement` points at: the statement and
// whether its last step left a row.
struct XconnectStatement {
  std::unique_ptr<Statement> stmt;
  bool has_row = false;
};

XconnectStatement* slot_of(QordaStmt* stmt) {
  return static_cast<XconnectStatement*>(stmt->statement);
}
Statement* statement_of(QordaStmt* stmt) {
  auto* slot = slot_of(stmt);
  return slot ? slot->stmt.get() : nullptr;
}

void release_row(QordaStmt* stmt) {
  if (!stmt->current_row) return;
  for (std::int32_t i = 0; i < stmt->current_row_len; ++i) {
    as_engine(stmt->current_row[i]).free_internal_type();
  }
  delete[] stmt->current_row;
  stmt->current_row = nullptr;
  stmt->current_row_len = -1;
}

extern "C" {

QordaResultCode xconnect_bind(QordaStmt* stmt, int32_t index, QordaValue value) {
  if (!stmt) {
    xconnect_log("prepare_stmt: null stmt pointer");
    return QORDA_ERROR;
  }
  auto converted = take_value(value);
  if (!converted.ok()) {
    xconnect_log("stmt_bind_args_fn: failed to convert arg to Value");
    return QORDA_ERROR;
  }
  if (index < 1) {
    xconnect_log("stmt_bind_args_fn: invalid index");
    return QORDA_ERROR;
  }
  Statement* s = statement_of(stmt);
  if (!s) {
    xconnect_log("stmt_bind_args_fn: failed to bind arg: no statement");
    return QORDA_ERROR;
  }
  auto bound = s->bind_at(static_cast<std::size_t>(index), std::move(converted).value());
  if (!bound.ok()) {
    xconnect_log("stmt_bind_args_fn: failed to bind arg: " + bound.error().to_string());
    return QORDA_ERROR;
  }
  return QORDA_OK;
}

QordaResultCode xconnect_step(QordaStmt* stmt) {
  if (!stmt) {
    xconnect_log("stmt_step: failed to convert stmt to Stmt");
    return QORDA_ERROR;
  }
  if (!stmt->connection || !stmt->statement) {
    xconnect_log("stmt_step: null connection or context");
    return QORDA_ERROR;
  }
  XconnectStatement* slot = slot_of(stmt);
  Statement* s = slot->stmt.get();
  slot->has_row = false;
  for (;;) {
    auto r = s->step();
    if (!r.ok()) return xconnect_code(r.error());
    switch (r.value()) {
      case StepResult::Done:
        return QORDA_EOF;
      case StepResult::Row:
        slot->has_row = true;
        return QORDA_ROW;
      case StepResult::Interrupt:
        return QORDA_INTERRUPT;
      case StepResult::Busy:
        return QORDA_BUSY;
      case StepResult::IO:
        if (auto io = s->run_once(); !io.ok()) return xconnect_code(io.error());
        break;
    }
  }
}

void xconnect_free_row(QordaStmt* stmt) {
  if (!stmt || !stmt->current_row) return;
  release_row(stmt);
}

void xconnect_get_row(QordaStmt* stmt) {
  if (!stmt) {
    xconnect_log("stmt_get_row: failed to convert stmt to Stmt");
    return;
  }
  if (stmt->current_row && stmt->current_row_len > 0) release_row(stmt);
  stmt->current_row = nullptr;
  stmt->current_row_len = -1;
  XconnectStatement* slot = slot_of(stmt);
  if (!slot || !slot->stmt || !slot->has_row) {
    stmt->current_row_len = 0;
    return;
  }
  const std::span<const types::Value> row = slot->stmt->row();
  auto* out = new QordaValue[row.size()];
  for (std::size_t i = 0; i < row.size(); ++i) {
    qorda_ext::types::Value v = row[i].to_ffi();
    std::memcpy(&out[i], &v, sizeof v);
  }
  stmt->current_row = out;
  stmt->current_row_len = static_cast<std::int32_t>(row.size());
}

char** xconnect_column_names(QordaStmt* stmt, int32_t* count) {
  if (count) *count = 0;
  if (!stmt) {
    xconnect_log("stmt_get_column_names: null Stmt pointer");
    return nullptr;
  }
  Statement* s = statement_of(stmt);
  if (!s) return nullptr;
  std::size_t n = s->column_count();
  if (s->mode() == ExplainMode::Explain) n = 8;
  if (s->mode() == ExplainMode::ExplainQueryPlan) n = 4;
  if (n == 0) {
    OMBRY_LOG(info, kXconnectLogTarget, "stmt_get_column_names: no columns");
    return nullptr;
  }
  // NOLINTBEGIN(cppcoreguidelines-no-malloc): the caller frees these with free()
  auto** names = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (!names) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = s->get_column_name(i);
    char* copy = name.find('\0') == std::string::npos
                     ? static_cast<char*>(std::malloc(name.size() + 1))
                     : nullptr;
    if (!copy) {
      for (std::size_t j = 0; j < i; ++j) std::free(names[j]);
      std::free(names);
      return nullptr;
    }
    std::memcpy(copy, name.c_str(), name.size() + 1);
    names[i] = copy;
  }
  // NOLINTEND(cppcoreguidelines-no-malloc)
  if (count) *count = static_cast<std::int32_t>(n);
  return names;
}

void xconnect_close(QordaStmt* stmt) {
  if (!stmt) return;
  if (XconnectStatement* slot = slot_of(stmt)) {
    if (stmt->current_row && stmt->current_row_len > 0 && stmt->free_current_row) {
      stmt->free_current_row(stmt);
    }
    release_row(stmt);
    if (slot->stmt) (void)slot->stmt->reset();
    delete slot;  // NOLINT(cppcoreguidelines-owning-memory): the record owns its statement
    stmt->statement = nullptr;
  }
  delete stmt;  // NOLINT(cppcoreguidelines-owning-memory): records are made by prepare_stmt
}

QordaStmt* xconnect_prepare(QordaConn* conn, const char* sql) {
  if (!sql || !numeric::is_valid_utf8(sql)) {
    xconnect_log("prepare_stmt: failed to convert sql to string");
    return nullptr;
  }
  if (!conn) {
    xconnect_log("prepare_stmt: null connection");
    return nullptr;
  }
  if (!conn->ctx) {
    xconnect_log("prepare_stmt: null connection ctx");
    return nullptr;
  }
  std::shared_ptr<Connection> c = static_cast<XconnectHolder*>(conn->ctx)->conn.lock();
  if (!c || c->is_closed()) {
    xconnect_log("failed to upgrade stored connection on vtable module");
    return nullptr;
  }
  auto prepared = c->prepare(sql);
  if (!prepared.ok()) {
    xconnect_log("prepare_stmt: failed to prepare statement: " + prepared.error().to_string());
    return nullptr;
  }
  auto* stmt = new QordaStmt{};
  stmt->connection = conn->ctx;
  stmt->statement = new XconnectStatement{std::move(prepared).value(), false};
  stmt->bind_args_fn = xconnect_bind;
  stmt->step = xconnect_step;
  stmt->get_row = xconnect_get_row;
  stmt->get_column_names = xconnect_column_names;
  stmt->free_current_row = xconnect_free_row;
  stmt->close = xconnect_close;
  stmt->current_row = nullptr;
  stmt->current_row_len = -1;
  return stmt;
}

QordaResultCode xconnect_execute(QordaConn* conn, const char* sql, QordaValue* args,
                                 int32_t arg_count, int64_t* rowid_out) {
  if (!sql || !numeric::is_valid_utf8(sql)) {
    xconnect_log("query: failed to convert sql to string");
    return QORDA_ERROR;
  }
  if (!conn) {
    xconnect_log("query: null connection");
    return QORDA_ERROR;
  }
  if (!conn->ctx) {
    xconnect_log("execute: connection ctx is null");
    return QORDA_ERROR;
  }
  std::shared_ptr<Connection> c = static_cast<XconnectHolder*>(conn->ctx)->conn.lock();
  if (!c) return QORDA_ERROR;
  OMBRY_LOG(trace, kXconnectLogTarget, "Querying: " + std::string(sql));
  if (c->is_closed()) {
    xconnect_log("query: failed to execute query: " +
                 VarloError::internal("Connection closed").to_string());
    return QORDA_ERROR;
  }
  auto queried = c->query(sql);
  if (!queried.ok()) {
    xconnect_log("query: failed to execute query: " + queried.error().to_string());
    return QORDA_ERROR;
  }
  if (!queried.value()) {
    xconnect_log("query: no statement returned");
    return QORDA_ERROR;
  }
  std::unique_ptr<Statement> s = std::move(*queried.value());
  for (std::int32_t i = 0; i < arg_count; ++i) {
    QordaValue taken = args[i];
    args[i] = QordaValue{};
    auto value = take_value(taken);
    VResult<void> bound =
        value.ok() ? s->bind_at(static_cast<std::size_t>(i) + 1, std::move(value).value())
                   : VResult<void>(ombry::err(std::move(value).error()));
    if (!bound.ok()) {
      xconnect_log("execute: failed to bind argument: " + bound.error().to_string());
      return QORDA_ERROR;
    }
  }
  for (;;) {
    auto r = s->step();
    std::optional<VarloError> failure;
    if (!r.ok()) {
      failure = std::move(r).error();
    } else if (r.value() == StepResult::Done) {
      *rowid_out = c->last_insert_rowid();
      return QORDA_OK;
    } else if (r.value() == StepResult::Row) {
      failure = VarloError::internal("execute used for query returning a row");
    } else if (r.value() == StepResult::Interrupt) {
      return QORDA_INTERRUPT;
    } else if (r.value() == StepResult::Busy) {
      return QORDA_BUSY;
    } else if (auto io = s->run_once(); !io.ok()) {
      failure = std::move(io).error();
    }
    if (failure) {
      const QordaResultCode code = xconnect_code(*failure);
      if (code == QORDA_ERROR)
        xconnect_log("execute: failed to execute query: " + failure->to_string());
      return code;
    }
  }
}

}  // extern "C"

}  // namespace xconnect_detail

std::shared_ptr<void> Connection::open_vtab_sql_handle() {
  auto handle = std::make_shared<xconnect_detail::XconnectHandle>();
  handle->holder.conn = weak_from_this();
  handle->record.ctx = &handle->holder;
  handle->record.prepare_stmt = xconnect_detail::xconnect_prepare;
  handle->record.execute = xconnect_detail::xconnect_execute;
  // The record is the first member: the module gets its address.
  return std::shared_ptr<void>(handle, &handle->record);
}

}  // namespace qorda_core
