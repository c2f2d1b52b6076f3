// Page writes through the syscall and io_uring back-ends, vectored runs,
// and buffer allocation from the pool against the heap.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/core/io/io_uring.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/buffer_pool.h"

using namespace qorda_core;

namespace {

std::string temp_path() {
  char tmpl[] = "/tmp/ombry-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return std::string(tmpl) + "/bench.db";
}

// k pages written one by one (all in flight together), then one sync.
void write_pages(benchmark::State& state, io::IORef backend) {
  const std::string path = temp_path();
  io::FileRef f = backend->open_file(path, io::OpenFlags::Create, false).value();
  const int k = static_cast<int>(state.range(0));
  auto page = io::Buffer::new_temporary(4096);
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<io::Completion> cs;
    for (int i = 0; i < k; ++i)
      cs.push_back(
          f->pwrite((round * k + i) % 1024 * 4096, page, io::Completion::new_write(nullptr))
              .value());
    if (!backend->drain_completions(cs).ok()) std::abort();
    if (!backend->wait_for_completion(f->sync(io::Completion::new_sync(nullptr)).value()).ok())
      std::abort();
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * k);
  f.reset();
  unlink(path.c_str());
}

void BM_SyscallPageWrites(benchmark::State& state) {
  write_pages(state, std::make_shared<io::UnixIO>());
}
BENCHMARK(BM_SyscallPageWrites)->Arg(1)->Arg(16)->Arg(128);

void BM_UringPageWrites(benchmark::State& state) {
  auto u = io::UringIO::create();
  if (!u.ok()) {
    state.SkipWithError("no io_uring");
    return;
  }
  write_pages(state, u.value());
}
BENCHMARK(BM_UringPageWrites)->Arg(1)->Arg(16)->Arg(128);

// One vectored write of k pages.
void BM_SyscallPwritev(benchmark::State& state) {
  auto backend = std::make_shared<io::UnixIO>();
  const std::string path = temp_path();
  io::FileRef f = backend->open_file(path, io::OpenFlags::Create, false).value();
  std::vector<io::BufferRef> bufs;
  for (int i = 0; i < state.range(0); ++i) bufs.push_back(io::Buffer::new_temporary(4096));
  for (auto _ : state) {
    if (!f->pwritev(0, bufs, io::Completion::new_write(nullptr)).ok()) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 4096);
  f.reset();
  unlink(path.c_str());
}
BENCHMARK(BM_SyscallPwritev)->Arg(16)->Arg(1024);

void BM_PoolAllocate(benchmark::State& state) {
  auto pool = storage::BufferPool::begin_init(std::make_shared<io::UnixIO>(), 3 * 1024 * 1024);
  if (!pool->finalize_with_page_size(4096).ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(pool->get_page());
}
BENCHMARK(BM_PoolAllocate);

void BM_HeapTemporary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(io::Buffer::new_temporary(4096));
}
BENCHMARK(BM_HeapTemporary);

}  // namespace

BENCHMARK_MAIN();
