// Throughput of the CAL front end: typical queries per second, MB/s on
// 64 KiB worst cases (a long OR chain, strings that need NFC composition),
// deep copies of parsed queries and the two JSON writers.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cal/ast_json.h"
#include "cal/parser.h"

namespace {

using namespace ombry_cal;

const std::vector<std::string>& typical() {
  static const std::vector<std::string> queries = {
      "RECALL facts WHERE subject = \"ann\" AND confidence >= 0.8 ORDER BY confidence DESC LIMIT "
      "10",
      "RECALL events ABOUT \"deploy failures\" SINCE \"7d\" WITH DIVERSITY(0.7), RERANK FORMAT "
      "markdown",
      "ADD fact SET subject = \"ann\" SET relation = \"likes\" SET object = \"tea\" BECAUSE \"she "
      "said so\"",
      "ASSEMBLE \"ctx\" FOR \"agent\" FROM a: RECALL facts WHERE subject = $s, b: PIN LITERAL "
      "\"rules\" BUDGET "
      "2000 PRIORITY a > b FORMAT json",
      "LET $s = RECALL facts WHERE relation = \"mg:knows\" SUBJECTS; RECALL facts WHERE subject IN "
      "$s LIMIT 50",
      "BATCH { EXISTS facts WHERE subject = \"x\"; HISTORY OF sha256:0123456789abcdef; SHOW GRANTS "
      "}",
  };
  return queries;
}

std::string or_chain_64k() {
  std::string q = "RECALL facts WHERE a = 1";
  while (q.size() + 9 <= kMaxQueryBytes) q += " OR b = 2";
  return q;
}

// A string literal of "e" followed by a combining acute accent, which NFC
// composes into one character.
std::string nfc_strings_64k() {
  std::string q = "RECALL facts ABOUT \"";
  while (q.size() + 4 <= kMaxQueryBytes) q += "e\xCC\x81";
  q += "\"";
  return q;
}

void BM_ParseTypical(benchmark::State& state) {
  const auto& qs = typical();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& q : qs) {
      auto r = parse_with_params(q);
      benchmark::DoNotOptimize(r);
      bytes += q.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * qs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseTypical);

void parse_large(benchmark::State& state, const std::string& q) {
  for (auto _ : state) {
    auto r = parse_with_params(q);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}

void BM_Parse64KiBOrChain(benchmark::State& state) { parse_large(state, or_chain_64k()); }
BENCHMARK(BM_Parse64KiBOrChain);

void BM_Parse64KiBNfcStrings(benchmark::State& state) { parse_large(state, nfc_strings_64k()); }
BENCHMARK(BM_Parse64KiBNfcStrings);

void BM_DeepCopyTypical(benchmark::State& state) {
  auto q = parse_with_params(typical()[3]);
  for (auto _ : state) {
    CalQuery copy = *q;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyTypical);

void BM_DeepCopy64KiBOrChain(benchmark::State& state) {
  auto q = parse_with_params(or_chain_64k());
  for (auto _ : state) {
    CalQuery copy = *q;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopy64KiBOrChain);

void BM_JsonTextTypical(benchmark::State& state) {
  auto q = parse_with_params(typical()[3]);
  std::string out;
  for (auto _ : state) {
    out.clear();
    to_json_text(q->statement, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonTextTypical);

void BM_JsonValueTypical(benchmark::State& state) {
  auto q = parse_with_params(typical()[3]);
  for (auto _ : state) {
    auto v = to_json_value(q->statement);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_JsonValueTypical);

}  // namespace

BENCHMARK_MAIN();
