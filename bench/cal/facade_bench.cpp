// The facade over a real memory: a rights check with 1 and 256 grants
// (time and allocations), ADD through the facade beside the store's own
// batch write, the newest facts of 100k grains (the store's read beside
// the stock library running the same statement over a copy of the same
// file, answers checked equal), RECALL of the 16 newest facts beside the
// stock library's 16 newest rows, the posting read of free-text recall
// paired the same way, RECALL of 16 hits by free text beside the
// stock library with an FTS5 table holding the same texts (sides
// alternating, hit counts checked equal, the ratio with its spread), and 8
// threads of mixed RECALL and ADD. Both files run in WAL mode with NORMAL
// sync and 4096-byte pages. "fill" as the second argument stops after the
// fill, for profiling the write path.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/alloc_count.h"
#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/fact.h"

namespace {

namespace of = ombry_cal::ombry_facade;
using Clock = std::chrono::steady_clock;
using ombry_core::authz::AuthzSet;
using ombry_core::authz::Grant;
using ombry_core::authz::Verb;

double us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

const char* kWords[] = {"green", "tea",   "coffee", "alice", "bob",   "paints", "door",
                        "river", "stone", "quick",  "brown", "fox",   "lazy",   "dog",
                        "cloud", "rain",  "sun",    "moon",  "night", "day"};

std::string object_text(std::size_t i) {
  std::string o;
  for (std::size_t w = 0; w < 6; ++w)
    o += std::string(w ? " " : "") + kWords[(i * 7 + w * 13 + i / 3) % 20];
  return o + " n" + std::to_string(i);
}

ombry_core::types::Fact make_fact(std::size_t i, const char* ns = "team") {
  ombry_core::types::Fact f("s" + std::to_string(i % 500), "rel", object_text(i));
  f.common.namespace_ = ns;
  f.common.created_at = 1700000000000 + static_cast<std::int64_t>(i);
  return f;
}

void check_verb_bench(of::OmbryFacade& f, std::size_t grants) {
  AuthzSet set;
  set.principal = "agent:x";
  for (std::size_t i = 0; i + 1 < grants; ++i)
    set.grants.push_back(Grant{{Verb::Read}, {"ns" + std::to_string(i)}});
  set.grants.push_back(Grant{{Verb::Write}, {"team"}});  // the last one passes
  f.bind(set);
  const std::size_t n = 200000;
  std::uint64_t a0 = ombry::bench::allocations();
  auto t0 = Clock::now();
  std::size_t ok = 0;
  for (std::size_t i = 0; i < n; ++i) ok += f.check_verb(Verb::Write, "team").ok();
  double per = us(t0) * 1000.0 / static_cast<double>(n);
  double allocs = static_cast<double>(ombry::bench::allocations() - a0) / static_cast<double>(n);
  std::printf("check_verb, %3zu grants   %8.1f ns/op  %5.2f allocs/op  (%zu allowed)\n", grants,
              per, allocs, ok);
  f.bind(AuthzSet{"user:local", {}, true});
}

struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* match = nullptr;
  ~Peer() {
    sqlite3_finalize(match);
    sqlite3_close(db);
  }
  std::size_t rows(sqlite3_stmt* s, const char* bind) {
    sqlite3_reset(s);
    if (bind) sqlite3_bind_text(s, 1, bind, -1, SQLITE_TRANSIENT);
    std::size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++n;
    return n;
  }
};

