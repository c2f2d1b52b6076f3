/* The C interface driven from C: open (blocking and with I/O handed back),
 * prepare one and several statements, bind every kind, step rows and read
 * their values, upsert and change counts, null handles and bad arguments
 * answered with a status. Expected values are what the stock library
 * answers for the same statements. The first argument is a directory for
 * the database files. Exit status 0 when every check holds. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/sdk/capi/qorda.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Runs a statement to its end, driving I/O when it is handed back. */
static int32_t run(qorda_connection_t* conn, const char* sql, uint64_t* changes) {
  qorda_statement_t* st = NULL;
  const char* err = NULL;
  int32_t rc = qorda_connection_prepare_single(conn, sql, &st, &err);
  if (rc != QORDA_OK) {
    fprintf(stderr, "prepare %s: %d %s\n", sql, rc, err ? err : "");
    qorda_str_deinit(err);
    return rc;
  }
  for (;;) {
    rc = qorda_statement_execute(st, changes, &err);
    if (rc != QORDA_IO) break;
    CHECK(qorda_statement_run_io(st, NULL) == QORDA_OK);
  }
  if (rc != QORDA_DONE) {
    fprintf(stderr, "execute %s: %d %s\n", sql, rc, err ? err : "");
    qorda_str_deinit(err);
  }
  qorda_statement_deinit(st);
  return rc;
}

/* Steps once, driving I/O; counts the QORDA_IO answers in *pending. */
static int32_t step(qorda_statement_t* st, int* pending) {
  for (;;) {
    int32_t rc = qorda_statement_step(st, NULL);
    if (rc != QORDA_IO) return rc;
    ++*pending;
    CHECK(qorda_statement_run_io(st, NULL) == QORDA_OK);
  }
}

static qorda_connection_t* open_db(const char* dir, const char* name, int async_io,
                                   const qorda_database_t** db_out, int* pending) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  qorda_database_config_t cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.async_io = (uint64_t)async_io;
  cfg.path = path;
  const qorda_database_t* db = NULL;
  const char* err = NULL;
  CHECK(qorda_database_new(&cfg, &db, &err) == QORDA_OK);
  if (!db) return NULL;
  int32_t rc;
  while ((rc = qorda_database_open(db, &err)) == QORDA_IO) ++*pending;
  CHECK(rc == QORDA_OK);
  qorda_connection_t* conn = NULL;
  CHECK(qorda_database_connect(db, &conn, &err) == QORDA_OK);
  *db_out = db;
  return conn;
}

