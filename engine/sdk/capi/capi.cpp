// The C boundary over the native handles. Each entry point checks its
// arguments in a fixed order, calls one native operation and turns the
// outcome into a status; nothing the library throws or fails with leaves
// through it. Handles: a database and a connection are one shared
// reference each; a statement owns its native statement, whose current
// row's text and blob bytes stay valid until the next step.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/utf8.h"
#include "engine/parser/parser.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

// After the native headers: its status macros share their constants' names.
#include "engine/sdk/capi/qorda.h"

struct qorda_database {
  std::shared_ptr<qorda_sdk::rsapi::QordaDatabase> db;
};
struct qorda_connection {
  std::shared_ptr<qorda_sdk::rsapi::QordaConnection> conn;
};
struct qorda_statement {
  std::unique_ptr<qorda_sdk::rsapi::QordaStatement> stmt;
};

namespace {

using qorda_sdk::rsapi::QordaError;
using qorda_sdk::rsapi::QResult;

const char* new_string(std::string_view s) noexcept {
  if (s.find('\0') != std::string_view::npos) return nullptr;
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::int32_t fail(const QordaError& e, const char** error_out) noexcept {
  if (error_out) *error_out = new_string(e.capi_message());
  return e.code();
}

std::int32_t misuse(const char* text, const char** error_out) noexcept {
  return fail(QordaError::misuse(text), error_out);
}

// Length of the longest prefix of `s` that is whole, valid UTF-8 (a
// sequence cut at the end of `s` ends the prefix).
std::size_t valid_utf8_prefix(std::string_view s) {
  return ombry::utf8::find_invalid(s).value_or(s.size());
}

bool valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// NUL-terminated UTF-8 in.
QResult<std::string_view> str_from_c_str(const char* s) {
  if (!s)
    return ombry::err(QordaError::misuse("expected zero terminated c string, got null pointer"));
  std::string_view v(s);
  if (!valid_utf8(v)) {
    return ombry::err(QordaError::misuse(
        "expected zero terminated c-string representing utf-8 value: invalid utf-8 sequence"));
  }
  return v;
}

std::optional<std::string> opt_text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

constexpr const char* kInvalidUtf8 =
    "expected zero terminated c-string representing utf-8 value: invalid utf-8 sequence";

// The part of a script that its first statement needs: the statement, the
// separators after it and the start of the next token. A script is run by
// calling prepare_first once per statement, so reading the whole remaining
// text on each call (even only to find its end) would make the run
// quadratic. The window starts small and doubles until the parser ends the
// first statement at a semicolon with the next token's start inside it, or
// the window reaches the terminating NUL; bytes past the window are never
// read. Everything up to that semicolon, and the comments after it, lies
// inside the window, so the statement and its length are those of the
// whole text. Invalid UTF-8 is refused once it falls within the statement
// that is being prepared.
QResult<std::string_view> first_statement_window(const char* sql) {
  if (!sql) {
    return ombry::err(QordaError::misuse("expected zero terminated c string, got null pointer"));
  }
  std::size_t want = 4096;
  std::size_t len = 0;  // bytes known to precede the NUL
  for (;;) {
    len += strnlen(sql + len, want - len);
    const bool whole = len < want;
    const std::string_view seen(sql, len);
    const std::size_t valid = valid_utf8_prefix(seen);
    // A character cut by the window's end may be whole once the window grows.
    const bool invalid = valid < len && (whole || len - valid >= 4);
    if (valid == len && whole) return seen;
    const std::string_view view = seen.substr(0, valid);
    qorda_parser::parser::Parser parser(view);
    const auto cmd = parser.next_cmd();
    if (cmd.ok() && cmd.value() && parser.offset() < view.size()) return view;
    if (invalid) return ombry::err(QordaError::misuse(kInvalidUtf8));
    want *= 2;
  }
}

// Runs `f` and turns an escaping exception (memory exhaustion) into a status.
template <class F>
std::int32_t guarded(const char** error_out, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(QordaError::error("Out of memory"), error_out);
  } catch (...) {
    return fail(QordaError::error("internal error"), error_out);
  }
}

std::int32_t step_code(qorda_sdk::rsapi::StepStatus s) { return static_cast<std::int32_t>(s) + 1; }

const qorda_core::types::Value* current_value(qorda_statement_t* s, std::size_t index) {
  if (!s || !s->stmt) return nullptr;
  auto v = s->stmt->row_value_ref(index);
  return v.ok() ? v.value() : nullptr;
}

// Outside the extern "C" block: a helper there has C language linkage,
// and under its plain name it would be an exported symbol that a host
// loading us binds in place of libc's bind(2).
// The value is copied into the statement's own room for the parameter; a
// re-bound text costs a copy and no allocation.
std::int32_t bind_positional_value(qorda_statement_t* statement, size_t position,
                                   const qorda_core::types::ValueRef& value) noexcept {
  try {
    auto r = statement->stmt->bind_positional_ref(position, value);
    return r.ok() ? QORDA_OK : r.error().code();
  } catch (...) {
    return QORDA_ERROR;
  }
}

}  // namespace

