/* The engine's C interface: databases, connections and statements behind
 * opaque handles. Every function returns a status (or a neutral value for
 * a null handle) and never lets a fault of the caller's arguments end the
 * process. Strings the library hands out belong to the caller and are
 * released with qorda_str_deinit. The layout of the records and the
 * numbering of the codes are a stable ABI. */
#ifndef OMBRY_ENGINE_SDK_CAPI_QORDA_H
#define OMBRY_ENGINE_SDK_CAPI_QORDA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QORDA_NOEXCEPT noexcept
#else
#define QORDA_NOEXCEPT
#endif

#define QORDA_OK 0
#define QORDA_DONE 1
#define QORDA_ROW 2
#define QORDA_IO 3
#define QORDA_BUSY 4
#define QORDA_INTERRUPT 5
#define QORDA_BUSY_SNAPSHOT 6
#define QORDA_ERROR 127
#define QORDA_MISUSE 128
#define QORDA_CONSTRAINT 129
#define QORDA_READONLY 130
#define QORDA_DATABASE_FULL 131
#define QORDA_NOTADB 132
#define QORDA_CORRUPT 133
#define QORDA_IOERR 134

/* Kinds of a current-row value. */
#define QORDA_TYPE_NONE 0
#define QORDA_TYPE_INTEGER 1
#define QORDA_TYPE_REAL 2
#define QORDA_TYPE_TEXT 3
#define QORDA_TYPE_BLOB 4
#define QORDA_TYPE_NULL 5

typedef struct qorda_database qorda_database_t;
typedef struct qorda_connection qorda_connection_t;
typedef struct qorda_statement qorda_statement_t;

typedef struct {
  const char* message;
  const char* target;
  const char* file;
  uint64_t timestamp;
  uint64_t line;
  int32_t level; /* 1 ERROR, 2 WARN, 3 INFO, 4 DEBUG, 5 TRACE */
} qorda_log_t;

typedef struct {
  void (*logger)(const qorda_log_t* log);
  const char* log_level; /* "trace", "debug", "info", "warn", "error" or null */
} qorda_setup_config_t;

typedef struct {
  uint64_t async_io; /* non-zero: calls that need I/O return QORDA_IO */
  const char* path;  /* required; ":memory:" for an in-memory database */
  const char* experimental_features;
  const char* vfs;
  const char* encryption_cipher;
  const char* encryption_hexkey;
} qorda_database_config_t;

int32_t qorda_setup(const qorda_setup_config_t* config, const char** error_opt_out) QORDA_NOEXCEPT;
const char* qorda_version(void) QORDA_NOEXCEPT;
void qorda_str_deinit(const char* s) QORDA_NOEXCEPT;

int32_t qorda_database_new(const qorda_database_config_t* config, const qorda_database_t** database,
                           const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_database_open(const qorda_database_t* database,
                            const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_database_connect(const qorda_database_t* database, qorda_connection_t** connection,
                               const char** error_opt_out) QORDA_NOEXCEPT;
void qorda_database_deinit(const qorda_database_t* database) QORDA_NOEXCEPT;

int32_t qorda_connection_close(qorda_connection_t* connection,
                               const char** error_opt_out) QORDA_NOEXCEPT;
void qorda_connection_deinit(qorda_connection_t* connection) QORDA_NOEXCEPT;
int32_t qorda_connection_enable_load_extension(qorda_connection_t* connection, int enabled,
                                               const char** error_opt_out) QORDA_NOEXCEPT;
int qorda_connection_get_autocommit(qorda_connection_t* connection) QORDA_NOEXCEPT;
int64_t qorda_connection_last_insert_rowid(qorda_connection_t* connection) QORDA_NOEXCEPT;
int32_t qorda_connection_load_extension(qorda_connection_t* connection, const char* path,
                                        const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_connection_prepare_first(qorda_connection_t* connection, const char* sql,
                                       qorda_statement_t** statement, size_t* tail_idx,
                                       const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_connection_prepare_single(qorda_connection_t* connection, const char* sql,
                                        qorda_statement_t** statement,
                                        const char** error_opt_out) QORDA_NOEXCEPT;
void qorda_connection_set_busy_timeout_ms(qorda_connection_t* connection,
                                          int64_t timeout_ms) QORDA_NOEXCEPT;

int32_t qorda_statement_step(qorda_statement_t* statement,
                             const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_statement_run_io(qorda_statement_t* statement,
                               const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_statement_execute(qorda_statement_t* statement, uint64_t* changes,
                                const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_statement_reset(qorda_statement_t* statement,
                              const char** error_opt_out) QORDA_NOEXCEPT;
int32_t qorda_statement_finalize(qorda_statement_t* statement,
                                 const char** error_opt_out) QORDA_NOEXCEPT;
void qorda_statement_deinit(qorda_statement_t* statement) QORDA_NOEXCEPT;
int64_t qorda_statement_n_change(qorda_statement_t* statement) QORDA_NOEXCEPT;

int32_t qorda_statement_bind_positional_null(qorda_statement_t* statement,
                                             size_t position) QORDA_NOEXCEPT;
int32_t qorda_statement_bind_positional_int(qorda_statement_t* statement, size_t position,
                                            int64_t value) QORDA_NOEXCEPT;
int32_t qorda_statement_bind_positional_double(qorda_statement_t* statement, size_t position,
                                               double value) QORDA_NOEXCEPT;
int32_t qorda_statement_bind_positional_text(qorda_statement_t* statement, size_t position,
                                             const char* text, size_t len) QORDA_NOEXCEPT;
int32_t qorda_statement_bind_positional_blob(qorda_statement_t* statement, size_t position,
                                             const uint8_t* blob, size_t len) QORDA_NOEXCEPT;

int64_t qorda_statement_parameters_count(qorda_statement_t* statement) QORDA_NOEXCEPT;
const char* qorda_statement_parameter_name(qorda_statement_t* statement,
                                           int64_t position) QORDA_NOEXCEPT;
int64_t qorda_statement_named_position(qorda_statement_t* statement,
                                       const char* name) QORDA_NOEXCEPT;
int64_t qorda_statement_column_count(qorda_statement_t* statement) QORDA_NOEXCEPT;
const char* qorda_statement_column_name(qorda_statement_t* statement, size_t index) QORDA_NOEXCEPT;
const char* qorda_statement_column_decltype(qorda_statement_t* statement,
                                            size_t index) QORDA_NOEXCEPT;

int32_t qorda_statement_row_value_kind(qorda_statement_t* statement, size_t index) QORDA_NOEXCEPT;
int64_t qorda_statement_row_value_int(qorda_statement_t* statement, size_t index) QORDA_NOEXCEPT;
double qorda_statement_row_value_double(qorda_statement_t* statement, size_t index) QORDA_NOEXCEPT;
const uint8_t* qorda_statement_row_value_bytes_ptr(qorda_statement_t* statement,
                                                   size_t index) QORDA_NOEXCEPT;
int64_t qorda_statement_row_value_bytes_count(qorda_statement_t* statement,
                                              size_t index) QORDA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