static void test_rows_and_binds(const char* dir) {
  const qorda_database_t* db = NULL;
  int pending = 0;
  qorda_connection_t* conn = open_db(dir, "rows.db", 0, &db, &pending);
  CHECK(conn != NULL);
  if (!conn) return;
  CHECK(qorda_connection_get_autocommit(conn) == 1);
  CHECK(run(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB, n)",
            NULL) == QORDA_DONE);

  qorda_statement_t* ins = NULL;
  CHECK(qorda_connection_prepare_single(
            conn, "INSERT INTO t(id, name, score, data, n) VALUES (?1, ?2, ?3, ?4, ?5)", &ins,
            NULL) == QORDA_OK);
  CHECK(qorda_statement_parameters_count(ins) == 5);
  CHECK(qorda_statement_named_position(ins, "?3") == 3);
  CHECK(qorda_statement_named_position(ins, "?9") == -1);
  CHECK(qorda_statement_named_position(ins, "?-1") == -1);
  const uint8_t bytes[] = {0x00, 0xff, 0x10};
  CHECK(qorda_statement_bind_positional_int(ins, 1, 7) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_text(ins, 2, "h\xc3\xa9llo", 6) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_double(ins, 3, 2.5) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_blob(ins, 4, bytes, sizeof bytes) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_double(ins, 5, NAN) == QORDA_OK); /* binds NULL */
  /* Text that is not UTF-8, or a null pointer with a length, is refused. */
  CHECK(qorda_statement_bind_positional_text(ins, 2, "\xff", 1) == QORDA_MISUSE);
  CHECK(qorda_statement_bind_positional_text(ins, 2, NULL, 3) == QORDA_MISUSE);
  uint64_t changes = 99;
  CHECK(qorda_statement_execute(ins, &changes, NULL) == QORDA_DONE);
  CHECK(changes == 1);
  CHECK(qorda_connection_last_insert_rowid(conn) == 7);
  CHECK(qorda_statement_reset(ins, NULL) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_int(ins, 1, 8) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_text(ins, 2, "", 0) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_null(ins, 3) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_blob(ins, 4, NULL, 0) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_int(ins, 5, -3) == QORDA_OK);
  CHECK(qorda_statement_execute(ins, NULL, NULL) == QORDA_DONE);
  qorda_statement_deinit(ins);

  /* A reset clears the bindings: the next run sees NULL. */
  qorda_statement_t* param = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELECT ?1", &param, NULL) == QORDA_OK);
  CHECK(qorda_statement_bind_positional_int(param, 1, 5) == QORDA_OK);
  CHECK(step(param, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_int(param, 0) == 5);
  CHECK(qorda_statement_reset(param, NULL) == QORDA_OK);
  CHECK(step(param, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_kind(param, 0) == QORDA_TYPE_NULL);
  qorda_statement_deinit(param);

  qorda_statement_t* sel = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELECT id, name, score, data, n FROM t ORDER BY id",
                                        &sel, NULL) == QORDA_OK);
  CHECK(qorda_statement_column_count(sel) == 5);
  const char* col = qorda_statement_column_name(sel, 1);
  CHECK(col && strcmp(col, "name") == 0);
  qorda_str_deinit(col);
  const char* decl = qorda_statement_column_decltype(sel, 2);
  CHECK(decl && strcmp(decl, "REAL") == 0);
  qorda_str_deinit(decl);
  CHECK(qorda_statement_column_name(sel, 9) == NULL);
  /* No current row yet: no value. */
  CHECK(qorda_statement_row_value_kind(sel, 0) == QORDA_TYPE_NONE);
  CHECK(step(sel, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_kind(sel, 0) == QORDA_TYPE_INTEGER);
  CHECK(qorda_statement_row_value_int(sel, 0) == 7);
  CHECK(qorda_statement_row_value_kind(sel, 1) == QORDA_TYPE_TEXT);
  CHECK(qorda_statement_row_value_bytes_count(sel, 1) == 6);
  CHECK(memcmp(qorda_statement_row_value_bytes_ptr(sel, 1), "h\xc3\xa9llo", 6) == 0);
  CHECK(qorda_statement_row_value_kind(sel, 2) == QORDA_TYPE_REAL);
  CHECK(qorda_statement_row_value_double(sel, 2) == 2.5);
  CHECK(qorda_statement_row_value_kind(sel, 3) == QORDA_TYPE_BLOB);
  CHECK(qorda_statement_row_value_bytes_count(sel, 3) == 3);
  CHECK(memcmp(qorda_statement_row_value_bytes_ptr(sel, 3), bytes, 3) == 0);
  CHECK(qorda_statement_row_value_kind(sel, 4) == QORDA_TYPE_NULL);
  CHECK(qorda_statement_row_value_bytes_count(sel, 4) == -1);
  CHECK(qorda_statement_row_value_kind(sel, 5) == QORDA_TYPE_NONE);
  CHECK(step(sel, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_int(sel, 0) == 8);
  CHECK(qorda_statement_row_value_bytes_count(sel, 1) == 0);
  CHECK(qorda_statement_row_value_kind(sel, 2) == QORDA_TYPE_NULL);
  CHECK(qorda_statement_row_value_kind(sel, 3) == QORDA_TYPE_BLOB);
  CHECK(qorda_statement_row_value_bytes_count(sel, 3) == 0);
  CHECK(qorda_statement_row_value_int(sel, 4) == -3);
  CHECK(step(sel, &pending) == QORDA_DONE);
  CHECK(qorda_statement_finalize(sel, NULL) == QORDA_DONE);
  qorda_statement_deinit(sel);

  /* UPSERT and UPDATE through the interface, with their change counts. */
  CHECK(run(conn, "CREATE TABLE c(word TEXT PRIMARY KEY, n INT)", NULL) == QORDA_DONE);
  changes = 0;
  CHECK(run(conn,
            "INSERT INTO c VALUES ('a', 1), ('b', 1), ('a', 1) "
            "ON CONFLICT(word) DO UPDATE SET n = n + 1",
            &changes) == QORDA_DONE);
  CHECK(changes == 3);
  CHECK(run(conn, "UPDATE c SET n = n * 10 WHERE word = 'a'", &changes) == QORDA_DONE);
  CHECK(changes == 1);
  CHECK(run(conn, "DELETE FROM c WHERE n < 5", &changes) == QORDA_DONE);
  CHECK(changes == 1);
  qorda_statement_t* q = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELECT word, n FROM c", &q, NULL) == QORDA_OK);
  CHECK(step(q, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_int(q, 1) == 20);
  CHECK(step(q, &pending) == QORDA_DONE);
  qorda_statement_deinit(q);

  /* A constraint failure: status and message. */
  const char* err = NULL;
  qorda_statement_t* dup = NULL;
  CHECK(qorda_connection_prepare_single(conn, "INSERT INTO c VALUES ('a', 0)", &dup, NULL) ==
        QORDA_OK);
  CHECK(qorda_statement_execute(dup, NULL, &err) == QORDA_CONSTRAINT);
  CHECK(err && strstr(err, "UNIQUE constraint failed: c.word") != NULL);
  qorda_str_deinit(err);
  qorda_statement_deinit(dup);

  CHECK(qorda_connection_close(conn, NULL) == QORDA_OK);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
}

static void test_prepare_first(const char* dir) {
  const qorda_database_t* db = NULL;
  int pending = 0;
  qorda_connection_t* conn = open_db(dir, "first.db", 0, &db, &pending);
  if (!conn) return;
  const char* text = "CREATE TABLE a(x); INSERT INTO a VALUES (1);  ";
  const char* at = text;
  int statements = 0;
  for (;;) {
    qorda_statement_t* st = NULL;
    size_t tail = 12345;
    CHECK(qorda_connection_prepare_first(conn, at, &st, &tail, NULL) == QORDA_OK);
    if (!st) {
      CHECK(tail == 12345); /* untouched when no statement is left */
      break;
    }
    ++statements;
    CHECK(qorda_statement_execute(st, NULL, NULL) == QORDA_DONE);
    qorda_statement_deinit(st);
    at += tail;
  }
  CHECK(statements == 2);
  qorda_statement_t* st = (qorda_statement_t*)1;
  size_t tail = 0;
  CHECK(qorda_connection_prepare_first(conn, "   ", &st, &tail, NULL) == QORDA_OK);
  CHECK(st == NULL);
  const char* err = NULL;
  CHECK(qorda_connection_prepare_single(conn, "", &st, &err) == QORDA_ERROR);
  qorda_str_deinit(err);
  err = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELEC 1", &st, &err) == QORDA_ERROR);
  CHECK(err != NULL);
  qorda_str_deinit(err);
  qorda_connection_close(conn, NULL);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
}

/* A script run statement by statement reads each statement's own text, not
 * the rest of the script: the script ends at an unreadable page with no NUL
 * before it, so a call that looked for the script's end would fault. The
 * first statement is longer than the smallest window, so the window grows. */
static void test_prepare_first_reads_no_tail(const char* dir) {
  const qorda_database_t* db = NULL;
  int pending = 0;
  qorda_connection_t* conn = open_db(dir, "tail.db", 0, &db, &pending);
  if (!conn) return;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t size = 64 * page;
  char* map = mmap(NULL, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(map != MAP_FAILED);
  if (map == MAP_FAILED) return;
  CHECK(mprotect(map + size, page, PROT_NONE) == 0);
  size_t n = 0;
  n += (size_t)sprintf(map, "SELECT length('");
  memset(map + n, 'x', 10000);
  n += 10000;
  n += (size_t)sprintf(map + n, "');\n");
  const char* unit = "SELECT 7; ";
  while (n + strlen(unit) <= size) {
    memcpy(map + n, unit, strlen(unit));
    n += strlen(unit);
  }
  memset(map + n, ' ', size - n);
  const char* at = map;
  int statements = 0;
  int wrong = 0;
  /* Stop well before the end: the last statements' windows reach it. */
  while (at < map + size - 4 * page) {
    qorda_statement_t* st = NULL;
    size_t tail = 0;
    const char* err = NULL;
    if (qorda_connection_prepare_first(conn, at, &st, &tail, &err) != QORDA_OK || !st) {
      fprintf(stderr, "prepare_first at %td: %s\n", at - map, err ? err : "no statement");
      qorda_str_deinit(err);
      ++failures;
      break;
    }
    CHECK(step(st, &pending) == QORDA_ROW);
    const int64_t want = statements == 0 ? 10000 : 7;
    if (qorda_statement_row_value_int(st, 0) != want) ++wrong;
    qorda_statement_deinit(st);
    ++statements;
    at += tail;
  }
  CHECK(wrong == 0);
  CHECK(statements > 1000);
  CHECK(at - map == 10019 + (statements - 1) * 10);
  munmap(map, size + page);
  qorda_connection_close(conn, NULL);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
}

/* With I/O handed back, every call that waits answers QORDA_IO and the run
 * goes on after qorda_statement_run_io. */
static void test_async_io(const char* dir) {
  const qorda_database_t* db = NULL;
  int pending = 0;
  qorda_connection_t* conn = open_db(dir, "async.db", 1, &db, &pending);
  if (!conn) return;
  CHECK(run(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", NULL) == QORDA_DONE);
  qorda_statement_t* st = NULL;
  CHECK(qorda_connection_prepare_single(conn, "INSERT INTO t VALUES (?1, printf('%0100d', ?1))",
                                        &st, NULL) == QORDA_OK);
  for (int i = 1; st && i <= 500; ++i) {
    CHECK(qorda_statement_bind_positional_int(st, 1, i) == QORDA_OK);
    int32_t rc;
    while ((rc = qorda_statement_execute(st, NULL, NULL)) == QORDA_IO) {
      ++pending;
      CHECK(qorda_statement_run_io(st, NULL) == QORDA_OK);
    }
    CHECK(rc == QORDA_DONE);
    CHECK(qorda_statement_reset(st, NULL) == QORDA_OK);
  }
  qorda_statement_deinit(st);
  st = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELECT count(*), sum(a) FROM t", &st, NULL) ==
        QORDA_OK);
  CHECK(step(st, &pending) == QORDA_ROW);
  CHECK(qorda_statement_row_value_int(st, 0) == 500);
  CHECK(qorda_statement_row_value_int(st, 1) == 125250);
  CHECK(step(st, &pending) == QORDA_DONE);
  qorda_statement_deinit(st);
  qorda_connection_close(conn, NULL);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
}

static void test_bad_arguments(void) {
  const char* err = NULL;
  CHECK(qorda_database_open(NULL, &err) == QORDA_MISUSE);
  CHECK(err && strcmp(err, "got null pointer") == 0);
  qorda_str_deinit(err);
  err = NULL;
  /* A null error out-parameter: the status alone. */
  CHECK(qorda_database_connect(NULL, NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_connection_close(NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_step(NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_execute(NULL, NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_reset(NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_finalize(NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_run_io(NULL, NULL) == QORDA_MISUSE);
  CHECK(qorda_statement_bind_positional_int(NULL, 1, 1) == QORDA_MISUSE);
  CHECK(qorda_connection_get_autocommit(NULL) == 0);
  CHECK(qorda_connection_last_insert_rowid(NULL) == 0);
  CHECK(qorda_statement_parameters_count(NULL) == -1);
  CHECK(qorda_statement_column_count(NULL) == -1);
  CHECK(qorda_statement_n_change(NULL) == 0);
  CHECK(qorda_statement_row_value_kind(NULL, 0) == QORDA_TYPE_NONE);
  CHECK(qorda_statement_row_value_bytes_count(NULL, 0) == -1);
  CHECK(qorda_statement_column_name(NULL, 0) == NULL);
  qorda_statement_deinit(NULL);
  qorda_connection_deinit(NULL);
  qorda_database_deinit(NULL);
  qorda_str_deinit(NULL);
  qorda_connection_set_busy_timeout_ms(NULL, 5);
  /* The text is converted before the handle is looked at. */
  qorda_statement_t* st = NULL;
  size_t tail = 0;
  CHECK(qorda_connection_prepare_first(NULL, "\xff\xfe", &st, &tail, &err) == QORDA_MISUSE);
  CHECK(err && strncmp(err, "expected zero terminated c-string representing utf-8 value", 58) == 0);
  qorda_str_deinit(err);
  err = NULL;
  CHECK(qorda_connection_prepare_single(NULL, NULL, &st, &err) == QORDA_MISUSE);
  CHECK(err && strcmp(err, "expected zero terminated c string, got null pointer") == 0);
  qorda_str_deinit(err);
  err = NULL;
  const qorda_database_t* db = NULL;
  CHECK(qorda_database_new(NULL, &db, &err) == QORDA_MISUSE);
  qorda_str_deinit(err);
  CHECK(strcmp(qorda_version(), "0.7.2") == 0);
}

/* A file that is not a database answers with a status, not an abort. */
static void test_damaged_file(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/garbage.db", dir);
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL);
  if (!f) return;
  for (int i = 0; i < 8192; ++i) fputc((i * 37) & 0xff, f);
  fclose(f);
  qorda_database_config_t cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.path = path;
  const qorda_database_t* db = NULL;
  CHECK(qorda_database_new(&cfg, &db, NULL) == QORDA_OK);
  const char* err = NULL;
  int32_t rc = qorda_database_open(db, &err);
  CHECK(rc != QORDA_OK && rc >= QORDA_ERROR);
  qorda_str_deinit(err);
  qorda_database_deinit(db);
}

/* One parameter bound again and again, across kinds and lengths, with and
 * a reset between runs: each run sees exactly the last binding (a text
 * shorter than the one before keeps none of it), and a reset leaves it NULL
 * until bound again, whatever it held. The stock library answers the same
 * for SELECT ?1. */
static void test_rebinding(const char* dir) {
  const qorda_database_t* db = NULL;
  int pending = 0;
  qorda_connection_t* conn = open_db(dir, "rebind.db", 0, &db, &pending);
  CHECK(conn != NULL);
  if (!conn) return;
  static char big[6000];
  memset(big, 'z', sizeof big);
  static const uint8_t three[] = {1, 2, 3};
  /* kind: 't' text, 'b' blob, 'i' integer, 'n' bind nothing after a reset. */
  static const struct {
    char kind;
    const char* text;
    size_t len;
  } cases[] = {
      {'t', "a longer text of forty characters, more.", 40},
      {'t', "short", 5},
      {'n', NULL, 0},
      {'t', "abc", 3},
      {'t', "", 0},
      {'b', NULL, 3},
      {'t', "xy", 2},
      {'i', NULL, 42},
      {'t', big, sizeof big},
      {'t', "x", 1},
      {'n', NULL, 0},
  };
  qorda_statement_t* st = NULL;
  CHECK(qorda_connection_prepare_single(conn, "SELECT ?1", &st, NULL) == QORDA_OK);
  if (!st) return;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(qorda_statement_reset(st, NULL) == QORDA_OK);
    /* Binding twice before a run: the second holds. */
    if (cases[i].kind != 'n') CHECK(qorda_statement_bind_positional_int(st, 1, -1) == QORDA_OK);
    switch (cases[i].kind) {
      case 't':
        CHECK(qorda_statement_bind_positional_text(st, 1, cases[i].text, cases[i].len) == QORDA_OK);
        break;
      case 'b':
        CHECK(qorda_statement_bind_positional_blob(st, 1, three, sizeof three) == QORDA_OK);
        break;
      case 'i':
        CHECK(qorda_statement_bind_positional_int(st, 1, (int64_t)cases[i].len) == QORDA_OK);
        break;
      default:
        break;
    }
    CHECK(step(st, &pending) == QORDA_ROW);
    const int32_t kind = qorda_statement_row_value_kind(st, 0);
    switch (cases[i].kind) {
      case 't':
        CHECK(kind == QORDA_TYPE_TEXT);
        CHECK(qorda_statement_row_value_bytes_count(st, 0) == (int64_t)cases[i].len);
        if (cases[i].len > 0)
          CHECK(memcmp(qorda_statement_row_value_bytes_ptr(st, 0), cases[i].text, cases[i].len) ==
                0);
        break;
      case 'b':
        CHECK(kind == QORDA_TYPE_BLOB);
        CHECK(qorda_statement_row_value_bytes_count(st, 0) == 3);
        CHECK(memcmp(qorda_statement_row_value_bytes_ptr(st, 0), three, 3) == 0);
        break;
      case 'i':
        CHECK(kind == QORDA_TYPE_INTEGER);
        CHECK(qorda_statement_row_value_int(st, 0) == 42);
        break;
      default:
        CHECK(kind == QORDA_TYPE_NULL);
    }
    if (failures) fprintf(stderr, "rebinding case %zu\n", i);
  }
  qorda_statement_deinit(st);
  CHECK(qorda_connection_close(conn, NULL) == QORDA_OK);
  qorda_connection_deinit(conn);
  qorda_database_deinit(db);
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  test_rows_and_binds(dir);
  test_rebinding(dir);
  test_prepare_first(dir);
  test_prepare_first_reads_no_tail(dir);
  test_async_io(dir);
  test_bad_arguments();
  test_damaged_file(dir);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
