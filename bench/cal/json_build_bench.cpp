// Grains built from JSON per second for a typical fact, event and tool
// definition, through the collect sink (the batch-add path), with heap
// allocations per grain.
#include <benchmark/benchmark.h>

#include "bench/support/alloc_count.h"
#include "cal/json_build/json_build.h"
#include "cal/json_build/sinks.h"

namespace {

using namespace ombry_cal::json_build;

const Json& typical_fact() {
  static const Json j = Json::parse(R"({
    "subject": "user:alice", "relation": "prefers", "object": "dark mode in every editor",
    "namespace": "org.team", "confidence": 0.9, "source_type": "user_explicit",
    "tags": ["preference", "ui"], "created_at": 1700000000000})");
  return j;
}

const Json& typical_event() {
  static const Json j = Json::parse(R"({
    "content": "Searched the docs for the retry policy and found it in section 4.",
    "role": "assistant", "session_id": "sess-42", "model_id": "m-1", "stop_reason": "end_turn",
    "content_blocks": [
      {"type": "text", "text": "Let me look that up."},
      {"type": "tool_use", "id": "tu1", "name": "search", "input": {"q": "retry policy"}},
      {"type": "tool_result", "tool_use_id": "tu1", "content": "section 4", "is_error": false}],
    "token_usage": {"input_tokens": 812, "output_tokens": 96},
    "run_id": "run-7", "namespace": "org.team", "created_at": 1700000000000})");
  return j;
}

const Json& typical_tool() {
  static const Json j = Json::parse(R"({
    "tool_name": "search_docs", "kind": "definition",
    "tool_description": "Full-text search over the team's documentation.",
    "input_schema": {"type": "object", "required": ["q"], "properties": {
      "q": {"type": "string", "minLength": 1, "description": "the query"},
      "limit": {"type": "integer", "minimum": 1, "maximum": 50}}},
    "annotations": {"read_only": true, "idempotent": true},
    "executor_kind": "host", "namespace": "org.team", "created_at": 1700000000000})");
  return j;
}

void run(benchmark::State& state, std::string_view kind, const Json& fields) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    CollectSink sink;
    auto before = ombry::bench::allocations();
    auto r = build_grain_from_json(kind, fields, sink);
    allocs += ombry::bench::allocations() - before;
    if (!r.ok()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(sink.grains().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs/grain"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_BuildFact(benchmark::State& state) { run(state, "fact", typical_fact()); }
void BM_BuildEvent(benchmark::State& state) { run(state, "event", typical_event()); }
void BM_BuildTool(benchmark::State& state) { run(state, "tool", typical_tool()); }

BENCHMARK(BM_BuildFact);
BENCHMARK(BM_BuildEvent);
BENCHMARK(BM_BuildTool);

}  // namespace

BENCHMARK_MAIN();