// Runs both sides `rounds` times, alternating, and prints the median ratio
// with its spread (lowest and highest of the rounds).
template <class A, class B>
void paired(const char* what, int rounds, A&& ours, B&& peer) {
  std::vector<double> ratio;
  double ours_total = 0, peer_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = ours();
      b = peer();
    } else {
      b = peer();
      a = ours();
    }
    ours_total += a;
    peer_total += b;
    ratio.push_back(a / b);
  }
  std::sort(ratio.begin(), ratio.end());
  std::printf("%-28s ours %8.1f us  peer %8.1f us  ratio %.2f (%.2f .. %.2f)\n", what,
              ours_total / rounds, peer_total / rounds, ratio[ratio.size() / 2], ratio.front(),
              ratio.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t grains = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("ombry_facade_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = ombry_store::Ombry::open_internal((dir / "m.db").string(), std::nullopt,
                                                  ombry_store::TelemetryMode::Off);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto facade = of::OmbryFacade::with_session(std::move(*opened), "team", std::nullopt);
  of::OmbryFacade& f = *facade;

  check_verb_bench(f, 1);
  check_verb_bench(f, 256);

  // ADD one grain per call through the facade, beside the store's batch
  // write of one grain per call; both in a namespace of their own, so the
  // recalls below read what the peer holds.
  const std::size_t adds = 500;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < adds; ++i) {
    ombry_core::Json fields = {{"subject", "a" + std::to_string(i)},
                               {"relation", "rel"},
                               {"object", object_text(i)},
                               {"namespace", "scratch"}};
    if (!f.cal_add("fact", fields).ok()) return 1;
  }
  double facade_add = us(t0) / adds;
  t0 = Clock::now();
  for (std::size_t i = 0; i < adds; ++i) {
    ombry_core::types::Fact g = make_fact(grains + i, "scratch");
    std::vector<const ombry_core::types::AddableDyn*> one{&g};
    if (!f.with_store([&](ombry_store::Ombry& s) { return s.add_batch_inner(one).ok(); })) return 1;
  }
  double store_add = us(t0) / adds;
  std::printf("ADD one fact: facade %.1f us, store batch of one %.1f us (x%.2f)\n", facade_add,
              store_add, facade_add / store_add);

  // 100k grains, and the same texts in the peer.
  Peer peer;
  sqlite3_open((dir / "peer.db").string().c_str(), &peer.db);
  sqlite3_exec(peer.db,
               "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE docs(id INTEGER PRIMARY KEY, subject TEXT, object TEXT, created INT);"
               "CREATE VIRTUAL TABLE fts USING fts5(object, content='docs', content_rowid='id');",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(peer.db, "INSERT INTO docs(id, subject, object, created) VALUES (?1,?2,?3,?4)",
                     -1, &ins, nullptr);
  t0 = Clock::now();
  for (std::size_t b = 0; b < grains; b += 1000) {
    std::vector<ombry_core::types::Fact> batch;
    for (std::size_t i = b; i < std::min(grains, b + 1000); ++i) batch.push_back(make_fact(i));
    std::vector<const ombry_core::types::AddableDyn*> ptrs;
    for (const auto& g : batch) ptrs.push_back(&g);
    if (!f.with_store([&](ombry_store::Ombry& s) { return s.add_batch_inner(ptrs).ok(); }))
      return 1;
  }
  double fill_ours = us(t0);
  t0 = Clock::now();
  sqlite3_exec(peer.db, "BEGIN", nullptr, nullptr, nullptr);
  for (std::size_t i = 0; i < grains; ++i) {
    if (i % 1000 == 0 && i) {
      sqlite3_exec(peer.db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
    }
    std::string s = "s" + std::to_string(i % 500);
    std::string o = object_text(i);
    sqlite3_reset(ins);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(ins, 2, s.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, o.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, 1700000000000 + static_cast<sqlite3_int64>(i));
    sqlite3_step(ins);
  }
  sqlite3_exec(peer.db, "COMMIT; INSERT INTO fts(fts) VALUES('rebuild');", nullptr, nullptr,
               nullptr);
  sqlite3_finalize(ins);
  double fill_peer = us(t0);
  std::printf("fill %zu grains in batches of 1000: ours %.0f ms, peer %.0f ms\n", grains,
              fill_ours / 1000, fill_peer / 1000);
  if (argc > 2 && std::string_view(argv[2]) == "fill") {
    facade.reset();
    std::filesystem::remove_all(dir);
    return 0;
  }
  // The newest facts: the stock library runs the statement the store
  // issues, over a copy of the memory file itself.
  sqlite3* twin = nullptr;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    std::filesystem::copy_file(dir / ("m.db" + std::string(suffix)),
                               dir / ("twin.db" + std::string(suffix)), ec);
  }
  sqlite3_open((dir / "twin.db").string().c_str(), &twin);
  const std::int64_t team = f.with_store([](ombry_store::Ombry& s) {
    auto id = s.term_lookup("team");
    return id.ok() && *id ? **id : std::int64_t{0};
  });
  sqlite3_stmt* twin_recent = nullptr;
  sqlite3_prepare_v2(twin,
                     "SELECT seq, seq, blob FROM grains WHERE +ns=?1 AND gtype=?2 AND "
                     "superseded_by IS NULL ORDER BY seq DESC LIMIT ?3",
                     -1, &twin_recent, nullptr);
  sqlite3_prepare_v2(peer.db,
                     "SELECT rowid, object FROM fts WHERE fts MATCH ?1 ORDER BY rank LIMIT 16", -1,
                     &peer.match, nullptr);

  ombry_cal::facade::RecallParams structural;
  structural.grain_type = 0;
  structural.limit = 16;
  ombry_cal::facade::RecallParams hybrid;
  hybrid.query = "river stone";
  hybrid.limit = 16;
  std::size_t ours_hits = 0, peer_hits = 0;
  const int reps = 5;
  auto ours_run = [&](const ombry_cal::facade::RecallParams& p) {
    auto t = Clock::now();
    for (int i = 0; i < reps; ++i) ours_hits = f.recall(p)->size();
    return us(t) / reps;
  };
  auto peer_run = [&](sqlite3_stmt* s, const char* q) {
    auto t = Clock::now();
    for (int i = 0; i < reps; ++i) peer_hits = peer.rows(s, q);
    return us(t) / reps;
  };
  std::vector<std::string> ours_newest, peer_newest;
  paired(
      "newest 64 facts, store read", 9,
      [&] {
        auto t = Clock::now();
        for (int i = 0; i < reps; ++i) {
          ours_newest.clear();
          f.with_store([&](ombry_store::Ombry& s) {
            // The result is kept: a range over a temporary's value dangles.
            auto newest = s.recent_ordered("team", 0, 64, true, 0);
            for (const auto& g : *newest) ours_newest.push_back(g.hash().to_hex());
            return 0;
          });
        }
        return us(t) / reps;
      },
      [&] {
        auto t = Clock::now();
        for (int i = 0; i < reps; ++i) {
          peer_newest.clear();
          sqlite3_reset(twin_recent);
          sqlite3_bind_int64(twin_recent, 1, team);
          sqlite3_bind_int(twin_recent, 2, 0);
          sqlite3_bind_int(twin_recent, 3, 64);
          while (sqlite3_step(twin_recent) == SQLITE_ROW)
            peer_newest.push_back(
                ombry_core::Hash::sha256(
                    {static_cast<const std::uint8_t*>(sqlite3_column_blob(twin_recent, 2)),
                     static_cast<std::size_t>(sqlite3_column_bytes(twin_recent, 2))})
                    .to_hex());
        }
        return us(t) / reps;
      });
  if (ours_newest != peer_newest)
    std::printf("  answers differ: %zu vs %zu rows\n", ours_newest.size(), peer_newest.size());
  // RECALL of the 16 newest facts through the facade, beside the peer
  // reading its 16 newest rows; the object texts are compared.
  {
    sqlite3_stmt* newest = nullptr;
    sqlite3_prepare_v2(peer.db, "SELECT object FROM docs ORDER BY id DESC LIMIT 16", -1, &newest,
                       nullptr);
    std::vector<std::string> ours_objects, peer_objects;
    paired(
        "RECALL 16, newest facts", 9,
        [&] {
          auto t = Clock::now();
          for (int i = 0; i < reps; ++i) {
            ours_objects.clear();
            auto hits = f.recall(structural);
            for (const auto& h : *hits)
              ours_objects.push_back(h.grain.at("object").get<std::string>());
          }
          return us(t) / reps;
        },
        [&] {
          auto t = Clock::now();
          for (int i = 0; i < reps; ++i) {
            peer_objects.clear();
            sqlite3_reset(newest);
            while (sqlite3_step(newest) == SQLITE_ROW)
              peer_objects.emplace_back(
                  reinterpret_cast<const char*>(sqlite3_column_text(newest, 0)));
          }
          return us(t) / reps;
        });
    if (ours_objects != peer_objects)
      std::printf("  answers differ: %zu vs %zu rows (first %s | %s)\n", ours_objects.size(),
                  peer_objects.size(), ours_objects.empty() ? "" : ours_objects[0].c_str(),
                  peer_objects.empty() ? "" : peer_objects[0].c_str());
    sqlite3_finalize(newest);
  }
  // The posting read of free-text recall, one token, the same statement on
  // both sides over the same file.
  {
    const char* kPostings =
        "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_doc d ON d.seq = p.seq\n"
        "                     WHERE p.term = ?1 AND p.ns = ?2";
    const std::int64_t river = f.with_store([](ombry_store::Ombry& s) {
      auto id = s.fts_term_lookup("river");
      return id.ok() && *id ? **id : std::int64_t{0};
    });
    sqlite3_stmt* twin_posts = nullptr;
    sqlite3_prepare_v2(twin, kPostings, -1, &twin_posts, nullptr);
    std::size_t ours_rows = 0, peer_rows = 0;
    paired(
        "postings of one token", 9,
        [&] {
          auto t = Clock::now();
          for (int i = 0; i < reps; ++i) {
            ours_rows = f.with_store([&](ombry_store::Ombry& s) {
              ombry_store::Params p;
              p.push_back(ombry_store::Value::integer(river));
              p.push_back(ombry_store::Value::integer(team));
              auto rows = s.db().query_hot(kPostings, std::move(p));
              return rows.ok() ? rows->size() : 0;
            });
          }
          return us(t) / reps;
        },
        [&] {
          auto t = Clock::now();
          for (int i = 0; i < reps; ++i) {
            sqlite3_reset(twin_posts);
            sqlite3_bind_int64(twin_posts, 1, river);
            sqlite3_bind_int64(twin_posts, 2, team);
            peer_rows = 0;
            while (sqlite3_step(twin_posts) == SQLITE_ROW) ++peer_rows;
          }
          return us(t) / reps;
        });
    if (ours_rows != peer_rows)
      std::printf("  row counts differ: %zu vs %zu\n", ours_rows, peer_rows);
    sqlite3_finalize(twin_posts);
  }
  sqlite3_finalize(twin_recent);
  sqlite3_close(twin);
  paired(
      "RECALL 16, free text", 9, [&] { return ours_run(hybrid); },
      [&] { return peer_run(peer.match, "river stone"); });
  if (ours_hits != peer_hits)
    std::printf("  hit counts differ: %zu vs %zu\n", ours_hits, peer_hits);

  // 8 threads, each 3 recalls to 1 add.
  std::atomic<std::size_t> done{0}, failed{0};
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        bool ok = true;
        if (i % 4 == 3) {
          ombry_core::Json fields = {{"subject", "t" + std::to_string(t)},
                                     {"relation", "rel"},
                                     {"object", object_text(static_cast<std::size_t>(i))},
                                     {"namespace", "team"}};
          ok = f.cal_add("fact", fields).ok();
        } else {
          ok = f.recall(i % 2 ? hybrid : structural).ok();
        }
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& th : threads) th.join();
  double wall = us(t0);
  std::printf("8 threads, mixed RECALL/ADD: %zu ops in %.0f ms (%.0f ops/s), %zu failed\n",
              done.load(), wall / 1000, static_cast<double>(done) / (wall / 1e6), failed.load());
  facade.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
