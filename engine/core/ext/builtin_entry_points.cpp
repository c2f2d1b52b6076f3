// The built-in extension set behind the same ABI as an outside library:
// one exported "register_<implementation>" entry point per function,
// aggregate and module, each registering through the API record it is
// given, and the implementing functions themselves as exported C symbols.
// The bodies are the engine's own (the built-in extension table); the C
// functions only carry values across the ABI.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/ext/extension.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/types/ext_value.h"
#include "engine/core/types/value.h"
#include "engine/core/vtab/series.h"

namespace {

namespace qc = qorda_core;
using AbiValue = qorda_ext::types::Value;

QordaValue to_c(AbiValue v) {
  QordaValue out{};
  static_assert(sizeof out == sizeof v);
  std::memcpy(static_cast<void*>(&out), &v, sizeof out);
  return out;
}

AbiValue from_c(const QordaValue& v) {
  AbiValue out;
  std::memcpy(static_cast<void*>(&out), &v, sizeof out);
  return out;
}

std::vector<qc::types::Value> args_of(int32_t argc, const QordaValue* argv) {
  std::vector<qc::types::Value> out;
  if (!argv || argc <= 0) return out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int32_t i = 0; i < argc; ++i) {
    auto v = qc::types::Value::from_ffi_ref(from_c(argv[i]));
    out.push_back(v.ok() ? std::move(v).value() : qc::types::Value::null());
  }
  return out;
}

QordaValue result_of(const qc::VResult<qc::types::Value>& r) {
  if (!r.ok()) return to_c(AbiValue::error_with_message(r.error().message()));
  return to_c(r.value().to_ffi());
}

// One call of the built-in scalar `name`.
QordaValue call_scalar(const char* name, int32_t argc, const QordaValue* argv) {
  const auto values = args_of(argc, argv);
  auto f = qc::functions::builtin_extension_table().resolve_function(name, values.size());
  if (!f || !f->scalar)
    return to_c(AbiValue::error_with_message(std::string("no function ") + name));
  std::vector<qc::types::ValueRef> refs;
  refs.reserve(values.size());
  for (const auto& v : values) refs.push_back(v.as_ref());
  return result_of(f->scalar->call(refs, qc::vdbe::FunctionCallContext{}));
}

// The registration's scalar: the user data is the implementing function.
using ImplFn = QordaValue (*)(int32_t, const QordaValue*);
QordaValue scalar_trampoline(void* user_data, int32_t argc, const QordaValue* argv) {
  return reinterpret_cast<ImplFn>(user_data)(argc,
                                             argv);  // NOLINT(bugprone-*): the data is the function
}
// Values the entry points hand back own their heap part: the engine copies
// them and this releases the original, so no registration leaks.
void release_value(QordaValue v) {
  AbiValue a = from_c(v);
  a.free_internal_type();
}

int32_t register_scalar(const QordaExtensionApi* api, const char* name, const char* alias,
                        ImplFn fn) {
  if (!api || !api->register_scalar_function) return 1;
  for (const char* n : {name, alias}) {
    if (!n) continue;
    // The callback keeps its own copy of the name.
    const std::string copy(n);
    (void)api->register_scalar_function(api->ctx, copy.c_str(), -1, 0,
                                        reinterpret_cast<void*>(fn),  // NOLINT(bugprone-*)
                                        scalar_trampoline, nullptr, release_value);
  }
  return 0;
}

// An aggregate state across the ABI: the engine's own running state.
struct AggState {
  std::unique_ptr<qc::vdbe::AggContext> ctx;
  std::string error;
};

void* agg_init(const char* name, std::size_t arity) {
  auto f = qc::functions::builtin_extension_table().resolve_function(name, arity);
  auto* s = new AggState;  // NOLINT(cppcoreguidelines-owning-memory): freed by finalize
  if (f && f->aggregate) s->ctx = f->aggregate->new_context();
  return s;
}

