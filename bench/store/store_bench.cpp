// The store's write and open roads beside the stock sqlite3 module running
// the same statements on the same tables (bench/store/peer.py): one fact
// per add (p50, p99, fsyncs per add), batches of 1, 10, 100 and 1000 with
// the text index on and off, the open of a 100k-grain file, supersede, and
// a keyed open (ours only: the peer has no page cipher).
//
// The workload (blobs, hashes, terms, postings) is computed once by the
// store and handed to the peer, so both sides write the same bytes. Sides
// alternate for OMBRY_BENCH_ROUNDS rounds (3); every round's answer digest
// (the grain hashes in seq order and the row counts) must be equal; each
// ratio printed is the median of the rounds' ours/peer ratios, with the
// smallest and the largest.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "core/format/deserialize.h"
#include "core/json.h"
#include "core/types/fact.h"
#include "store/ombry.h"
#include "store/schema.h"

// Every fsync and fdatasync of the process is counted on its way to libc.
namespace {
std::atomic<std::uint64_t> g_syncs{0};
template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next_symbol<int (*)(int)>("fsync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = next_symbol<int (*)(int)>("fdatasync");
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using Clock = std::chrono::steady_clock;
using ombry_store::Ombry;
using ombry_store::OmbryOptions;
using ombry_store::TelemetryMode;
namespace fs = std::filesystem;

double secs(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* kWords[] = {"green", "tea",   "coffee", "alice", "bob",   "paints", "door",
                        "river", "stone", "quick",  "brown", "fox",   "lazy",   "dog",
                        "cloud", "rain",  "sun",    "moon",  "night", "day"};

ombry_core::types::Fact make_fact(std::size_t i, std::size_t salt = 0) {
  std::string object;
  for (std::size_t w = 0; w < 6; ++w) {
    if (w) object += " ";
    object += kWords[(i * 7 + w * 13 + i / 3 + salt) % 20];
  }
  ombry_core::types::Fact f("subject" + std::to_string(i % 500), "rel" + std::to_string(i % 7),
                            object + " " + std::to_string(i) + (salt ? "v2" : ""));
  f.common.created_at = 1700000000000 + static_cast<std::int64_t>(i + salt);
  return f;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T ok(ombry_store::StoreResult<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

fs::path g_dir;

std::string fresh(const std::string& name) {
  const fs::path p = g_dir / name;
  for (const char* ext : {"", "-wal", "-shm", ".blobs", ".kdf"}) {
    fs::remove_all(p.string() + ext);
  }
  return p.string();
}

// One line per grain: hash, blob, ns, s, p, o, created, text, doc length,
// "token:n" list, parent hash.
void write_workload(const std::string& path, const std::vector<ombry_core::types::Fact>& facts) {
  std::ofstream out(path);
  for (const auto& f : facts) {
    auto ser = f.serialize_dyn().value();
    auto g = ombry_core::format::deserialize::deserialize_blob(ser.blob).value();
    const std::string text = ombry_store::projected_text(g).value_or("");
    const auto tf = ombry_store::token_freqs(text);
    out << ser.hash.to_hex() << '\t' << ombry::hex::encode(ser.blob) << "\tshared\t" << f.subject
        << '\t' << f.relation << '\t' << f.object << '\t' << *f.common.created_at << '\t' << text
        << '\t' << tf.total << '\t';
    for (std::size_t i = 0; i < tf.freqs.size(); ++i) {
      out << (i ? " " : "") << tf.freqs[i].first << ':' << tf.freqs[i].second;
    }
    out << '\t' << f.common.derived_from.value_or("") << '\n';
  }
}

std::string digest(Ombry& h) {
  std::vector<std::uint8_t> all;
  for (const auto& r : ok(h.db().query("SELECT hash FROM grains ORDER BY seq", {}), "digest")) {
    if (const auto* b = r.blob_ref(0)) all.insert(all.end(), b->begin(), b->end());
  }
  std::string out = ombry_core::Hash::sha256(all).to_hex();
  for (const char* t : {"grains", "fts_post", "terms", "triples", "oplog", "heads"}) {
    auto rows = ok(h.db().query(std::string("SELECT count(*) FROM ") + t, {}), "count");
    out += " " + std::to_string(rows[0].integer(0).value_or(-1));
  }
  return out;
}

struct PeerAnswer {
  double seconds = 0;
  std::vector<double> latencies;
  std::string digest;
};

std::string g_peer;
std::string g_schema;

PeerAnswer run_peer(const std::string& args) {
  const std::string cmd = "/usr/bin/python3 " + g_peer + " " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) die("peer: popen");
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) die("peer failed: " + cmd);
  auto j = ombry_core::Json::parse(out);
  PeerAnswer a;
  a.seconds = j.at("seconds").get<double>();
  if (j.contains("latencies")) a.latencies = j.at("latencies").get<std::vector<double>>();
  a.digest = j.at("digest").get<std::string>();
  return a;
}

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

int g_rounds = 3;

void report(const char* name, std::vector<double> ours, std::vector<double> peer,
            const std::string& extra) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  std::sort(ratios.begin(), ratios.end());
  std::sort(ours.begin(), ours.end());
  std::sort(peer.begin(), peer.end());
  std::printf("%-30s %6.2fx (%4.2f .. %4.2f)  ours %9.1f us  peer %9.1f us  %s\n", name,
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), ours[ours.size() / 2] * 1e6,
              peer[peer.size() / 2] * 1e6, extra.c_str());
  std::fflush(stdout);
}

std::optional<OmbryOptions> text_options(bool text) {
  if (text) return std::nullopt;
  OmbryOptions o;
  o.index_text = false;
  return o;
}

void check(const std::string& ours, const std::string& peer, const char* what) {
  if (ours != peer) die(std::string(what) + ": answers differ: ours " + ours + " peer " + peer);
}

void bench_add(const std::vector<ombry_core::types::Fact>& facts, const std::string& workload) {
  std::vector<double> ours, peer;
  std::vector<double> p50o, p99o, p50p, p99p;
  double syncs = 0;
  for (int r = 0; r < g_rounds; ++r) {
    {
      Ombry h = ok(Ombry::open_internal(fresh("add.db"), std::nullopt, TelemetryMode::Off), "open");
      std::vector<double> lat;
      const auto s0 = g_syncs.load();
      const auto t0 = Clock::now();
      for (const auto& f : facts) {
        const auto a = Clock::now();
        ok(h.add(f), "add");
        lat.push_back(secs(a));
      }
      ours.push_back(secs(t0) / facts.size());
      syncs = static_cast<double>(g_syncs.load() - s0) / facts.size();
      p50o.push_back(pct(lat, 0.5));
      p99o.push_back(pct(lat, 0.99));
      const std::string d = digest(h);
      const std::string db = fresh("add_peer.db");
      auto a = run_peer("add " + workload + " " + g_schema + " " + db);
      check(d, a.digest, "add");
      peer.push_back(a.seconds / facts.size());
      p50p.push_back(pct(a.latencies, 0.5));
      p99p.push_back(pct(a.latencies, 0.99));
    }
  }
  report("add one fact (mean)", ours, peer, "");
  report("add one fact p50", p50o, p50p, "");
  report("add one fact p99", p99o, p99p,
         "fsyncs/add ours " + std::to_string(syncs).substr(0, 5) + " (peer: not counted)");
}

void bench_batches(const std::vector<ombry_core::types::Fact>& facts, const std::string& workload) {
  for (bool text : {true, false}) {
    for (std::size_t b : {1u, 10u, 100u, 1000u}) {
      std::vector<double> ours, peer;
      for (int r = 0; r < g_rounds; ++r) {
        Ombry h =
            ok(Ombry::open_internal(fresh("batch.db"), text_options(text), TelemetryMode::Off),
               "open");
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < facts.size(); i += b) {
          std::vector<const ombry_core::types::AddableDyn*> ptrs;
          for (std::size_t j = i; j < std::min(facts.size(), i + b); ++j) ptrs.push_back(&facts[j]);
          ok(h.add_batch_inner(ptrs), "batch");
        }
        ours.push_back(secs(t0) / facts.size());
        const std::string d = digest(h);
        auto a = run_peer("batch " + workload + " " + g_schema + " " + fresh("batch_peer.db") +
                          " " + std::to_string(b) + " " + (text ? "1" : "0"));
        check(d, a.digest, "batch");
        peer.push_back(a.seconds / facts.size());
      }
      const std::string name = "add_batch(" + std::to_string(b) + ") text " + (text ? "on" : "off");
      report(name.c_str(), ours, peer, "per grain");
    }
  }
}

