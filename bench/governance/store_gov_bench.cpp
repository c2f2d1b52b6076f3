// The store's governance roads on a fresh memory: egress of 1000 grains
// through a namespace with a policy against the same read of a namespace
// without one (sides alternating, the grains checked equal in number),
// attest_all over N grains, and subject erasure of 10k grains against the
// same statements through Python's sqlite3 (erase_peer.py) on a copy of the
// same file, sides alternating, the erased files checked equal. Prints
// milliseconds and the ratios with their spread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types/fact.h"
#include "store/ombry.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombry_store::Ombry;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

ombry_core::types::Fact make_fact(const std::string& ns, const std::string& subject,
                                  std::size_t i) {
  ombry_core::types::Fact f(
      subject, "wrote",
      "mail user" + std::to_string(i) + "@example.org about the quarterly review on 2024-01-15");
  f.common.namespace_ = ns;
  f.common.created_at = 1700000000000 + static_cast<std::int64_t>(i);
  return f;
}

bool add_all(Ombry& h, const std::string& ns, std::size_t n, const std::string& subject,
             std::size_t base) {
  std::vector<ombry_core::types::Fact> facts;
  for (std::size_t i = 0; i < n; ++i)
    facts.push_back(
        make_fact(ns, subject.empty() ? "person" + std::to_string(i % 50) : subject, base + i));
  for (std::size_t at = 0; at < n; at += 1000) {
    std::vector<const ombry_core::types::AddableDyn*> batch;
    for (std::size_t i = at; i < std::min(n, at + 1000); ++i) batch.push_back(&facts[i]);
    auto r = h.add_batch_inner(batch);
    if (!r.ok()) {
      std::fprintf(stderr, "add: %s\n", r.error().message().c_str());
      return false;
    }
  }
  return true;
}

std::optional<Ombry> open_at(const std::filesystem::path& dir, const char* name) {
  auto r =
      Ombry::open_internal((dir / name).string(), std::nullopt, ombry_store::TelemetryMode::Off);
  if (!r.ok()) {
    std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
    return std::nullopt;
  }
  return std::move(r).value();
}

std::vector<std::string> ours_digests;
std::vector<std::string> peer_digests;

// One run of erase_peer.py; its one JSON line.
ombry_core::Json peer_json(const std::string& args) {
  const std::string cmd =
      "/usr/bin/python3 " +
      (std::filesystem::path(OMBRY_BENCH_SOURCE_DIR) / "erase_peer.py").string() + " " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    std::fprintf(stderr, "peer: popen\n");
    std::exit(1);
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return ombry_core::Json::parse(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t attest_n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("ombry_gov_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Egress: 1000 grains per side, persistent session (tokens are issued on
  // the first read, later reads look them up).
  {
    auto h = open_at(dir, "egress.db");
    if (!h || !add_all(*h, "p", 1000, "", 0) || !add_all(*h, "q", 1000, "", 0)) return 1;
    if (!h->set_anon_policy("p", R"({"scope":"session"})").ok()) return 1;
    std::vector<double> with, without, ratio;
    for (int round = 0; round < 9; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool policy = (round + side) % 2 == 0;
        auto t0 = Clock::now();
        auto r = h->recent_ordered(policy ? "p" : "q", std::nullopt, 1000, false, 0);
        const double ms = ms_since(t0);
        if (!r.ok() || r.value().size() != 1000) {
          std::fprintf(stderr, "egress read failed\n");
          return 1;
        }
        (policy ? with : without).push_back(ms);
      }
      ratio.push_back(with.back() / without.back());
    }
    std::sort(ratio.begin(), ratio.end());
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    std::printf("egress 1000 grains   policy %8.1f ms  none %8.1f ms  ratio %.1fx (%.1f..%.1f)\n",
                with[4], without[4], ratio[4], ratio.front(), ratio.back());
    // The gate's own share: the same grains rewritten in memory.
    auto stored = h->recent_ordered("q", std::nullopt, 1000, false, 0).value();
    auto t0 = Clock::now();
    if (!h->anon_gate().egress_grains(std::string("p"), stored).ok()) return 1;
    std::printf("  of which the gate   %8.1f ms\n", ms_since(t0));
  }

  // attest_all over attest_n grains written before the key.
  {
    auto h = open_at(dir, "attest.db");
    auto w0 = Clock::now();
    if (!h || !add_all(*h, "a", attest_n, "", 0)) return 1;
    // The attestations are grains too: writing them costs what writing
    // the grains did, plus a signature each.
    const double write_ms = ms_since(w0);
    if (!h->set_signing_key_hex(std::string(64, '1')).ok()) return 1;
    auto t0 = Clock::now();
    auto r = h->attest_all(std::nullopt);
    const double ms = ms_since(t0);
    if (!r.ok() || r.value().first != attest_n) {
      std::fprintf(stderr, "attest_all failed\n");
      return 1;
    }
    std::printf("attest_all %zu grains %10.1f ms  (%.1f us per grain; writing them took %.1f ms)\n",
                attest_n, ms, ms * 1000.0 / static_cast<double>(attest_n), write_ms);
  }

  // Subject erasure of 10k grains among 20k, paired with the same
  // statements through Python's sqlite3 on a copy of the same file.
  {
    const auto base = dir / "erase_base.db";
    {
      auto h = open_at(dir, "erase_base.db");
      if (!h || !add_all(*h, "e", 10000, "Ann", 0) || !add_all(*h, "e", 10000, "", 10000)) return 1;
    }
    auto copy_base = [&](const char* name) {
      const auto to = dir / name;
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(to.string() + suffix);
        if (std::filesystem::exists(base.string() + suffix))
          std::filesystem::copy_file(base.string() + suffix, to.string() + suffix);
      }
      return to.string();
    };
    std::vector<double> ours, peer, ratio;
    for (int round = 0; round < 5; ++round) {
      for (int side = 0; side < 2; ++side) {
        if ((round + side) % 2 == 0) {
          const std::string path = copy_base("erase_ours.db");
          {
            auto h = open_at(dir, "erase_ours.db");
            if (!h) return 1;
            auto t0 = Clock::now();
            auto r = h->forget_subject_inner("e", "Ann", false, std::nullopt);
            ours.push_back(ms_since(t0));
            if (!r.ok() || r.value().first.grains_erased != 10000) {
              std::fprintf(stderr, "erase failed: %s\n",
                           r.ok() ? "count" : r.error().message().c_str());
              return 1;
            }
          }
          ours_digests.push_back(peer_json("digest " + path).at("digest").get<std::string>());
        } else {
          const std::string path = copy_base("erase_peer.db");
          auto j = peer_json("erase " + path + " e Ann");
          peer.push_back(j.at("seconds").get<double>() * 1000.0);
          peer_digests.push_back(j.at("digest").get<std::string>());
        }
      }
      ratio.push_back(ours.back() / peer.back());
    }
    for (std::size_t i = 0; i < ours_digests.size(); ++i) {
      if (ours_digests[i] != peer_digests[i]) {
        std::fprintf(stderr, "erase answers differ:\n ours %s\n peer %s\n", ours_digests[i].c_str(),
                     peer_digests[i].c_str());
        return 1;
      }
    }
    std::sort(ratio.begin(), ratio.end());
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    std::printf("erase subject 10000  ours %8.1f ms  sqlite3 %8.1f ms  ratio %.2fx (%.2f..%.2f)\n",
                ours[2], peer[2], ratio[2], ratio.front(), ratio.back());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