void agg_step(void* state, int32_t argc, const QordaValue* argv) {
  auto* s = static_cast<AggState*>(state);
  if (!s || !s->ctx || argc < 1 || !argv) return;
  const auto values = args_of(argc, argv);
  std::vector<qc::types::ValueRef> refs;
  for (const auto& v : values) refs.push_back(v.as_ref());
  auto r = s->ctx->step(refs);
  if (!r.ok() && s->error.empty()) s->error = r.error().message();
}

QordaValue agg_finalize(void* state) {
  std::unique_ptr<AggState> s(static_cast<AggState*>(state));
  if (!s || !s->ctx) return QordaValue{};
  if (!s->error.empty()) return to_c(AbiValue::error_with_message(s->error));
  return result_of(s->ctx->finalize());
}

int32_t register_aggregate(const QordaExtensionApi* api, const char* name, int32_t arity,
                           QordaAggInitFn init, QordaAggStepFn step, QordaAggFinalFn finalize) {
  if (!api || !api->register_aggregate_function) return 1;
  const std::string copy(name);
  return api->register_aggregate_function(api->ctx, copy.c_str(), arity, nullptr, init, step,
                                          finalize, nullptr, nullptr, nullptr);
}

}  // namespace

// The implementing functions and entry points. Every scalar takes any
// number of arguments; its own body reports a wrong count.
#define OMBRY_BUILTIN_SCALAR(impl, name, alias)                      \
  extern "C" QordaValue impl(int32_t argc, const QordaValue* argv) { \
    return call_scalar(name, argc, argv);                            \
  }                                                                  \
  extern "C" int32_t register_##impl(const QordaExtensionApi* api) { \
    return register_scalar(api, name, alias, &impl);                 \
  }

#define OMBRY_BUILTIN_AGGREGATE(type, name, arity)                                              \
  extern "C" void* type##_init() { return agg_init(name, arity); }                              \
  extern "C" void type##_step(void* state, int32_t argc, const QordaValue* argv) {              \
    agg_step(state, argc, argv);                                                                \
  }                                                                                             \
  extern "C" QordaValue type##_finalize(void* state) { return agg_finalize(state); }            \
  namespace {                                                                                   \
  void* type##_init_abi(void*) { return type##_init(); }                                        \
  }                                                                                             \
  extern "C" int32_t register_##type(const QordaExtensionApi* api) {                            \
    return register_aggregate(api, name, arity, type##_init_abi, type##_step, type##_finalize); \
  }

// NOLINTBEGIN(bugprone-macro-parentheses)
OMBRY_BUILTIN_AGGREGATE(Median, "median", 1)
OMBRY_BUILTIN_AGGREGATE(Percentile, "percentile", 2)
OMBRY_BUILTIN_AGGREGATE(PercentileCont, "percentile_cont", 2)
OMBRY_BUILTIN_AGGREGATE(PercentileDisc, "percentile_disc", 2)
OMBRY_BUILTIN_AGGREGATE(StandardDeviation, "stddev", 1)