void bench_supersede(std::size_t n) {
  std::vector<ombry_core::types::Fact> olds, news;
  for (std::size_t i = 0; i < n; ++i) olds.push_back(make_fact(i));
  std::vector<ombry_core::Hash> old_hashes;
  for (const auto& f : olds) old_hashes.push_back(f.serialize_dyn().value().hash);
  for (std::size_t i = 0; i < n; ++i) {
    auto f = make_fact(i, 1);
    f.common.derived_from = old_hashes[i].to_hex();
    news.push_back(std::move(f));
  }
  std::vector<ombry_core::types::Fact> all = olds;
  all.insert(all.end(), news.begin(), news.end());
  const std::string workload = (g_dir / "supersede.tsv").string();
  write_workload(workload, all);
  std::vector<double> ours, peer;
  for (int r = 0; r < g_rounds; ++r) {
    Ombry h = ok(Ombry::open_internal(fresh("sup.db"), std::nullopt, TelemetryMode::Off), "open");
    for (const auto& f : olds) ok(h.add(f), "add");
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i)
      ok(h.supersede(old_hashes[i], make_fact(i, 1)), "supersede");
    ours.push_back(secs(t0) / n);
    const std::string d = digest(h);
    auto a = run_peer("supersede " + workload + " " + g_schema + " " + fresh("sup_peer.db"));
    check(d, a.digest, "supersede");
    peer.push_back(a.seconds / n);
  }
  report("supersede", ours, peer, "per call");
}