extern "C" {

int32_t qorda_setup(const qorda_setup_config_t* config, const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (config && config->log_level) {
      const std::string_view l = config->log_level;
      if (l != "trace" && l != "debug" && l != "info" && l != "warn" && l != "error") {
        return fail(QordaError::error("unknown log level"), error_opt_out);
      }
    }
    return QORDA_OK;
  });
}

const char* qorda_version(void) noexcept { return "0.7.2"; }

void qorda_str_deinit(const char* s) noexcept { std::free(const_cast<char*>(s)); }

int32_t qorda_database_new(const qorda_database_config_t* config, const qorda_database_t** database,
                           const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!config) return misuse("got null pointer", error_opt_out);
    auto path = str_from_c_str(config->path);
    if (!path.ok()) return fail(path.error(), error_opt_out);
    for (const char* t : {config->experimental_features, config->vfs, config->encryption_cipher,
                          config->encryption_hexkey}) {
      if (t && !valid_utf8(t)) {
        return misuse(
            "expected zero terminated c-string representing utf-8 value: invalid utf-8 sequence",
            error_opt_out);
      }
    }
    if ((config->encryption_cipher == nullptr) != (config->encryption_hexkey == nullptr)) {
      return fail(QordaError::error("encryption cipher and key must be given together"),
                  error_opt_out);
    }
    qorda_sdk::rsapi::QordaDatabaseConfig c;
    c.path = std::string(path.value());
    c.experimental_features = opt_text(config->experimental_features);
    c.vfs = opt_text(config->vfs);
    if (config->encryption_cipher) {
      c.encryption =
          qorda_core::EncryptionOpts{config->encryption_cipher, config->encryption_hexkey};
    }
    c.async_io = config->async_io != 0;
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded() catches bad_alloc
    *database = new qorda_database{qorda_sdk::rsapi::QordaDatabase::create(std::move(c))};
    return QORDA_OK;
  });
}

int32_t qorda_database_open(const qorda_database_t* database, const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!database) return misuse("got null pointer", error_opt_out);
    auto r = database->db->open();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return r.value() == qorda_sdk::rsapi::OpenStatus::Done ? QORDA_OK : QORDA_IO;
  });
}

int32_t qorda_database_connect(const qorda_database_t* database, qorda_connection_t** connection,
                               const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!database) return misuse("got null pointer", error_opt_out);
    auto r = database->db->connect();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded() catches bad_alloc
    *connection = new qorda_connection{std::move(r).value()};
    return QORDA_OK;
  });
}

void qorda_database_deinit(const qorda_database_t* database) noexcept { delete database; }

int32_t qorda_connection_close(qorda_connection_t* connection,
                               const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!connection) return misuse("got null pointer", error_opt_out);
    auto r = connection->conn->close();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return QORDA_OK;
  });
}

void qorda_connection_deinit(qorda_connection_t* connection) noexcept { delete connection; }

// Lets SQL's load_extension() run on this connection (off by default).
int32_t qorda_connection_enable_load_extension(qorda_connection_t* connection, int enabled,
                                               const char** error_opt_out) noexcept {
  if (!connection) return misuse("got null pointer", error_opt_out);
  connection->conn->engine_connection()->set_load_extension_allowed(enabled != 0);
  return QORDA_OK;
}

int qorda_connection_get_autocommit(qorda_connection_t* connection) noexcept {
  return connection && connection->conn->get_auto_commit() ? 1 : 0;
}

int64_t qorda_connection_last_insert_rowid(qorda_connection_t* connection) noexcept {
  return connection ? connection->conn->last_insert_rowid() : 0;
}

int32_t qorda_connection_load_extension(qorda_connection_t* connection, const char* path,
                                        const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    auto p = str_from_c_str(path);
    if (!p.ok()) return fail(p.error(), error_opt_out);
    if (!connection) return misuse("got null pointer", error_opt_out);
    const auto& conn = connection->conn->engine_connection();
    auto resolved = qorda_core::resolve_ext_path(p.value());
    if (!resolved.ok()) return fail(QordaError::from_engine(resolved.error()), error_opt_out);
    auto r = conn->load_extension(resolved.value());
    if (!r.ok()) return fail(QordaError::from_engine(r.error()), error_opt_out);
    return QORDA_OK;
  });
}

