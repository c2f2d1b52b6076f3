// Top-10 search latency for a term, a two-term OR, an AND, a phrase and a
// fuzzy term over a seeded corpus, beside SQLite FTS5 ordered by bm25() on
// the same corpus (through Python's sqlite3 module, in the same run). The
// counters give our time and FTS5's per query in microseconds and their
// ratio; the corpus doubles from 50k to 200k documents to show the cost
// growth. FTS5 has no edit-distance search: its fuzzy column is the prefix
// query of the same word, the nearest thing it offers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "fulltext/automaton_query.h"
#include "fulltext/index_writer.h"
#include "fulltext/query_parser.h"
#include "fulltext/ram_directory.h"
#include "fulltext/searcher.h"

namespace {

using namespace ombry::fulltext;

struct Corpus {
  std::vector<std::string> words;
  std::vector<std::string> docs;
};

Corpus corpus(size_t n) {
  std::mt19937 rng(42);
  Corpus c;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    for (int k = 0; k < 3 + i % 6; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
    c.words.push_back(w);
  }
  for (size_t d = 0; d < n; ++d) {
    std::string t;
    for (int k = 0; k < 20; ++k) {
      const uint32_t r = rng() % 5000;
      t += c.words[(r * r) / 5000] + ' ';
    }
    c.docs.push_back(std::move(t));
  }
  return c;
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

struct QuerySpec {
  const char* name;
  std::string ours;  // query text, or the fuzzy word
  std::string fts5;  // FTS5 MATCH expression
};

std::vector<QuerySpec> queries(const Corpus& c) {
  const std::string& a = c.words[10];
  const std::string& b = c.words[60];
  return {{"term", a, a},
          {"or", a + " OR " + b, a + " OR " + b},
          {"and", a + " AND " + b, a + " AND " + b},
          {"phrase", "\"" + c.words[1] + " " + c.words[2] + "\"",
           "\"" + c.words[1] + " " + c.words[2] + "\""},
          {"fuzzy", a, a.substr(0, a.size() - 1) + "*"}};
}

struct Prepared {
  Corpus corpus;
  std::unique_ptr<Index> index;
  std::unique_ptr<Searcher> searcher;
  std::map<std::string, double> fts5_us;
};

// FTS5 timings of every query, each repeated for a fifth of a second.
std::map<std::string, double> fts5_times(const Corpus& c) {
  const std::string txt = "/tmp/ombry-fts-query-bench.txt", qf = "/tmp/ombry-fts-query-bench.q";
  {
    std::ofstream out(txt);
    for (const auto& d : c.docs) out << d << '\n';
    std::ofstream q(qf);
    for (const auto& s : queries(c)) q << s.name << '\t' << s.fts5 << '\n';
  }
  const std::string script =
      "import sqlite3,time\n"
      "c=sqlite3.connect(':memory:')\n"
      "c.execute('create virtual table t using fts5(body)')\n"
      "c.executemany('insert into t(body) values (?)',((l,) for l in open('" +
      txt +
      "')))\n"
      "for line in open('" +
      qf +
      "'):\n"
      "  name,m=line.rstrip('\\n').split('\\t')\n"
      "  sql='select rowid,bm25(t) from t where t match ? order by bm25(t) limit 10'\n"
      "  c.execute(sql,(m,)).fetchall()\n"
      "  n=0;t0=time.perf_counter()\n"
      "  while time.perf_counter()-t0<0.2:\n"
      "    c.execute(sql,(m,)).fetchall();n+=1\n"
      "  print(name,(time.perf_counter()-t0)/n*1e6)\n";
  const std::string py = "/tmp/ombry-fts-query-bench.py";
  std::ofstream(py) << script;
  std::map<std::string, double> out;
  FILE* p = popen(("python3 " + py).c_str(), "r");
  if (!p) return out;
  char name[32];
  double us;
  while (fscanf(p, "%31s %lf", name, &us) == 2) out[name] = us;
  pclose(p);
  std::remove(txt.c_str());
  std::remove(qf.c_str());
  std::remove(py.c_str());
  return out;
}

Prepared& prepared(size_t n) {
  static std::map<size_t, std::unique_ptr<Prepared>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Prepared>();
  slot->corpus = corpus(n);
  slot->index = std::make_unique<Index>(
      IndexBuilder().schema(schema()).create(std::make_unique<RamDirectory>()).value());
  auto w = IndexWriter::open(*slot->index).value();
  for (size_t i = 0; i < slot->corpus.docs.size(); ++i) {
    CompactDoc d;
    d.add_i64(0, static_cast<int64_t>(i));
    d.add_text(1, slot->corpus.docs[i]);
    (void)w->add_document(std::move(d));
  }
  (void)w->commit();
  slot->searcher = std::make_unique<Searcher>(IndexReaderBuilder(*slot->index)
                                                  .reload_policy(ReloadMode::Manual)
                                                  .try_into()
                                                  .value()
                                                  .searcher());
  slot->fts5_us = fts5_times(slot->corpus);
  return *slot;
}

void BM_Top10(benchmark::State& state) {
  Prepared& p = prepared(static_cast<size_t>(state.range(0)));
  const QuerySpec spec = queries(p.corpus)[static_cast<size_t>(state.range(1))];
  std::unique_ptr<Query> q;
  if (std::string(spec.name) == "fuzzy") {
    q = std::make_unique<FuzzyTermQuery>(Term::from_field_text(1, spec.ours), 1, true);
  } else {
    QueryParser parser(p.index->schema(), {1}, p.index->tokenizers());
    q = parser.parse_query(spec.ours).value();
  }
  const TopDocs top = TopDocs::with_limit(10);
  size_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = p.searcher->search(*q, top);
    benchmark::DoNotOptimize(hits);
    ++n;
  }
  const double ours_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(std::max<size_t>(n, 1));
  state.SetLabel(spec.name);
  state.counters["ours_us"] = ours_us;
  const auto it = p.fts5_us.find(spec.name);
  if (it != p.fts5_us.end() && it->second > 0) {
    state.counters["fts5_us"] = it->second;
    state.counters["ratio"] = ours_us / it->second;
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {50000, 100000, 200000})
    for (int64_t q = 0; q < 5; ++q) b->Args({n, q});
}

}  // namespace

BENCHMARK(BM_Top10)->Apply(Sizes)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

BENCHMARK_MAIN();
