// Serialising a typical fact and an event with three content blocks,
// decoding a blob to its JSON view, and the shape guard over a hostile
// 16 MiB payload. Every benchmark reports heap allocations per operation;
// the guard also reports the peak heap it adds.
#include <algorithm>

#include <benchmark/benchmark.h>

#include "bench/support/alloc_count.h"
#include "core/format/deserialize.h"
#include "core/format/serialize.h"
#include "core/types/event.h"
#include "core/types/fact.h"

namespace {

using namespace ombry_core;
namespace fs = format::serialize;

std::int64_t fixed_clock() { return 1700000000000; }

types::Fact typical_fact() {
  types::Fact f("user:alice", "prefers", "dark mode in every editor");
  f.common.namespace_ = "org.team";
  f.common.user_id = "alice";
  f.common.created_at = 1700000000123;
  f.common.confidence = 0.9;
  f.common.structural_tags = {"preference", "ui"};
  f.common.source_type = "llm_generated";
  return f;
}

types::Event event_with_blocks() {
  types::Event e("Let me look that up.");
  e.role = types::Role::Assistant;
  e.session_id = "session-42";
  e.model_id = "model-x";
  e.common.created_at = 1700000000123;
  e.content_blocks = std::vector<types::ContentBlock>{
      {types::ContentBlock::Text{"Let me look that up."}},
      {types::ContentBlock::ToolUse{"call_1", "web_search", Json{{"query", "weather in Paris"}}}},
      {types::ContentBlock::ToolResult{"call_1", "18 degrees, clear", false}}};
  e.token_usage = types::TokenUsage{812, 64, 512, {}};
  return e;
}

struct AllocScope {
  ombry::bench::AllocScope scope;
  void report(benchmark::State& state) const { scope.report(state, "allocs_per_op"); }
};

void BM_SerializeFact(benchmark::State& state) {
  auto f = typical_fact();
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(fs::serialize_grain(f, fixed_clock));
  allocs.report(state);
}
BENCHMARK(BM_SerializeFact);

void BM_SerializeEventThreeBlocks(benchmark::State& state) {
  auto e = event_with_blocks();
  AllocScope allocs;
  for (auto _ : state) benchmark::DoNotOptimize(fs::serialize_grain(e, fixed_clock));
  allocs.report(state);
}
BENCHMARK(BM_SerializeEventThreeBlocks);

void BM_DecodeToJsonView(benchmark::State& state) {
  auto blob = fs::serialize_grain(event_with_blocks(), fixed_clock)->blob;
  AllocScope allocs;
  for (auto _ : state) {
    auto d = format::deserialize::deserialize_blob(blob);
    benchmark::DoNotOptimize(d->to_json());
  }
  allocs.report(state);
}
BENCHMARK(BM_DecodeToJsonView);

// 16 MiB of payload that the guard must walk to the end: a map holding 254
// nested arrays, the innermost filled with nils up to the size limit.
std::vector<std::uint8_t> hostile_payload() {
  constexpr std::size_t kPayload = 16 * 1024 * 1024 - 9;
  std::vector<std::uint8_t> p = {0x81, 0xa1, 'a'};
  for (int i = 0; i < 253; ++i) p.push_back(0x91);
  std::size_t header = p.size() + 5;
  std::uint32_t n = static_cast<std::uint32_t>(kPayload - header);
  p.insert(p.end(), {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  p.resize(kPayload, 0xc0);
  return p;
}

void BM_GuardHostile16MiB(benchmark::State& state) {
  auto payload = hostile_payload();
  AllocScope allocs;
  std::int64_t peak_added = 0;
  for (auto _ : state) {
    const std::int64_t before = ombry::bench::live_heap_bytes();
    ombry::bench::reset_peak_heap();
    auto r = format::deserialize::guard_msgpack_shape(payload);
    if (!r.ok()) state.SkipWithError("the hostile payload should pass the guard");
    peak_added = std::max(peak_added, ombry::bench::peak_heap_bytes() - before);
  }
  allocs.report(state);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_added);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_GuardHostile16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
