// Recall beside the stock sqlite3 module's FTS5 (bench/store/recall_peer.py)
// on one deterministic corpus: N grains (default 100k) of 8 to 20 words
// drawn by Zipf's law from 20k words, every tenth a fact about one of 1000
// subjects, every other one carrying the word "halfmark" (a token in 50% of
// the documents). The store writes the corpus; the peer indexes the same
// texts (as the store holds them) in FTS5 and the facts' subjects in a
// triples table.
//
// Cases, 10 hits each: text only with a rare word, a common word and the
// half word (bm25 ORDER BY rank LIMIT k on the peer, answers checked equal:
// every hit scored strictly above a side's last hit is among the other
// side's hits); subject plus text (our hybrid recall, which also fetches and
// fuses the grains, against the peer's text query and subject lookup; not
// compared); subject plus text plus vector (384 dimensions from an
// in-process embedder; ours only); the change feed of 10000 operations, a
// related walk at depth 4 over a 4096-node graph and the bundle export of
// the whole log, the peer running the store's statements on a copy of the
// store's file (answers hashed or compared); the import of that whole
// bundle into a new file (ours only).
// Sides alternate for OMBRY_BENCH_ROUNDS rounds (3); each ratio
// is the median of the rounds' ours/peer ratios of p50 and of p99, with the
// smallest and the largest.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "store/ombry.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombry_store::Ombry;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