void bench_open(std::size_t grains) {
  const std::string path = fresh("big.db");
  {
    // Filled without the text index, so the fill stays inside the time box;
    // the opens follow the file's declaration.
    Ombry h = ok(Ombry::open_internal(path, text_options(false), TelemetryMode::Off), "open");
    for (std::size_t i = 0; i < grains; i += 1000) {
      std::vector<ombry_core::types::Fact> batch;
      for (std::size_t j = i; j < i + 1000; ++j) batch.push_back(make_fact(j));
      std::vector<const ombry_core::types::AddableDyn*> ptrs;
      for (const auto& f : batch) ptrs.push_back(&f);
      ok(h.add_batch_inner(ptrs), "fill");
    }
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < g_rounds; ++r) {
    std::size_t terms = 0;
    {
      const auto t0 = Clock::now();
      Ombry h = ok(Ombry::open_internal(path, std::nullopt, TelemetryMode::Off), "open");
      ours.push_back(secs(t0));
      terms = static_cast<std::size_t>(h.next_term_id() - 1);
    }
    auto a = run_peer("open - " + g_schema + " " + path);
    check(std::to_string(terms), a.digest, "open");
    peer.push_back(a.seconds);
  }
  report(("open of " + std::to_string(grains) + " grains").c_str(), ours, peer, "");
}

void bench_keyed_open() {
  const std::string path = fresh("keyed.db");
  {
    Ombry h =
        ok(Ombry::open_with_passphrase_telemetry(path, "bench pass", TelemetryMode::Off), "keyed");
    for (std::size_t i = 0; i < 1000; ++i) ok(h.add(make_fact(i)), "add");
  }
  std::vector<double> t;
  for (int r = 0; r < g_rounds; ++r) {
    const auto t0 = Clock::now();
    Ombry h =
        ok(Ombry::open_with_passphrase_telemetry(path, "bench pass", TelemetryMode::Off), "keyed");
    t.push_back(secs(t0));
  }
  std::sort(t.begin(), t.end());
  std::printf("%-30s  ours %9.1f us (Argon2id 19456 KiB, t=2; no peer)\n",
              "keyed open of 1000 grains", t[t.size() / 2] * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* r = std::getenv("OMBRY_BENCH_ROUNDS")) g_rounds = std::max(1, std::atoi(r));
  const std::size_t per_call = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t batched = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000;
  const std::size_t big = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  g_dir = fs::temp_directory_path() / ("ombry_store_bench_" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  g_peer = (fs::path(OMBRY_BENCH_SOURCE_DIR) / "peer.py").string();
  g_schema = (g_dir / "schema.sql").string();
  {
    std::ofstream s(g_schema);
    for (std::string_view d : ombry_store::schema::kDdl) s << d << "\n;;\n";
  }
  std::vector<ombry_core::types::Fact> facts;
  for (std::size_t i = 0; i < std::max(per_call, batched); ++i) facts.push_back(make_fact(i));
  std::vector<ombry_core::types::Fact> singles(facts.begin(), facts.begin() + per_call);
  const std::string single_workload = (g_dir / "singles.tsv").string();
  write_workload(single_workload, singles);
  std::vector<ombry_core::types::Fact> many(facts.begin(), facts.begin() + batched);
  const std::string many_workload = (g_dir / "many.tsv").string();
  write_workload(many_workload, many);

  std::printf("ratio = ours / stock sqlite3 peer, median (min .. max) of %d rounds\n", g_rounds);
  bench_add(singles, single_workload);
  bench_batches(many, many_workload);
  bench_supersede(per_call / 2);
  bench_open(big);
  bench_keyed_open();
  fs::remove_all(g_dir);
  return 0;
}
