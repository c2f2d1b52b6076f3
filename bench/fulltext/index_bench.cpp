// Index building and merging: documents per second with one commit and
// with a commit every 1,000 documents, the index's size beside an SQLite
// FTS5 table of the same seeded corpus (built by Python's sqlite3 module in
// the same run), and a merge of 100 segments. The corpus doubles from 25k
// to 200k documents, so the cost per document shows whether work stays linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "fulltext/index_writer.h"
#include "fulltext/ram_directory.h"

namespace {

using namespace ombry::fulltext;

std::vector<std::string> corpus(size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    for (int k = 0; k < 3 + i % 6; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  // A skewed vocabulary: low ranks are frequent, as in prose.
  std::vector<std::string> docs;
  for (size_t d = 0; d < n; ++d) {
    std::string t;
    for (int k = 0; k < 20; ++k) {
      const uint32_t r = rng() % 5000;
      t += words[(r * r) / 5000] + ' ';
    }
    docs.push_back(std::move(t));
  }
  return docs;
}

Schema schema() {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create(
      "rowid", FieldType::numeric(FieldType::Kind::I64, {true, false, true, false})));
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(body)));
  return b.build();
}

uint64_t index_bytes(const RamDirectory& ram) {
  uint64_t n = 0;
  for (const auto& p : ram.list()) n += ram.atomic_read(p).value().size();
  return n;
}

void build(const Index& index, const std::vector<std::string>& docs, size_t commit_every) {
  auto w = IndexWriter::open(index).value();
  w->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (size_t i = 0; i < docs.size(); ++i) {
    CompactDoc d;
    d.add_i64(0, static_cast<int64_t>(i));
    d.add_text(1, docs[i]);
    (void)w->add_document(std::move(d));
    if (commit_every && (i + 1) % commit_every == 0) (void)w->commit();
  }
  (void)w->commit();
}

// The FTS5 table of the same corpus, through Python's sqlite3 module.
int64_t fts5_bytes(const std::vector<std::string>& docs) {
  const std::string txt = "/tmp/ombry-fts-bench-corpus.txt", db = "/tmp/ombry-fts-bench.db";
  {
    std::ofstream out(txt);
    for (const auto& d : docs) out << d << '\n';
  }
  std::remove(db.c_str());
  const std::string cmd = "python3 -c \"import sqlite3,os;c=sqlite3.connect('" + db +
                          "');c.execute('create virtual table t using fts5(body)');"
                          "c.executemany('insert into t(body) values (?)',((l,) for l in open('" +
                          txt + "')));c.commit();c.close();print(os.path.getsize('" + db + "'))\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long long size = -1;
  if (fscanf(p, "%lld", &size) != 1) size = -1;
  pclose(p);
  std::remove(db.c_str());
  std::remove(txt.c_str());
  return size;
}

void BM_IndexBuild(benchmark::State& state) {
  const auto docs = corpus(static_cast<size_t>(state.range(0)));
  const size_t every = static_cast<size_t>(state.range(1));
  uint64_t bytes = 0;
  for (auto _ : state) {
    RamDirectory ram;
    auto index = IndexBuilder().schema(schema()).create(ram.box_clone()).value();
    build(index, docs, every);
    bytes = index_bytes(ram);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
  state.counters["index_bytes"] = static_cast<double>(bytes);
  if (every == 0) state.counters["fts5_bytes"] = static_cast<double>(fts5_bytes(docs));
}

void BM_Merge100Segments(benchmark::State& state) {
  const auto docs = corpus(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    RamDirectory ram;
    auto index = IndexBuilder().schema(schema()).create(ram.box_clone()).value();
    build(index, docs, docs.size() / 100);
    auto w = IndexWriter::open(index).value();
    auto ids = index.searchable_segment_ids().value();
    state.ResumeTiming();
    benchmark::DoNotOptimize(w->merge(ids).ok());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {25000, 50000, 100000, 200000}) {
    b->Args({n, 0});
    b->Args({n, 1000});
  }
}

}  // namespace

BENCHMARK(BM_IndexBuild)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Merge100Segments)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