int32_t qorda_connection_prepare_first(qorda_connection_t* connection, const char* sql,
                                       qorda_statement_t** statement, size_t* tail_idx,
                                       const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    auto text = first_statement_window(sql);
    if (!text.ok()) return fail(text.error(), error_opt_out);
    if (!connection) return misuse("got null pointer", error_opt_out);
    auto r = connection->conn->prepare_first(text.value());
    if (!r.ok()) return fail(r.error(), error_opt_out);
    if (!r.value()) {
      *statement = nullptr;
      return QORDA_OK;
    }
    auto [stmt, consumed] = std::move(*r.value());
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded() catches bad_alloc
    *statement = new qorda_statement{std::move(stmt)};
    *tail_idx = consumed;
    return QORDA_OK;
  });
}

int32_t qorda_connection_prepare_single(qorda_connection_t* connection, const char* sql,
                                        qorda_statement_t** statement,
                                        const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    auto text = str_from_c_str(sql);
    if (!text.ok()) return fail(text.error(), error_opt_out);
    if (!connection) return misuse("got null pointer", error_opt_out);
    auto r = connection->conn->prepare_single(text.value());
    if (!r.ok()) return fail(r.error(), error_opt_out);
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded() catches bad_alloc
    *statement = new qorda_statement{std::move(r).value()};
    return QORDA_OK;
  });
}

void qorda_connection_set_busy_timeout_ms(qorda_connection_t* connection,
                                          int64_t timeout_ms) noexcept {
  if (!connection || timeout_ms < 0) return;
  try {
    connection->conn->engine_connection()->set_busy_timeout(
        std::chrono::seconds(timeout_ms / 1000) +
        std::chrono::nanoseconds((timeout_ms % 1000) * 1000000));
  } catch (...) {
  }
}

int32_t qorda_statement_step(qorda_statement_t* statement, const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!statement) return misuse("got null pointer", error_opt_out);
    auto r = statement->stmt->step();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return step_code(r.value());
  });
}

int32_t qorda_statement_run_io(qorda_statement_t* statement, const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!statement) return misuse("got null pointer", error_opt_out);
    auto r = statement->stmt->run_io();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return QORDA_OK;
  });
}

int32_t qorda_statement_execute(qorda_statement_t* statement, uint64_t* changes,
                                const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!statement) return misuse("got null pointer", error_opt_out);
    auto r = statement->stmt->execute();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    if (changes) {
      *changes = r.value().status == qorda_sdk::rsapi::StepStatus::Io ? 0 : r.value().changes;
    }
    return step_code(r.value().status);
  });
}

int32_t qorda_statement_reset(qorda_statement_t* statement, const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!statement) return misuse("got null pointer", error_opt_out);
    auto r = statement->stmt->reset();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return QORDA_OK;
  });
}

int32_t qorda_statement_finalize(qorda_statement_t* statement,
                                 const char** error_opt_out) noexcept {
  return guarded(error_opt_out, [&]() -> std::int32_t {
    if (!statement) return misuse("got null pointer", error_opt_out);
    auto r = statement->stmt->finalize();
    if (!r.ok()) return fail(r.error(), error_opt_out);
    return step_code(r.value());
  });
}

void qorda_statement_deinit(qorda_statement_t* statement) noexcept {
  try {
    delete statement;
  } catch (...) {
  }
}

int64_t qorda_statement_n_change(qorda_statement_t* statement) noexcept {
  return statement ? static_cast<int64_t>(statement->stmt->n_change()) : 0;
}

int32_t qorda_statement_bind_positional_null(qorda_statement_t* statement,
                                             size_t position) noexcept {
  if (!statement) return QORDA_MISUSE;
  return bind_positional_value(statement, position, qorda_core::types::ValueRef::null());
}

int32_t qorda_statement_bind_positional_int(qorda_statement_t* statement, size_t position,
                                            int64_t value) noexcept {
  if (!statement) return QORDA_MISUSE;
  return bind_positional_value(statement, position, qorda_core::types::ValueRef::integer(value));
}

int32_t qorda_statement_bind_positional_double(qorda_statement_t* statement, size_t position,
                                               double value) noexcept {
  if (!statement) return QORDA_MISUSE;
  return bind_positional_value(statement, position,
                               std::isnan(value) ? qorda_core::types::ValueRef::null()
                                                 : qorda_core::types::ValueRef::from_f64(value));
}

int32_t qorda_statement_bind_positional_text(qorda_statement_t* statement, size_t position,
                                             const char* text, size_t len) noexcept {
  if (!statement) return QORDA_MISUSE;
  // An empty text is text, not NULL, whatever the pointer.
  if (len == 0)
    return bind_positional_value(statement, position,
                                 qorda_core::types::ValueRef::text(std::string_view{}));
  if (!text) return QORDA_MISUSE;
  const std::string_view s(text, len);
  if (!valid_utf8(s)) return QORDA_MISUSE;
  return bind_positional_value(statement, position, qorda_core::types::ValueRef::text(s));
}

