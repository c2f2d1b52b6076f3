/* The extension ABI: the C records and callbacks through which code outside
 * the compiler (a library loaded at run time, or the engine's own built-in
 * set) registers functions, aggregates, virtual-table modules and VFS
 * modules. A library exports `int32_t register_extension(const
 * QordaExtensionApi*)` and returns 0 after it registered what it brings.
 *
 * Ownership across the boundary: argument arrays handed to a callback stay
 * the engine's and are released by it after the call. The engine copies
 * each value a function returns and then hands it to the function's
 * value-release callback, when one was registered, which frees what the
 * extension allocated for it. Names are NUL-terminated and copied by the
 * callbacks. For a loaded library the API record stays valid for the life
 * of the process. */
#ifndef QORDA_EXTENSION_ABI_H
#define QORDA_EXTENSION_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes; 0 is success. */
typedef int32_t QordaResultCode;
enum {
  QORDA_OK = 0,
  QORDA_ERROR = 1,
  QORDA_INVALID_ARGUMENT = 2,
  QORDA_UNKNOWN = 3,
  QORDA_OUT_OF_MEMORY = 4,
  QORDA_CORRUPT = 5,
  QORDA_NOT_FOUND = 6,
  QORDA_ALREADY_EXISTS = 7,
  QORDA_PERMISSION_DENIED = 8,
  QORDA_ABORTED = 9,
  QORDA_OUT_OF_RANGE = 10,
  QORDA_UNIMPLEMENTED = 11,
  QORDA_INTERNAL_ERROR = 12,
  QORDA_UNAVAILABLE = 13,
  QORDA_CUSTOM_ERROR = 14,
  QORDA_EOF = 15,
  QORDA_READ_ONLY = 16,
  QORDA_ROWID = 17,
  QORDA_ROW = 18,
  QORDA_INTERRUPT = 19,
  QORDA_BUSY = 20,
  QORDA_CONSTRAINT_VIOLATION = 21
};

/* Value type tags. */
enum {
  QORDA_VALUE_NULL = 0,
  QORDA_VALUE_INTEGER = 1,
  QORDA_VALUE_FLOAT = 2,
  QORDA_VALUE_TEXT = 3,
  QORDA_VALUE_BLOB = 4,
  QORDA_VALUE_ERROR = 5
};

/* Text: not NUL-terminated; subtype 0 is plain text, any other JSON. */
typedef struct QordaTextValue {
  uint32_t subtype;
  const char* text;
  uint32_t len;
} QordaTextValue;

typedef struct QordaBlobValue {
  const uint8_t* data;
  uint64_t size;
} QordaBlobValue;

/* An error result: the code and an optional message. */
typedef struct QordaErrorValue {
  QordaResultCode code;
  QordaTextValue* message;
} QordaErrorValue;

/* A value: a type tag and an 8-byte payload: the integer or float inline,
 * else a pointer to a QordaTextValue, QordaBlobValue or QordaErrorValue.
 * An absent pointer reads as empty or without a message. */
typedef struct QordaValue {
  int32_t value_type;
  union {
    int64_t int_val;
    double float_val;
    void* ptr;
  } value;
} QordaValue;

/* A virtual-table module's descriptor: its name, whether its tables are
 * read only, and its callbacks in their fixed order (create, open, close,
 * filter, column, next, eof, update, rowid, destroy, best_idx, begin,
 * commit, rollback, rename), typed by the virtual-table layer. */
typedef void (*QordaModuleCallback)(void);
typedef struct QordaVTabModule {
  const char* name;
  uint8_t readonly;
  QordaModuleCallback callbacks[15];
} QordaVTabModule;

/* A scalar: the registration's user data, the argument count and array. */
typedef QordaValue (*QordaScalarFn)(void* user_data, int32_t argc, const QordaValue* argv);
/* Called once with the user data when the last reference to a function
 * goes. */
typedef void (*QordaReleaseFn)(void* user_data);
/* Applied to each value a function returned, after the engine copied it. */
typedef void (*QordaValueReleaseFn)(QordaValue value);
/* An aggregate: init gives a fresh state for one group, step adds one row,
 * finalize gives the result and releases the state. */
