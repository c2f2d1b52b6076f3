// Throughput of the full-text formats: the 128-integer block packer (vector
// and scalar, beside a plain copy of the same bytes as the limit), FST build
// and lookup, and document-store compression and reads of 16 KiB blocks.
// Sizes double across runs, so cost per item shows whether work stays linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "fulltext/bitpacker.h"
#include "fulltext/doc_store.h"
#include "fulltext/fst.h"

namespace {

using namespace ombry::fulltext;

std::vector<uint32_t> random_blocks(size_t blocks, uint8_t width) {
  std::mt19937 rng(1);
  std::vector<uint32_t> v(blocks * 128);
  uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  for (auto& x : v) x = rng() & mask;
  return v;
}

void BM_Pack(benchmark::State& state, bitpack128::Impl impl) {
  const uint8_t width = static_cast<uint8_t>(state.range(0));
  const size_t blocks = static_cast<size_t>(state.range(1));
  auto in = random_blocks(blocks, width);
  std::vector<uint8_t> out(blocks * 16 * width + 16);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; ++b)
      bitpack128::pack(in.data() + 128 * b, width, out.data() + b * 16 * width, impl);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks * 128));
}

void BM_Unpack(benchmark::State& state, bitpack128::Impl impl) {
  const uint8_t width = static_cast<uint8_t>(state.range(0));
  const size_t blocks = static_cast<size_t>(state.range(1));
  auto in = random_blocks(blocks, width);
  std::vector<uint8_t> packed(blocks * 16 * width + 16);
  for (size_t b = 0; b < blocks; ++b)
    bitpack128::pack(in.data() + 128 * b, width, packed.data() + b * 16 * width);
  std::vector<uint32_t> out(blocks * 128);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; ++b)
      bitpack128::unpack(packed.data() + b * 16 * width, width, out.data() + 128 * b, impl);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks * 128));
}

// The limit: copying the packed bytes without decoding them.
void BM_MemcpyPacked(benchmark::State& state) {
  const uint8_t width = static_cast<uint8_t>(state.range(0));
  const size_t blocks = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> src(blocks * 16 * width + 16, 7), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks * 128));
}

void PackArgs(benchmark::internal::Benchmark* b) {
  for (int w : {3, 11, 24})
    for (int n : {256, 512, 1024}) b->Args({w, n});
}

BENCHMARK_CAPTURE(BM_Pack, vector, bitpack128::Impl::Vector)->Apply(PackArgs);
BENCHMARK_CAPTURE(BM_Pack, scalar, bitpack128::Impl::Scalar)->Apply(PackArgs);
BENCHMARK_CAPTURE(BM_Unpack, vector, bitpack128::Impl::Vector)->Apply(PackArgs);
BENCHMARK_CAPTURE(BM_Unpack, scalar, bitpack128::Impl::Scalar)->Apply(PackArgs);
BENCHMARK(BM_MemcpyPacked)->Apply(PackArgs);

std::vector<std::pair<std::string, uint64_t>> sorted_keys(size_t n) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  char buf[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "term%08zx", i * 2654435761u % (n * 16));
    keys.push_back({buf, i});
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             keys.end());
  return keys;
}

void BM_FstBuild(benchmark::State& state) {
  auto keys = sorted_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(build_fst(keys).value().size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
// The small sizes are a query's term set, built once per query.
BENCHMARK(BM_FstBuild)->Arg(8)->Arg(64)->RangeMultiplier(2)->Range(1 << 14, 1 << 17);

void BM_FstLookup(benchmark::State& state) {
  auto keys = sorted_keys(static_cast<size_t>(state.range(0)));
  auto fst = Fst::open(OwnedBytes::from_vec(build_fst(keys).value())).value();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fst.get(keys[i].first));
    i = (i + 7919) % keys.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FstLookup)->RangeMultiplier(2)->Range(1 << 14, 1 << 17);

std::vector<std::vector<uint8_t>> text_docs(size_t n) {
  std::mt19937 rng(2);
  const char* words[] = {"memory", "agent", "grain", "store", "search", "index", "token", "the"};
  std::vector<std::vector<uint8_t>> docs(n);
  for (auto& d : docs) {
    for (int w = 0; w < 60; ++w) {
      const char* s = words[rng() % 8];
      d.insert(d.end(), s, s + std::strlen(s));
      d.push_back(' ');
    }
  }
  return docs;
}

void BM_StoreCompress(benchmark::State& state) {
  auto docs = text_docs(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    auto w = std::move(StoreWriter::create(std::make_unique<VecWriter>(out), Compressor::Lz4, 16384,
                                           false))
                 .value();
    for (const auto& d : docs) (void)w->store_bytes(d);
    (void)w->close();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StoreCompress)->RangeMultiplier(2)->Range(1 << 10, 1 << 13);

void BM_StoreReadBlocks(benchmark::State& state) {
  auto docs = text_docs(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out;
  auto w = std::move(
               StoreWriter::create(std::make_unique<VecWriter>(out), Compressor::Lz4, 16384, false))
               .value();
  for (const auto& d : docs) (void)w->store_bytes(d);
  (void)w->close();
  auto reader = StoreReader::open(FileSlice::from_vec(out), 0).value();
  auto cps = reader->block_checkpoints().value();
  for (auto _ : state) {
    for (const auto& cp : cps) benchmark::DoNotOptimize(reader->read_block(cp).value().len());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cps.size()));
}
BENCHMARK(BM_StoreReadBlocks)->RangeMultiplier(2)->Range(1 << 10, 1 << 13);

}  // namespace
BENCHMARK_MAIN();
