// The executor's own cost per statement against the recording fake facade
// (so the store costs nothing): a parse-cache hit and a miss for typical
// statements, and a multi-source ASSEMBLE of 8 sources through dedup, the
// grain cap, budget allocation and fitting, at 1,250 and 2,500 candidates
// per source so the doubling shows how the cost grows.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace {

using namespace ombry_cal;
using ombry_cal::testing::FakeFacade;

facade::SearchHit make_hit(std::uint64_t n, std::uint8_t kind, const std::string& subject) {
  facade::SearchHit h;
  std::string hex = std::to_string(n);
  hex.insert(0, 64 - hex.size(), '0');
  h.hash = *facade::Hash::from_hex(hex);
  h.grain_kind = kind;
  h.score = 1.0 / static_cast<double>(n + 1);
  h.grain["subject"] = subject;
  h.grain["relation"] = "likes";
  h.grain["object"] = "object number " + std::to_string(n);
  h.grain["confidence"] = 0.5 + static_cast<double>(n % 50) / 100.0;
  h.grain["created_at"] = static_cast<std::int64_t>(1700000000000 + n);
  return h;
}

FakeFacade typical_facade() {
  FakeFacade f;
  for (std::uint64_t i = 0; i < 50; ++i) f.hits.push_back(make_hit(i, 0, i % 2 ? "ann" : "bob"));
  return f;
}

const std::vector<std::string>& typical() {
  static const std::vector<std::string> queries = {
      "RECALL facts WHERE subject = \"ann\" AND confidence >= 0.6 ORDER BY confidence DESC LIMIT "
      "10",
      "RECALL facts WHERE source_type = \"user\" LIMIT 5",
      "EXISTS facts WHERE subject = \"ann\"",
      "RECALL facts FORMAT markdown",
      "RECALL facts UNION RECALL events",
  };
  return queries;
}

void BM_ExecuteCacheHit(benchmark::State& state) {
  FakeFacade f = typical_facade();
  executor::CalExecutor ex({});
  const auto& qs = typical();
  for (const auto& q : qs) (void)ex.execute(q, f);  // warm the plan cache
  for (auto _ : state) {
    for (const auto& q : qs) {
      auto r = ex.execute(q, f);
      benchmark::DoNotOptimize(r);
    }
    f.calls.clear();
    f.recalls.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * qs.size()));
}
BENCHMARK(BM_ExecuteCacheHit);

void BM_ExecuteCacheMiss(benchmark::State& state) {
  FakeFacade f = typical_facade();
  executor::CalExecutor ex({});
  // More variants than the cache holds, told apart by trailing blanks (a few
  // hundred bytes for the lexer to skip), so every lookup misses.
  constexpr std::size_t kVariants = executor::kPlanCacheCapacity + 44;
  std::vector<std::string> texts;
  for (std::size_t k = 1; k <= kVariants; ++k)
    for (const auto& q : typical()) texts.push_back(q + std::string(k, ' '));
  std::size_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < typical().size(); ++i) {
      auto r = ex.execute(texts[next], f);
      benchmark::DoNotOptimize(r);
      next = (next + 1) % texts.size();
    }
    f.calls.clear();
    f.recalls.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * typical().size()));
}
BENCHMARK(BM_ExecuteCacheMiss);

void BM_AssembleEightSources(benchmark::State& state) {
  const auto per_source = static_cast<std::uint64_t>(state.range(0));
  // Each source has its own subject; one candidate in ten is shared with the
  // next source, so de-duplication has work to do.
  std::vector<std::vector<facade::SearchHit>> by_source(8);
  for (std::uint64_t s = 0; s < 8; ++s) {
    std::string subject = "s" + std::to_string(s);
    for (std::uint64_t i = 0; i < per_source; ++i) {
      std::uint64_t id = i % 10 == 0 ? ((s + 1) % 8) * per_source + i : s * per_source + i;
      by_source[s].push_back(make_hit(id, 0, subject));
    }
  }
  FakeFacade f;
  f.read_only = true;
  f.recall_hits = [&](const facade::RecallParams& p) {
    std::size_t s = p.subject ? static_cast<std::size_t>(p.subject->back() - '0') : 0;
    return by_source[s % 8];
  };
  executor::CalExecutorConfig cfg;
  cfg.max_limit = 100000;
  cfg.default_limit = per_source;
  executor::CalExecutor ex(cfg);
  std::string q = "ASSEMBLE \"ctx\" FROM ";
  for (int s = 0; s < 8; ++s) {
    if (s) q += ", ";
    q += std::string(1, static_cast<char>('a' + s)) + ": RECALL facts WHERE subject = \"s" +
         std::to_string(s) + "\"";
  }
  q += " BUDGET 8000 PRIORITY a > b > c > d > e > f > g > h";
  auto check = ex.execute(q, f);
  if (!check.ok()) {
    state.SkipWithError(check.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = ex.execute(q, f);
    benchmark::DoNotOptimize(r);
    f.calls.clear();
    f.recalls.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 8 * per_source));
  state.SetComplexityN(static_cast<int64_t>(per_source));
}
BENCHMARK(BM_AssembleEightSources)
    ->Arg(1250)
    ->Arg(2500)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
