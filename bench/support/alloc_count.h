// Heap counting for benchmark binaries. Linking ombry_bench_alloc_count
// replaces the global allocation functions of that one binary (the library
// itself never replaces them), so a benchmark can report the allocations and
// the heap its operation adds.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace ombry::bench {

// Calls of the global operator new (any form) so far.
std::uint64_t allocations();
// Bytes held by live global allocations, and the highest that figure has
// reached since the last reset_peak_heap.
std::int64_t live_heap_bytes();
std::int64_t peak_heap_bytes();
void reset_peak_heap();

// Allocations of a benchmark loop: taken at construction, reported per
// iteration under `name`.
class AllocScope {
 public:
  AllocScope() : start_(allocations()) {}
  std::uint64_t since() const { return allocations() - start_; }
  void report(benchmark::State& state, const char* name = "allocs/op") const {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(since()) /
                           static_cast<double>(state.iterations() ? state.iterations() : 1));
  }

 private:
  std::uint64_t start_;
};

}  // namespace ombry::bench
