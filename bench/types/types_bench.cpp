// Record encode and decode, lazy column reads and key-against-record
// comparison (the inner loop of an index seek), plus float text both ways.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/numeric.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

using namespace qorda_core::types;

namespace {

std::vector<Value> sample_row() {
  return {Value::integer(42),
          Value::text("subject:alice"),
          Value::from_f64(3.25),
          Value::null(),
          Value::integer(1700000000000),
          Value::blob(Blob(32, 0xAB)),
          Value::text(std::string(100, 'x'))};
}

}  // namespace

static void BM_RecordEncode(benchmark::State& state) {
  const auto row = sample_row();
  for (auto _ : state) benchmark::DoNotOptimize(ImmutableRecord::from_values(row));
}
BENCHMARK(BM_RecordEncode);

static void BM_RecordDecodeAll(benchmark::State& state) {
  const auto rec = *ImmutableRecord::from_values(sample_row());
  for (auto _ : state) benchmark::DoNotOptimize(rec.get_values());
}
BENCHMARK(BM_RecordDecodeAll);

static void BM_RecordLastColumn(benchmark::State& state) {
  const auto rec = *ImmutableRecord::from_values(sample_row());
  for (auto _ : state) benchmark::DoNotOptimize(rec.get_value(6));
}
BENCHMARK(BM_RecordLastColumn);

static void BM_RecordRefill(benchmark::State& state) {
  const auto src = *ImmutableRecord::from_values(sample_row());
  ImmutableRecord rec;
  for (auto _ : state) {
    rec.invalidate();
    benchmark::DoNotOptimize(rec.start_serialization(src.get_payload()));
  }
}
BENCHMARK(BM_RecordRefill);

// Two-column index key (integer, text) against a stored key with a rowid;
// the range argument picks the strategy.
static void BM_IndexKeyCompare(benchmark::State& state) {
  const auto rec = *ImmutableRecord::from_values(
      {ValueRef::integer(1234), ValueRef::text("subject:alice"), ValueRef::integer(99)});
  const ValueRef key[] = {ValueRef::integer(1234), ValueRef::text("subject:bob")};
  const std::vector<KeyInfo> ki(3);
  const RecordCompare rc(static_cast<RecordCompare::Kind>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rc.compare(rec.get_payload(), key, ki, std::strong_ordering::less));
  }
}
BENCHMARK(BM_IndexKeyCompare)
    ->Arg(static_cast<int>(RecordCompare::Kind::Int))
    ->Arg(static_cast<int>(RecordCompare::Kind::Generic));

static void BM_ValueCompareMixed(benchmark::State& state) {
  const ValueRef a = ValueRef::from_f64(9007199254740992.5);
  const ValueRef b = ValueRef::integer(9007199254740993);
  for (auto _ : state) benchmark::DoNotOptimize(cmp(a, b));
}
BENCHMARK(BM_ValueCompareMixed);

static void BM_FormatFloat(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorda_core::numeric::format_float(x));
    x += 1.0e-7;
  }
}
BENCHMARK(BM_FormatFloat);

static void BM_StrToF64(benchmark::State& state) {
  const std::string text = "12345.678901234e-3";
  for (auto _ : state) benchmark::DoNotOptimize(qorda_core::numeric::str_to_f64(text));
}
BENCHMARK(BM_StrToF64);

BENCHMARK_MAIN();
