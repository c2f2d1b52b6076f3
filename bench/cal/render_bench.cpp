// Renderings over 10k grains of mixed kinds (MB/s of output for SML,
// markdown and one-line text) and the token estimate per grain. Each
// benchmark also runs at half and at double the grain count, so a cost that
// is not linear shows in the per-grain time.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cal/render/markdown.h"
#include "cal/render/sml.h"
#include "cal/render/text_line.h"
#include "cal/render/token_estimate.h"

namespace {

using namespace ombry_cal;
using namespace ombry_cal::render;

std::vector<CalGrainResult> grains(std::size_t n) {
  std::vector<CalGrainResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    CalGrainResult r;
    r.hash = std::string(64, "0123456789abcdef"[i % 16]);
    r.fields = {{"created_at", 1700000000000 + static_cast<std::int64_t>(i)}, {"confidence", 0.9}};
    switch (i % 4) {
      case 0:
        r.grain_type = "fact";
        r.fields["subject"] = "user:" + std::to_string(i);
        r.fields["relation"] = "prefers";
        r.fields["object"] = "dark mode & <large> fonts in every editor";
        break;
      case 1:
        r.grain_type = "event";
        r.fields["role"] = "assistant";
        r.fields["content"] = std::string(300, 'e') + " \"quoted\"";
        break;
      case 2:
        r.grain_type = "tool";
        r.fields["tool_name"] = "search_docs";
        r.fields["tool_content"] = std::string(200, 't');
        r.fields["duration_ms"] = 42;
        break;
      default:
        r.grain_type = "goal";
        r.fields["description"] = "ship the release notes";
        r.fields["goal_state"] = "active";
        r.fields["criteria"] = "reviewed";
        break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

template <class F>
void run(benchmark::State& state, F render) {
  auto gs = grains(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& g : gs) {
      std::string s = render(GrainView::of(g));
      bytes += s.size();
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gs.size()));
}

void BM_Sml(benchmark::State& s) {
  run(s, [](const GrainView& v) { return render_grain_sml_at(v, std::nullopt); });
}
void BM_Markdown(benchmark::State& s) {
  run(s, [](const GrainView& v) { return render_grain_markdown_at(v, std::nullopt); });
}
void BM_TextLine(benchmark::State& s) {
  run(s, [](const GrainView& v) { return render_grain_text_line(v, 1); });
}
void BM_EstimateTokens(benchmark::State& state) {
  auto gs = grains(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& g : gs) total += estimate_tokens(GrainView::of(g), 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gs.size()));
}

BENCHMARK(BM_Sml)->Arg(5000)->Arg(10000)->Arg(20000);
BENCHMARK(BM_Markdown)->Arg(5000)->Arg(10000)->Arg(20000);
BENCHMARK(BM_TextLine)->Arg(5000)->Arg(10000)->Arg(20000);
BENCHMARK(BM_EstimateTokens)->Arg(5000)->Arg(10000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