OMBRY_BUILTIN_SCALAR(regexp, "regexp", nullptr)
OMBRY_BUILTIN_SCALAR(uuid4_str, "uuid4_str", "gen_random_uuid")
OMBRY_BUILTIN_SCALAR(uuid4_blob, "uuid4", nullptr)
OMBRY_BUILTIN_SCALAR(uuid7, "uuid7", nullptr)
OMBRY_BUILTIN_SCALAR(uuid7_str, "uuid7_str", nullptr)
OMBRY_BUILTIN_SCALAR(uuid7_ts, "uuid7_timestamp_ms", nullptr)
OMBRY_BUILTIN_SCALAR(uuid_str, "uuid_str", nullptr)
OMBRY_BUILTIN_SCALAR(uuid_blob, "uuid_blob", nullptr)
OMBRY_BUILTIN_SCALAR(time_now, "time_now", "now")
OMBRY_BUILTIN_SCALAR(time_get, "time_get", "date_part")
OMBRY_BUILTIN_SCALAR(time_add, "time_add", "date_add")
OMBRY_BUILTIN_SCALAR(time_sub, "time_sub", "age")
OMBRY_BUILTIN_SCALAR(time_trunc, "time_trunc", "date_trunc")
#define OMBRY_BUILTIN_TIME(impl) OMBRY_BUILTIN_SCALAR(impl, #impl, nullptr)
OMBRY_BUILTIN_TIME(time_date)
OMBRY_BUILTIN_TIME(make_date)
OMBRY_BUILTIN_TIME(make_timestamp)
OMBRY_BUILTIN_TIME(time_get_year)
OMBRY_BUILTIN_TIME(time_get_month)
OMBRY_BUILTIN_TIME(time_get_day)
OMBRY_BUILTIN_TIME(time_get_hour)
OMBRY_BUILTIN_TIME(time_get_minute)
OMBRY_BUILTIN_TIME(time_get_second)
OMBRY_BUILTIN_TIME(time_get_nano)
OMBRY_BUILTIN_TIME(time_get_weekday)
OMBRY_BUILTIN_TIME(time_get_yearday)
OMBRY_BUILTIN_TIME(time_get_isoyear)
OMBRY_BUILTIN_TIME(time_get_isoweek)
OMBRY_BUILTIN_TIME(time_unix)
OMBRY_BUILTIN_TIME(to_timestamp)
OMBRY_BUILTIN_TIME(time_milli)
OMBRY_BUILTIN_TIME(time_micro)
OMBRY_BUILTIN_TIME(time_nano)
OMBRY_BUILTIN_TIME(time_to_unix)
OMBRY_BUILTIN_TIME(time_to_milli)
OMBRY_BUILTIN_TIME(time_to_micro)
OMBRY_BUILTIN_TIME(time_to_nano)
OMBRY_BUILTIN_TIME(time_after)
OMBRY_BUILTIN_TIME(time_before)
OMBRY_BUILTIN_TIME(time_compare)
OMBRY_BUILTIN_TIME(time_equal)
OMBRY_BUILTIN_TIME(dur_ns)
OMBRY_BUILTIN_TIME(dur_us)
OMBRY_BUILTIN_TIME(dur_ms)
OMBRY_BUILTIN_TIME(dur_s)
OMBRY_BUILTIN_TIME(dur_m)
OMBRY_BUILTIN_TIME(dur_h)
OMBRY_BUILTIN_TIME(time_add_date)
OMBRY_BUILTIN_TIME(time_since)
OMBRY_BUILTIN_TIME(time_until)
OMBRY_BUILTIN_TIME(time_round)
OMBRY_BUILTIN_TIME(time_fmt_iso)
OMBRY_BUILTIN_TIME(time_fmt_datetime)
OMBRY_BUILTIN_TIME(time_fmt_date)
OMBRY_BUILTIN_TIME(time_fmt_time)
OMBRY_BUILTIN_TIME(time_parse)
// NOLINTEND(bugprone-macro-parentheses)

extern "C" int32_t register_GenerateSeriesVTabModule(const QordaExtensionApi* api) {
  if (!api || !api->register_vtab_module) return 1;
  const auto& m = qc::vtab::generate_series_module();
  // The descriptor's name lives as long as the module.
  static const char kName[] = "generate_series";
  QordaVTabModule d{};
  d.name = kName;
  d.readonly = 1;
  d.callbacks[0] = reinterpret_cast<QordaModuleCallback>(m->create);  // NOLINT(bugprone-*)
  const qorda_ext::types::VTabModuleImpl::Callback rest[] = {
      m->open,  m->close,   m->filter,   m->column, m->next,   m->eof,      m->update,
      m->rowid, m->destroy, m->best_idx, m->begin,  m->commit, m->rollback, m->rename};
  for (std::size_t i = 0; i < std::size(rest); ++i) d.callbacks[i + 1] = rest[i];
  return api->register_vtab_module(api->ctx, kName, d, 1);
}
