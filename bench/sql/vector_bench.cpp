// Brute-force nearest neighbours: the top 10 of 100k 384-dimension float32
// vectors by cosine distance. Three rows: our SQL (a table of vector32
// blobs, ORDER BY vector_distance_cos LIMIT 10), our distance operation
// called over the same blobs in memory, and a plain C++ loop over the same
// floats, which is the memory-bandwidth limit. The "ratio" counter of the
// first two is their time over the plain loop's.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/core/vector/operations/operations.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/rsapi/statement.h"

namespace {

namespace fs = std::filesystem;
using namespace qorda_sdk::rsapi;
using qorda_core::types::Value;
namespace vec = qorda_core::vector;

constexpr int kVectors = 100000;
constexpr int kDims = 384;

struct Data {
  std::vector<float> floats;  // kVectors x kDims
  std::vector<float> query;
  Data() : floats(static_cast<std::size_t>(kVectors) * kDims), query(kDims) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (float& f : floats) f = u(rng);
    for (float& f : query) f = u(rng);
  }
  std::span<const std::uint8_t> blob(int i) const {
    return {
        reinterpret_cast<const std::uint8_t*>(floats.data() + static_cast<std::size_t>(i) * kDims),
        kDims * 4};
  }
};

const Data& data() {
  static const Data d;
  return d;
}

double& plain_time() {
  static double t = 0;
  return t;
}

void top10(std::vector<std::pair<double, int>>& all) {
  std::partial_sort(all.begin(), all.begin() + 10, all.end());
}

void BM_plain_loop(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::pair<double, int>> all(kVectors);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double qq = 0;
    for (float q : d.query) qq += static_cast<double>(q) * q;
    for (int i = 0; i < kVectors; ++i) {
      const float* v = d.floats.data() + static_cast<std::size_t>(i) * kDims;
      float dot = 0, vv = 0;
      for (int k = 0; k < kDims; ++k) dot += v[k] * d.query[k], vv += v[k] * v[k];
      all[i] = {1.0 - dot / (std::sqrt(vv) * std::sqrt(qq)), i};
    }
    top10(all);
    benchmark::DoNotOptimize(all[0]);
  }
  plain_time() = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
}

void ratio(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double per =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (plain_time() > 0) state.counters["ratio"] = per / plain_time();
}

void BM_distance_operation(benchmark::State& state) {
  const Data& d = data();
  const auto q = vec::Vector::from_f32(d.query);
  std::vector<std::pair<double, int>> all(kVectors);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kVectors; ++i) {
      auto v = vec::Vector::from_blob(d.blob(i)).value();
      all[i] = {vec::vector_distance_cos(v, q).value(), i};
    }
    top10(all);
    benchmark::DoNotOptimize(all[0]);
  }
  ratio(state, start);
}

void BM_sql_order_by_distance(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vector_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  QordaDatabaseConfig c;
  c.path = (dir / "v.db").string();
  auto db = QordaDatabase::create(std::move(c));
  if (!db->open().ok()) return state.SkipWithError("open failed");
  auto conn = db->connect().value();
  auto exec = [&](const char* sql) {
    auto p = conn->prepare_single(sql);
    return p.ok() && p.value()->execute().ok();
  };
  if (!exec("CREATE TABLE embeddings(id INTEGER PRIMARY KEY, vec BLOB NOT NULL)") ||
      !exec("BEGIN")) {
    return state.SkipWithError("set-up failed");
  }
  auto ins = conn->prepare_single("INSERT INTO embeddings(id, vec) VALUES (?1, ?2)");
  if (!ins.ok()) return state.SkipWithError("insert not supported");
  const Data& d = data();
  for (int i = 0; i < kVectors; ++i) {
    auto b = d.blob(i);
    (void)ins.value()->bind_positional(1, Value::integer(i));
    (void)ins.value()->bind_positional(2, Value::blob({b.begin(), b.end()}));
    if (!ins.value()->execute().ok()) return state.SkipWithError("insert failed");
    (void)ins.value()->reset();
  }
  if (!exec("COMMIT")) return state.SkipWithError("commit failed");
  auto q = conn->prepare_single(
      "SELECT id FROM embeddings ORDER BY vector_distance_cos(vec, ?1) LIMIT 10");
  if (!q.ok()) return state.SkipWithError("query not supported");
  auto qb = vec::vector_serialize(vec::Vector::from_f32(d.query));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)q.value()->bind_positional(1, Value::blob(qb));
    int rows = 0;
    while (true) {
      auto s = q.value()->step();
      if (!s.ok()) return state.SkipWithError("query failed");
      if (s.value() == StepStatus::Done) break;
      ++rows;
    }
    (void)q.value()->reset();
    if (rows != 10) return state.SkipWithError("wrong row count");
  }
  ratio(state, start);
  (void)conn->close();
  fs::remove_all(dir);
}

BENCHMARK(BM_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_distance_operation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sql_order_by_distance)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