template <class T>
T ok(ombry_store::StoreResult<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Lower-case letters only, so both tokenizers cut the same words.
std::string letters(std::size_t i) {
  std::string out;
  i += 26 * 26;
  while (i) {
    out.insert(out.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  }
  return out;
}

// The in-process embedder of the vector case: each word a fixed random
// direction in 384 dimensions (seeded by the word's bytes), a text the
// normalised sum of its words' directions, so texts that share words point
// alike. Pure computation: no process, no model.
class WordSumEmbed final : public ombry_store::EmbedBackend {
 public:
  static constexpr std::size_t kDim = 384;
  std::size_t dim() const override { return kDim; }
  std::string_view model() const override { return "bench-word-sum"; }
  ombry_store::StoreResult<std::vector<float>> embed(std::string_view text) const override {
    std::vector<float> v(kDim, 0.0f);
    std::size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && text[at] == ' ') ++at;
      const std::size_t end = std::min(text.find(' ', at), text.size());
      if (end > at) {
        std::uint64_t seed = 1469598103934665603ULL;
        for (std::size_t i = at; i < end; ++i)
          seed = (seed ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
        Rng r{seed};
        for (float& x : v) x += static_cast<float>(r.unit() * 2.0 - 1.0);
      }
      at = end;
    }
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    if (norm > 0)
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    else
      v[0] = 1.0f;
    return v;
  }
};

constexpr std::size_t kWords = 20000;
constexpr std::size_t kSubjects = 1000;
constexpr std::uint64_t kK = 10;
const char* const kHalf = "halfmark";

struct Query {
  std::string name;
  std::string subject;  // empty: text only
  std::string text;
};

struct Side {
  std::vector<double> seconds;
  std::vector<std::vector<std::pair<std::int64_t, double>>> hits;
};

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Each hit scored strictly above `a`'s last hit is among `b`'s hits.
bool strict_head_within(const std::vector<std::pair<std::int64_t, double>>& a,
                        const std::vector<std::pair<std::int64_t, double>>& b) {
  if (a.empty()) return b.empty();
  std::set<std::int64_t> other;
  for (const auto& h : b) other.insert(h.first);
  const double last = a.back().second;
  for (const auto& h : a)
    if (h.second > last * (1 + 1e-9) && !other.contains(h.first)) return false;
  return a.size() == b.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int rounds = 3;
  if (const char* r = std::getenv("OMBRY_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const fs::path dir =
      fs::temp_directory_path() / ("ombry_recall_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string peer_script = (fs::path(OMBRY_BENCH_SOURCE_DIR) / "recall_peer.py").string();

  // The corpus.
  std::vector<double> cdf(kWords);
  double sum = 0;
  for (std::size_t r = 0; r < kWords; ++r) cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
  for (double& c : cdf) c /= sum;
  Rng rng{42};
  std::vector<std::size_t> df(kWords, 0);
  const std::string ours_path = (dir / "ours.db").string();
  auto open_ours = [&] {
    return ok(Ombry::open_internal(ours_path, std::nullopt, ombry_store::TelemetryMode::Off),
              "open");
  };
  std::optional<Ombry> held;
  held.emplace(open_ours());
  Ombry& h = *held;
  // Every grain is stored with its vector (the vector case's corpus); the
  // text cases run on a handle without the embedder, so their recall has
  // no vector leg.
  h.set_embedder(std::make_unique<WordSumEmbed>());
  if (h.embedder() == nullptr) die("embedder not installed");
  const auto load0 = Clock::now();
  for (std::size_t at = 0; at < n; at += 1000) {
    std::vector<ombry_core::types::Fact> facts;
    std::vector<ombry_core::types::event::Event> events;
    facts.reserve(1000);
    events.reserve(1000);
    for (std::size_t i = at; i < std::min(n, at + 1000); ++i) {
      const std::size_t len = 8 + rng.next() % 13;
      std::string text;
      std::set<std::size_t> seen;
      for (std::size_t t = 0; t < len; ++t) {
        const std::size_t r = static_cast<std::size_t>(
            std::lower_bound(cdf.begin(), cdf.end(), rng.unit()) - cdf.begin());
        const std::size_t w = std::min(r, kWords - 1);
        if (seen.insert(w).second) ++df[w];
        if (!text.empty()) text += ' ';
        text += letters(w);
      }
      if (i % 2 == 0) text += std::string(" ") + kHalf;
      const std::int64_t at_ms = 1700000000000 + static_cast<std::int64_t>(i);
      if (i % 10 == 0) {
        facts.emplace_back("subj" + letters(rng.next() % kSubjects), "note", text);
        facts.back().common.created_at = at_ms;
      } else {
        events.emplace_back(text);
        events.back().common.created_at = at_ms;
      }
    }
    std::vector<const ombry_core::types::AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    for (const auto& e : events) batch.push_back(&e);
    ok(h.add_batch_inner(batch), "add");
  }
  std::printf("corpus of %zu grains stored in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - load0).count());

  // The peer's copy of what the store indexed.
  const std::string corpus = (dir / "corpus.tsv").string();
  {
    std::ofstream out(corpus);
    auto rows = ok(h.db().query("SELECT g.seq, t.term, g.text, g.gtype FROM grains g LEFT JOIN "
                                "terms t ON t.id = g.s ORDER BY g.seq",
                                {}),
                   "export");
    for (const auto& r : rows) {
      const auto* subject = r.text_ref(1);
      const auto* text = r.text_ref(2);
      const bool fact =
          r.integer(3).value_or(0) == static_cast<std::int64_t>(ombry_core::types::GrainType::Fact);
      out << r.integer(0).value_or(0) << '\t' << (fact && subject ? *subject : "") << '\t'
          << (text ? *text : "") << '\n';
    }
  }
  held.reset();
  held.emplace(open_ours());
  const std::string peer_db = (dir / "peer.db").string();
  if (std::system(("/usr/bin/python3 " + peer_script + " build " + corpus + " " + peer_db).c_str()))
    die("peer build failed");

  // The queries: 100 of each case.
  std::vector<Query> queries;
  Rng qr{7};
  std::vector<std::size_t> rare;
  for (std::size_t w = 10000; w < kWords; ++w)
    if (df[w] > 0) rare.push_back(w);
  if (rare.empty()) die("no rare words in the corpus");
  for (int i = 0; i < 100; ++i)
    queries.push_back({"text, rare word", "", letters(rare[qr.next() % rare.size()])});
  for (int i = 0; i < 100; ++i)
    queries.push_back({"text, common word", "", letters(qr.next() % 20)});
  for (int i = 0; i < 100; ++i) queries.push_back({"text, word in 50% of docs", "", kHalf});
  for (int i = 0; i < 100; ++i)
    queries.push_back({"subject plus text", "subj" + letters(qr.next() % kSubjects),
                       letters(100 + qr.next() % 900)});
  const std::string qfile = (dir / "queries.tsv").string();
  {
    std::ofstream out(qfile);
    for (const Query& q : queries) out << q.name << '\t' << q.subject << '\t' << q.text << '\n';
  }

  const auto ns = ok(h.ns_param_ids("shared"), "ns");
  auto run_ours = [&] {
    Side s;
    for (const Query& q : queries) {
      const auto t0 = Clock::now();
      std::vector<std::pair<std::int64_t, double>> hits;
      if (q.subject.empty()) {
        hits = ok(h.search_text_scored(ns, q.text, kK, false), "search");
      } else {
        auto r = ok(h.recall_hybrid_scored("shared", q.subject, std::nullopt, q.text, kK,
                                           std::nullopt, ombry_store::HybridOptions{}),
                    "hybrid");
        for (const auto& g : r) hits.emplace_back(0, g.score);
      }
      s.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      s.hits.push_back(std::move(hits));
    }
    return s;
  };
  auto peer_json = [&](const std::string& args) {
    const std::string cmd = "/usr/bin/python3 " + peer_script + " " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("peer: popen");
    std::string text;
    char buf[65536];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) text.append(buf, got);
    if (::pclose(p) != 0) die("peer failed: " + cmd);
    return ombry_core::Json::parse(text);
  };
  auto run_peer = [&] {
    Side s;
    for (const auto& q : peer_json("query " + peer_db + " " + qfile + " " + std::to_string(kK))) {
      s.seconds.push_back(q.at("s").get<double>());
      std::vector<std::pair<std::int64_t, double>> hits;
      for (const auto& x : q.at("hits"))
        hits.emplace_back(x.at(0).get<std::int64_t>(), x.at(1).get<double>());
      s.hits.push_back(std::move(hits));
    }
    return s;
  };

  std::vector<Side> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      ours.push_back(run_ours());
      peer.push_back(run_peer());
    } else {
      peer.push_back(run_peer());
      ours.push_back(run_ours());
    }
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (!queries[i].subject.empty()) continue;
    const auto& a = ours[0].hits[i];
    const auto& b = peer[0].hits[i];
    if (!strict_head_within(a, b) || !strict_head_within(b, a))
      die("answers differ for " + queries[i].name + " '" + queries[i].text + "'");
    // Later rounds answer from the lists the first one kept: the same hits.
    for (int r = 1; r < rounds; ++r)
      if (ours[r].hits[i] != a) die("rounds answer apart for '" + queries[i].text + "'");
  }

  std::printf("ratio = ours / stock sqlite3 FTS5, median (min .. max) of %d rounds, k = %llu\n",
              rounds, static_cast<unsigned long long>(kK));
  for (std::size_t c = 0; c < queries.size(); c += 100) {
    std::vector<double> r50, r99, o50, o99, p50, p99;
    for (int r = 0; r < rounds; ++r) {
      const std::vector<double> a(ours[r].seconds.begin() + c, ours[r].seconds.begin() + c + 100);
      const std::vector<double> b(peer[r].seconds.begin() + c, peer[r].seconds.begin() + c + 100);
      o50.push_back(pct(a, 0.5));
      o99.push_back(pct(a, 0.99));
      p50.push_back(pct(b, 0.5));
      p99.push_back(pct(b, 0.99));
      r50.push_back(o50.back() / p50.back());
      r99.push_back(o99.back() / p99.back());
    }
    std::printf(
        "%-26s p50 %6.2fx (%4.2f .. %4.2f) ours %8.1f us peer %8.1f us | p99 %6.2fx "
        "(%4.2f .. %4.2f) ours %8.1f us peer %8.1f us\n",
        queries[c].name.c_str(), pct(r50, 0.5), pct(r50, 0), pct(r50, 1.0), pct(o50, 0.5) * 1e6,
        pct(p50, 0.5) * 1e6, pct(r99, 0.5), pct(r99, 0), pct(r99, 1.0), pct(o99, 0.5) * 1e6,
        pct(p99, 0.5) * 1e6);
    // The first round reads every posting list through the SQL engine (the
    // handle keeps the lists it read for the rounds after it).
    std::printf("%-26s first round: p50 %4.2fx (ours %8.1f us) p99 %4.2fx (ours %8.1f us)\n", "",
                r50[0], o50[0] * 1e6, r99[0], o99[0] * 1e6);
    // Which query of the first round was slowest, and the first one's time.
    const auto first = ours[0].seconds.begin() + static_cast<std::ptrdiff_t>(c);
    const auto slow = std::max_element(first, first + 100);
    std::printf("%-26s first round: query 0 %8.1f us, slowest #%d %8.1f us\n", "", *first * 1e6,
                static_cast<int>(slow - first), *slow * 1e6);
  }

  // Subject plus text plus vector: the same queries with the in-process
  // embedder installed, so recall adds the vector leg (the query's vector
  // against every stored one, exact). No peer: the stock module has no
  // vector search.
  {
    h.set_embedder(std::make_unique<WordSumEmbed>());
    if (h.embedder() == nullptr) die("embedder not installed");
    std::vector<double> v50, v99;
    for (int r = 0; r < rounds; ++r) {
      // The first 20 of the subject queries: each scans every stored vector.
      std::vector<double> secs;
      for (const Query& q : queries) {
        if (q.subject.empty()) continue;
        if (secs.size() == 20) break;
        const auto t0 = Clock::now();
        auto got = ok(h.recall_hybrid_scored("shared", q.subject, std::nullopt, q.text, kK,
                                             std::nullopt, ombry_store::HybridOptions{}),
                      "hybrid with vectors");
        secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (got.empty()) die("no hits with vectors for '" + q.text + "'");
      }
      v50.push_back(pct(secs, 0.5));
      v99.push_back(pct(secs, 0.99));
    }
    std::printf(
        "%-26s p50 (no peer) ours %8.1f us (%.1f .. %.1f) | p99 ours %8.1f us (%.1f .. %.1f)\n",
        "subject+text+vector 384", pct(v50, 0.5) * 1e6, pct(v50, 0) * 1e6, pct(v50, 1.0) * 1e6,
        pct(v99, 0.5) * 1e6, pct(v99, 0) * 1e6, pct(v99, 1.0) * 1e6);
  }

  // An entity graph in its own namespace (after the text rounds, so the
  // text corpus both sides ranked is unchanged): 4096 nodes, each linked to
  // four others drawn at random, walked forward from one node at depth 4.
  constexpr std::size_t kNodes = 4096;
  {
    Rng gr{11};
    std::vector<ombry_core::types::Fact> links;
    for (std::size_t i = 0; i < kNodes; ++i) {
      for (int e = 0; e < 4; ++e) {
        links.emplace_back("gn" + letters(i), "link", "gn" + letters(gr.next() % kNodes));
        links.back().common.namespace_ = "graph";
        links.back().common.created_at = 1800000000000 + static_cast<std::int64_t>(links.size());
      }
    }
    for (std::size_t at = 0; at < links.size(); at += 1000) {
      std::vector<const ombry_core::types::AddableDyn*> batch;
      for (std::size_t i = at; i < std::min(links.size(), at + 1000); ++i)
        batch.push_back(&links[i]);
      ok(h.add_batch_inner(batch), "add links");
    }
  }
  const std::vector<std::string> starts = {"gn" + letters(0), "gn" + letters(1000),
                                           "gn" + letters(2000), "gn" + letters(3000)};

  // The change feed and the bundle export, the peer on a copy of the
  // store's own file; both answers hashed and compared.
  held.reset();
  const std::string copy = (dir / "copy.db").string();
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::exists(ours_path + suffix)) fs::copy_file(ours_path + suffix, copy + suffix);
  held.emplace(open_ours());
  Ombry& again = *held;
  auto ratio_line = [&](const char* name, std::vector<double> a, std::vector<double> b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    std::printf("%-26s     %6.2fx (%4.2f .. %4.2f) ours %8.1f ms peer %8.1f ms\n", name,
                pct(r, 0.5), pct(r, 0), pct(r, 1.0), pct(a, 0.5) * 1e3, pct(b, 0.5) * 1e3);
  };
  {
    const std::int64_t after = static_cast<std::int64_t>(n / 2);
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      auto ops = ok(again.changes_since_inner(after, {}, 10000), "feed");
      a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      std::vector<std::uint8_t> bytes;
      for (const auto& o : ops) {
        for (std::int64_t v : {o.op_seq, o.hlc, o.op})
          for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
        bytes.insert(bytes.end(), o.hash.bytes().begin(), o.hash.bytes().end());
      }
      auto j = peer_json("feed " + copy + " " + std::to_string(after) + " 10000");
      b.push_back(j.at("seconds").get<double>());
      if (j.at("digest").get<std::string>() != ombry_core::Hash::sha256(bytes).to_hex())
        die("change feeds differ");
    }
    ratio_line("changes_since of 10000", a, b);
  }
  {
    // The walk's statements, the term lookups and the name reads, on both
    // sides; our term names come from the handle's cache (loaded at open),
    // the peer reads each name.
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& start : starts) {
        const auto t0 = Clock::now();
        auto names =
            ok(again.related("graph", start, {"link"}, ombry_store::Direction::Out, 4, 512),
               "related");
        a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        auto j = peer_json("related " + copy + " graph " + start + " link 4 512");
        b.push_back(j.at("seconds").get<double>());
        std::vector<std::string> theirs;
        for (const auto& x : j.at("names")) theirs.push_back(x.get<std::string>());
        if (theirs != names || names.size() < 100)
          die("related walks differ from " + start + " (" + std::to_string(names.size()) + " vs " +
              std::to_string(theirs.size()) + ")");
      }
    }
    ratio_line("related, depth 4", a, b);
  }
  {
    const std::string mine = (dir / "ours.mgb").string();
    const std::string theirs = (dir / "peer.mgb").string();
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      ok(again.bundle_since(0, mine), "export");
      a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      auto j = peer_json("export " + copy + " " + theirs);
      b.push_back(j.at("seconds").get<double>());
      std::ifstream in(mine, std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      if (j.at("digest").get<std::string>() != ombry_core::Hash::sha256(bytes).to_hex())
        die("bundles differ");
    }
    ratio_line("bundle export of the log", a, b);
    // The import has no peer (its replay is the store's own write path,
    // one transaction per record) and runs once, of the whole bundle into
    // a new file.
    const std::size_t ops = n + 4 * kNodes;
    Ombry into = ok(Ombry::open_internal((dir / "import.db").string(), std::nullopt,
                                         ombry_store::TelemetryMode::Off),
                    "open");
    const auto t0 = Clock::now();
    auto rep = ok(into.import_bundle_until(mine, std::nullopt), "import");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rep.applied != ops) die("import applied " + std::to_string(rep.applied));
    std::uintmax_t wal = 0;
    std::error_code ec;
    if (fs::exists(dir / "import.db-wal")) wal = fs::file_size(dir / "import.db-wal", ec);
    std::printf(
        "%-26s     (no peer, one run)        ours %8.1f ms for %zu records (%.1f us each, "
        "log %.0f MiB)\n",
        "bundle import", secs * 1e3, ops, secs * 1e6 / static_cast<double>(ops),
        static_cast<double>(wal) / (1 << 20));
  }
  {
    // A full telemetry buffer written in one flush (ours only: the sidecar's
    // upserts have no counterpart in the peer): 8192 recall events over
    // 500 queries and 2000 grain hashes, ten hashes each.
    held.reset();
    Ombry tel = ok(Ombry::open_internal((dir / "tel.db").string(), std::nullopt,
                                        ombry_store::TelemetryMode::Aggregate),
                   "open");
    std::vector<double> a;
    Rng tr{5};
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < ombry_store::Telemetry::kBufferCap; ++i) {
        ombry_store::RecallEvent e;
        e.ns = "shared";
        e.query = "query " + letters(tr.next() % 500);
        e.ts_ms = 1700000000000 + static_cast<std::int64_t>(i);
        e.n_results = 10;
        e.latency_us = 100;
        for (int t = 0; t < 10; ++t) {
          const std::string seed = "grain " + std::to_string(tr.next() % 2000);
          e.top_hashes.push_back(
              ombry_core::Hash::sha256(std::vector<std::uint8_t>(seed.begin(), seed.end())));
        }
        tel.telemetry()->record(std::move(e));
      }
      const auto t0 = Clock::now();
      ok(tel.telemetry()->flush(), "flush");
      a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("%-26s     (no peer) median %8.1f ms (%.1f .. %.1f) for %zu events\n",
                "telemetry flush", pct(a, 0.5) * 1e3, pct(a, 0) * 1e3, pct(a, 1.0) * 1e3,
                ombry_store::Telemetry::kBufferCap);
  }
  fs::remove_all(dir);
  return 0;
}
