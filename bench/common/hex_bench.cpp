#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/hex.h"

static void BM_HexEncode32(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(32, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(ombry::hex::encode(bytes));
}
BENCHMARK(BM_HexEncode32);

static void BM_HexDecode64(benchmark::State& state) {
  std::string text(64, 'c');
  std::uint8_t out[32];
  for (auto _ : state) benchmark::DoNotOptimize(ombry::hex::decode_into(text, out));
}
BENCHMARK(BM_HexDecode64);

BENCHMARK_MAIN();