typedef void* (*QordaAggInitFn)(void* user_data);
typedef void (*QordaAggStepFn)(void* state, int32_t argc, const QordaValue* argv);
typedef QordaValue (*QordaAggFinalFn)(void* state);

/* The registration callbacks. Names are ASCII lower-cased; arity -1 takes
 * any number of arguments. A name registered again replaces the earlier
 * entry. */
typedef QordaResultCode (*QordaRegisterScalarFn)(void* ctx, const char* name, int32_t arity,
                                                 uint8_t deterministic, void* user_data,
                                                 QordaScalarFn fn, QordaReleaseFn release,
                                                 QordaValueReleaseFn value_release);
typedef QordaResultCode (*QordaRegisterAggregateFn)(void* ctx, const char* name, int32_t arity,
                                                    void* user_data, QordaAggInitFn init,
                                                    QordaAggStepFn step, QordaAggFinalFn finalize,
                                                    QordaReleaseFn release, void* reserved1,
                                                    void* reserved2);
typedef QordaResultCode (*QordaUnregisterFn)(void* ctx, const char* name);
/* Module registration; kind 0 a virtual table, 1 a table-valued
 * function. */
typedef QordaResultCode (*QordaRegisterVTabModuleFn)(void* ctx, const char* name,
                                                     QordaVTabModule module, int32_t kind);
/* VFS registration takes no context: the registry is process-wide. The
 * callback owns `name` (malloc'ed) and frees it. */
typedef QordaResultCode (*QordaRegisterVfsFn)(char* name, const void* vfs);

/* The record handed to `register_extension`. Built-in VFS list and count
 * are absent and 0 in every record the engine builds. */
typedef struct QordaExtensionApi {
  void* ctx;
  QordaRegisterScalarFn register_scalar_function;
  QordaRegisterAggregateFn register_aggregate_function;
  QordaUnregisterFn unregister_function;
  QordaRegisterVTabModuleFn register_vtab_module;
  QordaRegisterVfsFn register_vfs;
  const void* const* builtin_vfs;
  int32_t builtin_vfs_count;
} QordaExtensionApi;

typedef int32_t (*QordaRegisterExtensionFn)(const QordaExtensionApi* api);

/* SQL from a module's cursor on the connection its table belongs to. The
 * open callback of a module gets a QordaConn (owned by the engine, valid
 * until the cursor's close callback starts; not usable in close). Once the
 * connection is gone every call through it fails.
 *
 * A query: prepare_stmt, bind_args_fn per parameter (1-based; the value is
 * consumed and its heap part released by the engine), step until it
 * answers QORDA_EOF; after each QORDA_ROW get_row fills current_row and
 * current_row_len (the statement's to release: free_current_row, the next
 * get_row or close). close ends the statement. get_column_names hands over
 * a malloc'ed array of malloc'ed names, which the caller frees with free().
 * execute runs one statement without rows to its end: each argument is
 * taken (left as a NULL value) and the last insert rowid written to
 * `rowid_out`. Busy and interrupted runs answer QORDA_BUSY and
 * QORDA_INTERRUPT; every other failure QORDA_ERROR (its text is logged). */
struct QordaStmt;
typedef struct QordaConn {
  void* ctx;
  struct QordaStmt* (*prepare_stmt)(struct QordaConn* conn, const char* sql);
  QordaResultCode (*execute)(struct QordaConn* conn, const char* sql, QordaValue* args,
                             int32_t arg_count, int64_t* rowid_out);
} QordaConn;

typedef struct QordaStmt {
  void* connection;
  void* statement;
  QordaResultCode (*bind_args_fn)(struct QordaStmt* stmt, int32_t index, QordaValue value);
  QordaResultCode (*step)(struct QordaStmt* stmt);
  void (*get_row)(struct QordaStmt* stmt);
  char** (*get_column_names)(struct QordaStmt* stmt, int32_t* count);
  void (*free_current_row)(struct QordaStmt* stmt);
  void (*close)(struct QordaStmt* stmt);
  QordaValue* current_row;
  int32_t current_row_len; /* -1: no row taken or released; 0: a step without row */
} QordaStmt;

#ifdef __cplusplus
}
#endif

#endif /* QORDA_EXTENSION_ABI_H */
