// Times the store's hot roads on a fresh memory file: open, add one fact
// per call, add batches of 1000, and BM25 top-10 searches. Prints
// microseconds per operation; the pairing with the stock library's
// statements lives in bench/python.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/types/fact.h"
#include "store/ombry.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0, std::size_t n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
         static_cast<double>(n);
}

const char* kWords[] = {"green", "tea",   "coffee", "alice", "bob",   "paints", "door",
                        "river", "stone", "quick",  "brown", "fox",   "lazy",   "dog",
                        "cloud", "rain",  "sun",    "moon",  "night", "day"};

ombry_core::types::Fact make_fact(std::size_t i) {
  std::string object;
  for (std::size_t w = 0; w < 6; ++w) {
    if (w) object += " ";
    object += kWords[(i * 7 + w * 13 + i / 3) % 20];
  }
  ombry_core::types::Fact f("subject" + std::to_string(i % 500), "rel" + std::to_string(i % 7),
                            object + " " + std::to_string(i));
  f.common.created_at = 1700000000000 + static_cast<std::int64_t>(i);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t singles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const std::size_t batches = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const auto dir =
      std::filesystem::temp_directory_path() / ("ombry_store_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.db").string();

  auto t0 = Clock::now();
  auto opened =
      ombry_store::Ombry::open_internal(path, std::nullopt, ombry_store::TelemetryMode::Off);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::printf("open (new file)      %10.1f us\n", us_since(t0, 1));
  ombry_store::Ombry h = std::move(opened).value();

  std::size_t next = 0;
  t0 = Clock::now();
  for (std::size_t i = 0; i < singles; ++i) {
    auto r = h.add(make_fact(next++));
    if (!r.ok()) {
      std::fprintf(stderr, "add: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf("add one fact         %10.1f us/grain (%zu calls)\n", us_since(t0, singles), singles);

  std::vector<ombry_core::types::Fact> batch;
  double batch_us = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    batch.clear();
    for (std::size_t i = 0; i < 1000; ++i) batch.push_back(make_fact(next++));
    std::vector<const ombry_core::types::AddableDyn*> ptrs;
    for (const auto& f : batch) ptrs.push_back(&f);
    t0 = Clock::now();
    auto r = h.add_batch_inner(ptrs);
    batch_us += us_since(t0, 1000);
    if (!r.ok()) {
      std::fprintf(stderr, "batch: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  std::printf("add_batch(1000)      %10.1f us/grain (%zu batches)\n",
              batch_us / static_cast<double>(batches), batches);

  const auto ns = h.ns_param_ids("shared").value();
  const char* queries[] = {"green tea", "quick brown fox", "river stone", "moon night day"};
  const std::size_t rounds =
      std::getenv("ROUNDS") ? std::strtoul(std::getenv("ROUNDS"), nullptr, 10) : 50;
  t0 = Clock::now();
  std::size_t hits = 0;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto r = h.search_text_inner(ns, queries[i % 4], 10, false);
    if (!r.ok()) return 1;
    hits += r.value().size();
  }
  std::printf("search top-10        %10.1f us/query over %zu grains (%zu hits)\n",
              us_since(t0, rounds), next, hits);
  t0 = Clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    auto r = h.recall_hybrid_scored("shared", std::nullopt, std::nullopt,
                                    std::string(queries[i % 4]), 10, std::nullopt, {});
    if (!r.ok()) return 1;
  }
  std::printf("recall top-10        %10.1f us/query\n", us_since(t0, rounds));
  std::filesystem::remove_all(dir);
  return 0;
}
