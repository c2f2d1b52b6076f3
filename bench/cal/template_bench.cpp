// TOON over 5k/10k/20k grains (MB/s of output) and user templates: a plain
// template whose each-block renders 50/100/200 grains, and a sectioned
// template over 5k/10k/20k grains. Each runs at doubling sizes, so a cost
// that is not linear shows in the per-grain time.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cal/render/toon.h"
#include "cal/templates/render.h"

namespace {

using namespace ombry_cal;
using namespace ombry_cal::templates;

std::vector<CalGrainResult> grains(std::size_t n) {
  std::vector<CalGrainResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    CalGrainResult r;
    r.hash = std::string(64, "0123456789abcdef"[i % 16]);
    r.fields = {{"created_at", 1700000000000 + static_cast<std::int64_t>(i)},
                {"confidence", 0.25 + static_cast<double>(i % 7) / 10.0},
                {"subject", "user:" + std::to_string(i)},
                {"tags", {"alpha", "beta"}}};
    if (i % 3 == 0) {
      r.grain_type = "event";
      r.fields["role"] = "assistant";
      r.fields["content"] = std::string(200, 'e') + ", \"quoted\"\nsecond line";
    } else {
      r.grain_type = "fact";
      r.fields["relation"] = "pref:likes_color";
      r.fields["object"] = "dark mode, with large fonts";
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_Toon(benchmark::State& state) {
  auto gs = grains(static_cast<std::size_t>(state.range(0)));
  std::vector<render::GrainView> views;
  views.reserve(gs.size());
  for (const auto& g : gs) views.push_back(render::GrainView::of(g));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = render::render_toon(views);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gs.size()));
}

constexpr std::string_view kEachTemplate =
    "# {{_count}} grains\n{{#each}}{{_index}}. {{#grain_type fact}}**{{grain.subject}}** "
    "{{grain.content}}{{/grain_type}}{{#grain_type event}}{{content | first_line | "
    "truncate(60)}}{{/grain_type}}{{#grain.confidence}} ({{grain.confidence | "
    "percent}}){{/grain.confidence}} [{{tags | join(\", \")}}] {{created_at | "
    "date(\"%Y-%m-%d %H:%M\")}}\n{{/each}}";

void BM_TemplateEach(benchmark::State& state) {
  auto gs = grains(static_cast<std::size_t>(state.range(0)));
  Template tpl = std::move(parse_template(kEachTemplate)).value();
  TemplateContext ctx;
  ctx.now = 1700000000;
  ctx.count = gs.size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = render_with_limit(tpl, gs, ctx, kRenderLimitBytes);
    bytes += out.value().size();
    benchmark::DoNotOptimize(out.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gs.size()));
}

constexpr std::string_view kSectioned =
    "HEADER {\n## {{_count}} grains\n}\n"
    "ELEMENT {\n- **{{grain.subject}}** {{grain.content}}{{#grain.confidence}} "
    "_({{grain.confidence | percent}})_{{/grain.confidence}}\n}\n"
    "FOOTER {\n-- {{timestamp}}\n}\n";

void BM_TemplateSectioned(benchmark::State& state) {
  auto gs = grains(static_cast<std::size_t>(state.range(0)));
  Template tpl = std::move(parse_template_any(kSectioned)).value();
  TemplateContext ctx;
  ctx.now = 1700000000;
  ctx.count = gs.size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = render_with_limit(tpl, gs, ctx, 64u << 20);
    bytes += out.value().size();
    benchmark::DoNotOptimize(out.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gs.size()));
}

BENCHMARK(BM_Toon)->Arg(5000)->Arg(10000)->Arg(20000);
BENCHMARK(BM_TemplateEach)->Arg(50)->Arg(100)->Arg(200);
BENCHMARK(BM_TemplateSectioned)->Arg(5000)->Arg(10000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
