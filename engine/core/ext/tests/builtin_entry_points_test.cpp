// The built-in extension entry points: what each registers, under which
// names and arities, the absent table, and the aggregates called across the
// ABI as an outside loader would call them.
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/ext/extension.h"
#include "engine/core/types/ext_value.h"

extern "C" {
int32_t register_Median(const QordaExtensionApi* api);
int32_t register_Percentile(const QordaExtensionApi* api);
int32_t register_PercentileCont(const QordaExtensionApi* api);
int32_t register_PercentileDisc(const QordaExtensionApi* api);
int32_t register_StandardDeviation(const QordaExtensionApi* api);
int32_t register_uuid4_str(const QordaExtensionApi* api);
int32_t register_time_now(const QordaExtensionApi* api);
int32_t register_time_get_year(const QordaExtensionApi* api);
int32_t register_regexp(const QordaExtensionApi* api);
int32_t register_GenerateSeriesVTabModule(const QordaExtensionApi* api);
void* Median_init();
void Median_step(void* state, int32_t argc, const QordaValue* argv);
QordaValue Median_finalize(void* state);
void* PercentileCont_init();
void PercentileCont_step(void* state, int32_t argc, const QordaValue* argv);
QordaValue PercentileCont_finalize(void* state);
QordaValue uuid4_str(int32_t argc, const QordaValue* argv);
}

namespace qorda_core::ext {
namespace {

struct EntryTable {
  functions::SymbolTable table;
  std::atomic<std::uint64_t> generation{0};
  RegistrationContext ctx;
  QordaExtensionApi api{};
  EntryTable() {
    ctx.symbols = &table;
    ctx.generation = &generation;
    ctx.add_function_table = [](std::shared_ptr<const schema::VirtualTable>) { return true; };
    api = make_extension_api(&ctx);
  }
};

QordaValue real(double d) {
  QordaValue v{};
  v.value_type = QORDA_VALUE_FLOAT;
  v.value.float_val = d;
  return v;
}

TEST(BuiltinEntryPoints, EachRegistersItsNamesAndArity) {
  EntryTable t;
  EXPECT_EQ(register_Median(&t.api), 0);
  auto median = t.table.resolve_function("median", 1);
  ASSERT_TRUE(median);
  EXPECT_EQ(median->kind, functions::ExternalFunc::Kind::Aggregate);
  EXPECT_FALSE(t.table.resolve_function("median", 2));
  EXPECT_EQ(register_Percentile(&t.api), 0);
  EXPECT_TRUE(t.table.resolve_function("percentile", 2));
  EXPECT_FALSE(t.table.resolve_function("percentile", 1));
  EXPECT_EQ(register_uuid4_str(&t.api), 0);
  EXPECT_TRUE(t.table.find_function("uuid4_str"));
  EXPECT_TRUE(t.table.find_function("gen_random_uuid"));
  EXPECT_FALSE(t.table.find_function("now"));
  EXPECT_EQ(register_time_now(&t.api), 0);
  EXPECT_TRUE(t.table.find_function("now"));
  EXPECT_TRUE(t.table.find_function("time_now"));
  EXPECT_EQ(register_time_get_year(&t.api), 0);
  EXPECT_TRUE(t.table.find_function("time_get_year"));
  EXPECT_EQ(register_GenerateSeriesVTabModule(&t.api), 0);
  EXPECT_TRUE(registered_module(t.table, "generate_series"));
  // A second call replaces each record with an identical one.
  EXPECT_EQ(register_Median(&t.api), 0);
  EXPECT_TRUE(t.table.resolve_function("median", 1));
}

TEST(BuiltinEntryPoints, AnAbsentTableRegistersNothing) {
  for (auto* entry : {register_Median, register_Percentile, register_PercentileCont,
                      register_PercentileDisc, register_StandardDeviation, register_uuid4_str,
                      register_time_now, register_regexp, register_GenerateSeriesVTabModule}) {
    EXPECT_EQ(entry(nullptr), 1);
  }
}

TEST(BuiltinEntryPoints, AggregatesAcrossTheAbi) {
  void* s = Median_init();
  for (double d : {4.0, 1.0, 3.0, 2.0}) {
    const QordaValue v = real(d);
    Median_step(s, 1, &v);
  }
  QordaValue out = Median_finalize(s);
  EXPECT_EQ(out.value_type, QORDA_VALUE_FLOAT);
  EXPECT_DOUBLE_EQ(out.value.float_val, 2.5);

  void* p = PercentileCont_init();
  for (double d : {1.0, 2.0, 3.0, 4.0, 5.0}) {
    const QordaValue args[] = {real(d), real(0.25)};
    PercentileCont_step(p, 2, args);
  }
  out = PercentileCont_finalize(p);
  EXPECT_DOUBLE_EQ(out.value.float_val, 2.0);

  // A fraction out of range is the recorded error, reported by finalize.
  void* bad = PercentileCont_init();
  const QordaValue first[] = {real(1.0), real(0.5)};
  const QordaValue second[] = {real(2.0), real(2.0)};
  PercentileCont_step(bad, 2, first);
  PercentileCont_step(bad, 2, second);
  out = PercentileCont_finalize(bad);
  qorda_ext::types::Value err;
  std::memcpy(static_cast<void*>(&err), &out, sizeof err);
  EXPECT_EQ(out.value_type, QORDA_VALUE_ERROR);
  err.free_internal_type();
}

TEST(BuiltinEntryPoints, ScalarsRunTheEngineBodies) {
  QordaValue out = uuid4_str(0, nullptr);
  qorda_ext::types::Value v;
  std::memcpy(static_cast<void*>(&v), &out, sizeof v);
  auto owned = types::Value::from_ffi_ref(v);
  ASSERT_TRUE(owned.ok());
  ASSERT_TRUE(owned.value().is_text());
  EXPECT_EQ(owned.value().as_text().value().size(), 36u);
  v.free_internal_type();
}

}  // namespace
}  // namespace qorda_core::ext
