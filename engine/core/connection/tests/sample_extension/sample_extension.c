/* A small extension library for the load tests, built three ways:
 * plain, it registers the functions below and succeeds; with
 * SAMPLE_EXT_FAILS it registers them all and then reports failure;
 * with SAMPLE_EXT_NO_ENTRY it exports no entry point at all. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/core/ext/extension_abi.h"

#ifndef SAMPLE_EXT_NO_ENTRY

static QordaValue sample_integer(int64_t v) {
  QordaValue out;
  out.value_type = QORDA_VALUE_INTEGER;
  out.value.int_val = v;
  return out;
}

static QordaValue sample_null(void) {
  QordaValue out;
  out.value_type = QORDA_VALUE_NULL;
  out.value.int_val = 0;
  return out;
}

/* A malloc'ed text value; sample_release_value frees it. */
static QordaValue sample_text(const char* bytes, uint32_t len) {
  QordaTextValue* t = (QordaTextValue*)malloc(sizeof(QordaTextValue));
  char* data = (char*)malloc(len ? len : 1);
  memcpy(data, bytes, len);
  t->subtype = 0;
  t->text = data;
  t->len = len;
  QordaValue out;
  out.value_type = QORDA_VALUE_TEXT;
  out.value.ptr = t;
  return out;
}

static void sample_release_value(QordaValue v) {
  if (v.value_type == QORDA_VALUE_TEXT && v.value.ptr) {
    QordaTextValue* t = (QordaTextValue*)v.value.ptr;
    free((void*)t->text);
    free(t);
  } else if (v.value_type == QORDA_VALUE_ERROR && v.value.ptr) {
    QordaErrorValue* e = (QordaErrorValue*)v.value.ptr;
    if (e->message) {
      free((void*)e->message->text);
      free(e->message);
    }
    free(e);
  }
}

/* double_it(x): 2x for an integer, NULL otherwise. */
static QordaValue sample_double_it(void* user_data, int32_t argc, const QordaValue* argv) {
  (void)user_data;
  if (argc != 1 || argv[0].value_type != QORDA_VALUE_INTEGER) return sample_null();
  return sample_integer(argv[0].value.int_val * 2);
}

/* greet(text): 'hello, ' followed by the text; NULL for anything else. */
static QordaValue sample_greet(void* user_data, int32_t argc, const QordaValue* argv) {
  (void)user_data;
  if (argc != 1 || argv[0].value_type != QORDA_VALUE_TEXT || !argv[0].value.ptr) {
    return sample_null();
  }
  const QordaTextValue* in = (const QordaTextValue*)argv[0].value.ptr;
  const char prefix[] = "hello, ";
  const uint32_t plen = (uint32_t)(sizeof prefix - 1);
  char* buf = (char*)malloc(plen + in->len + 1);
  memcpy(buf, prefix, plen);
  if (in->len) memcpy(buf + plen, in->text, in->len);
  QordaValue out = sample_text(buf, plen + in->len);
  free(buf);
  return out;
}

/* arg_count(...): how many arguments it was given. */
static QordaValue sample_arg_count(void* user_data, int32_t argc, const QordaValue* argv) {
  (void)user_data;
  (void)argv;
  return sample_integer(argc);
}

/* fail_always(): an error value with the message "sample failure". */
static QordaValue sample_fail_always(void* user_data, int32_t argc, const QordaValue* argv) {
  (void)user_data;
  (void)argc;
  (void)argv;
  const char msg[] = "sample failure";
  QordaValue t = sample_text(msg, (uint32_t)(sizeof msg - 1));
  QordaErrorValue* e = (QordaErrorValue*)malloc(sizeof(QordaErrorValue));
  e->code = QORDA_CUSTOM_ERROR;
  e->message = (QordaTextValue*)t.value.ptr;
  QordaValue out;
  out.value_type = QORDA_VALUE_ERROR;
  out.value.ptr = e;
  return out;
}

/* sum_squares(x): the sum of x*x over the integer rows of a group, NULL
 * for a group without any. */
typedef struct {
  int64_t sum;
  int64_t rows;
} SampleSquares;

static void* sample_squares_init(void* user_data) {
  (void)user_data;
  return calloc(1, sizeof(SampleSquares));
}

static void sample_squares_step(void* state, int32_t argc, const QordaValue* argv) {
  SampleSquares* s = (SampleSquares*)state;
  if (argc != 1 || argv[0].value_type != QORDA_VALUE_INTEGER) return;
  s->sum += argv[0].value.int_val * argv[0].value.int_val;
  s->rows += 1;
}

static QordaValue sample_squares_final(void* state) {
  SampleSquares* s = (SampleSquares*)state;
  QordaValue out = s->rows ? sample_integer(s->sum) : sample_null();
  free(s);
  return out;
}

/* Counts the release calls of the user data the functions were given. */
static int sample_releases = 0;
static void sample_release_user_data(void* user_data) {
  (void)user_data;
  ++sample_releases;
}

int32_t register_extension(const QordaExtensionApi* api) {
  void* ctx = api->ctx;
  int32_t rc = 0;
  rc |= api->register_scalar_function(ctx, "Double_It", 1, 1, &sample_releases, sample_double_it,
                                      sample_release_user_data, NULL);
  rc |= api->register_scalar_function(ctx, "greet", 1, 1, NULL, sample_greet, NULL,
                                      sample_release_value);
  rc |= api->register_scalar_function(ctx, "arg_count", -1, 0, NULL, sample_arg_count, NULL, NULL);
  rc |= api->register_scalar_function(ctx, "fail_always", 0, 0, NULL, sample_fail_always, NULL,
                                      sample_release_value);
  rc |=
      api->register_aggregate_function(ctx, "sum_squares", 1, NULL, sample_squares_init,
                                       sample_squares_step, sample_squares_final, NULL, NULL, NULL);
  /* Refused registrations leave nothing behind. */
  if (api->register_scalar_function(ctx, "bad_arity", -2, 0, NULL, sample_arg_count, NULL, NULL) !=
      QORDA_INVALID_ARGUMENT) {
    return 1;
  }
  if (api->unregister_function(ctx, "never_registered") != QORDA_NOT_FOUND) return 1;
#ifdef SAMPLE_EXT_FAILS
  /* Everything above was registered; the load must take it all back. */
  (void)rc;
  return 1;
#else
  return rc;
#endif
}

#endif /* SAMPLE_EXT_NO_ENTRY */

/* Something for the loader to find in the library without an entry. */
int sample_extension_marker = 1;
