// The runner beside a bare posix_spawn + wait, capture of 64 MiB of output,
// parsing of a 10 MiB reply, and stream accumulation at two sizes (the cost
// per byte must stay flat when the input doubles).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/proc/run.h"
#include "llm/provider.h"

extern char** environ;

namespace {

using ombry_core::proc::EnvPolicy;
using ombry_core::proc::SpawnPolicy;

SpawnPolicy policy(std::uint64_t cap) {
  SpawnPolicy p;
  p.env = EnvPolicy::deny(ombry_core::proc::secret_env_vars());
  p.max_output = cap;
  return p;
}

void BM_RunTrivial(benchmark::State& state) {
  auto p = policy(1 << 20);
  for (auto _ : state) {
    auto r = ombry_core::proc::run({"/bin/true"}, std::nullopt, {}, p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunTrivial)->Unit(benchmark::kMicrosecond);

void BM_BarePosixSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond);

void BM_Capture64MiB(benchmark::State& state) {
  auto p = policy(64u << 20);
  for (auto _ : state) {
    auto r = ombry_core::proc::run({"head", "-c", "67108864", "/dev/zero"}, std::nullopt, {}, p);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * (64ll << 20));
}
BENCHMARK(BM_Capture64MiB)->Unit(benchmark::kMillisecond);

std::string reply_of(std::size_t bytes) {
  std::string body = R"({"choices":[{"message":{"content":")";
  body += std::string(bytes, 'x');
  body += R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
  return body;
}

void BM_ParseReply10MiB(benchmark::State& state) {
  std::string body = reply_of(10u << 20);
  for (auto _ : state) {
    auto v = ombry_llm::parse_json(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseReply10MiB)->Unit(benchmark::kMillisecond);

// state.range(0) text deltas; compare bytes per second between n and 2n.
void BM_StreamOpenAi(benchmark::State& state) {
  std::string body;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"token \"}}]}\n";
  body += "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: [DONE]\n";
  for (auto _ : state) {
    ombry_llm::TextLineReader lines(body);
    auto r = ombry_llm::openai_accumulate(lines, [](std::string_view) {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StreamOpenAi)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_StreamAnthropic(benchmark::State& state) {
  std::string body =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
      "\"\"}}\n";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    body +=
        "data: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"token \"}}\n";
  body += "data: {\"type\":\"message_stop\"}\n";
  for (auto _ : state) {
    ombry_llm::TextLineReader lines(body);
    auto r = ombry_llm::anthropic_accumulate(lines, [](std::string_view) {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StreamAnthropic)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