int32_t qorda_statement_bind_positional_blob(qorda_statement_t* statement, size_t position,
                                             const uint8_t* blob, size_t len) noexcept {
  if (!statement) return QORDA_MISUSE;
  if (len == 0)
    return bind_positional_value(statement, position, qorda_core::types::ValueRef::blob({}));
  if (!blob) return QORDA_MISUSE;
  return bind_positional_value(statement, position,
                               qorda_core::types::ValueRef::blob(std::span(blob, len)));
}

int64_t qorda_statement_parameters_count(qorda_statement_t* statement) noexcept {
  return statement ? static_cast<int64_t>(statement->stmt->parameters_count()) : -1;
}

const char* qorda_statement_parameter_name(qorda_statement_t* statement,
                                           int64_t position) noexcept {
  if (!statement || position <= 0) return nullptr;
  try {
    auto n = statement->stmt->parameter_name(static_cast<std::size_t>(position));
    return n ? new_string(*n) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int64_t qorda_statement_named_position(qorda_statement_t* statement, const char* name) noexcept {
  if (!statement || !name || !valid_utf8(name)) return -1;
  try {
    const std::string_view want(name);
    const std::size_t n = statement->stmt->parameters_count();
    for (std::size_t i = 1; i <= n; ++i) {
      auto p = statement->stmt->parameter_name(i);
      if (p && *p == want) return static_cast<int64_t>(i);
    }
    // "?N": a numbered parameter the program has.
    if (want.size() >= 2 && want[0] == '?') {
      std::size_t at = 1;
      if (want[at] == '+') ++at;
      if (at >= want.size()) return -1;
      std::uint64_t v = 0;
      for (; at < want.size(); ++at) {
        if (want[at] < '0' || want[at] > '9') return -1;
        if (v > (UINT64_MAX - 9) / 10) return -1;
        v = v * 10 + static_cast<std::uint64_t>(want[at] - '0');
      }
      if (v != 0 && v <= n) return static_cast<int64_t>(v);
    }
    return -1;
  } catch (...) {
    return -1;
  }
}

int64_t qorda_statement_column_count(qorda_statement_t* statement) noexcept {
  return statement ? static_cast<int64_t>(statement->stmt->column_count()) : -1;
}

const char* qorda_statement_column_name(qorda_statement_t* statement, size_t index) noexcept {
  if (!statement) return nullptr;
  try {
    auto n = statement->stmt->column_name(index);
    return n.ok() ? new_string(n.value()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

const char* qorda_statement_column_decltype(qorda_statement_t* statement, size_t index) noexcept {
  if (!statement) return nullptr;
  try {
    auto n = statement->stmt->column_decltype(index);
    return n ? new_string(*n) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

int32_t qorda_statement_row_value_kind(qorda_statement_t* statement, size_t index) noexcept {
  try {
    const auto* v = current_value(statement, index);
    if (!v) return QORDA_TYPE_NONE;
    if (v->is_null()) return QORDA_TYPE_NULL;
    if (v->is_integer()) return QORDA_TYPE_INTEGER;
    if (v->is_float()) return QORDA_TYPE_REAL;
    if (v->is_text()) return QORDA_TYPE_TEXT;
    return QORDA_TYPE_BLOB;
  } catch (...) {
    return QORDA_TYPE_NONE;
  }
}

int64_t qorda_statement_row_value_int(qorda_statement_t* statement, size_t index) noexcept {
  try {
    const auto* v = current_value(statement, index);
    if (!v) return 0;
    if (v->is_integer()) return *v->as_integer();
    if (v->is_float()) return static_cast<int64_t>(*v->as_float());
    return 0;
  } catch (...) {
    return 0;
  }
}

double qorda_statement_row_value_double(qorda_statement_t* statement, size_t index) noexcept {
  try {
    const auto* v = current_value(statement, index);
    if (!v) return 0.0;
    if (v->is_float()) return *v->as_float();
    if (v->is_integer()) return static_cast<double>(*v->as_integer());
    return 0.0;
  } catch (...) {
    return 0.0;
  }
}

const uint8_t* qorda_statement_row_value_bytes_ptr(qorda_statement_t* statement,
                                                   size_t index) noexcept {
  try {
    const auto* v = current_value(statement, index);
    if (!v) return nullptr;
    if (v->is_text()) return reinterpret_cast<const uint8_t*>(v->as_text().value().data());
    if (v->is_blob()) return v->as_blob().data();
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

int64_t qorda_statement_row_value_bytes_count(qorda_statement_t* statement, size_t index) noexcept {
  try {
    const auto* v = current_value(statement, index);
    if (!v) return -1;
    if (v->is_text()) return static_cast<int64_t>(v->as_text().value().size());
    if (v->is_blob()) return static_cast<int64_t>(v->as_blob().size());
    return -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
