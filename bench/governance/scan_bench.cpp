// Scan throughput with every built-in detector, against a plain RE2 loop
// over the same compiled patterns (find-all over each text, no checks).
// Sides alternate per round on the same texts; every detection the
// detectors report must lie inside a match the plain loop found. Prints
// MB/s per side and the ratio (detectors / plain loop) with its spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "bench/support/median.h"
#include "core/anon/detect/tier0.h"
#include "core/anon/scan.h"

namespace anon = ombry_core::anon;
using Clock = std::chrono::steady_clock;

namespace {

using ombry::bench::median;

// Grain-sized texts (about 2 KB): prose with a sensitive value every
// `every` words or so, every detector's kind among them.
std::vector<std::string> make_texts(std::size_t total_bytes, unsigned every) {
  static const char* kWords[] = {
      "the",    "meeting", "about",     "quarterly", "results",  "was",    "moved",    "to",
      "next",   "week",    "please",    "send",      "notes",    "and",    "follow",   "up",
      "with",   "team",    "regarding", "budget",    "deadline", "review", "customer", "asked",
      "for",    "an",      "update",    "on",        "ticket",   "status", "café",     "naïve",
      "Zürich", "added",   "face",      "decade"};
  static const char* kValues[] = {"ann.lee@example.org",
                                  "+44 20 7946 0958",
                                  "(555) 123-4567",
                                  "10.0.0.1",
                                  "fe80::1",
                                  "00:1A:2b:3C:4d:5E",
                                  "https://bob:pw@example.org/x",
                                  "2024-01-15",
                                  "13/05/2024",
                                  "4111 1111 1111 1111",
                                  "GB82WEST12345698765432",
                                  "S1234567D",
                                  "784-1990-1234567-6",
                                  "SSN 123-45-6789",
                                  "itin 912-70-1234",
                                  "routing 021000021",
                                  "27AAPFU0939F1ZV",
                                  "PAN ABCPE1234F",
                                  "MRN 12345678",
                                  "sk-abcdefghijklmnop1234",
                                  "aB3xY9kLmN2pQ7rS5tU8vW1z",
                                  "my PIN is 4821",
                                  "password is hunter22.",
                                  "account no. 12-34-5678",
                                  "otp 123456"};
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::size_t made = 0;
  while (made < total_bytes) {
    std::string t;
    while (t.size() < 2048) {
      if (rng() % every == 0) {
        t += kValues[rng() % std::size(kValues)];
      } else {
        t += kWords[rng() % std::size(kWords)];
      }
      t += (rng() % 9 == 0) ? ". " : " ";
    }
    made += t.size();
    texts.push_back(std::move(t));
  }
  return texts;
}

// The plain loop: every pattern that is searched over text (the anchored
// ISO-shape test applies to candidates only), find-all, spans collected.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans plain_loop(const std::string& text) {
  Spans spans;
  re2::StringPiece input(text);
  re2::StringPiece m[2];
  for (std::size_t i = 0; i < static_cast<std::size_t>(anon::Slot::kCount); ++i) {
    auto slot = static_cast<anon::Slot>(i);
    if (slot == anon::Slot::PhoneIsoShape) continue;
    const re2::RE2& re = anon::re(slot);
    int groups = slot >= anon::Slot::KwPin ? 2 : 1;
    std::size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, m, groups)) {
      const re2::StringPiece& g = m[groups - 1];
      auto s = static_cast<std::size_t>(g.data() - text.data());
      spans.emplace_back(s, s + g.size());
      std::size_t end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
      pos = end > pos ? end : pos + 1;
    }
  }
  return spans;
}

}  // namespace

int run(const char* label, unsigned every) {
  const auto texts = make_texts(4u << 20, every);
  double mb = 0;
  for (const auto& t : texts) mb += static_cast<double>(t.size());
  mb /= 1e6;
  anon::AnonPolicy policy;  // every built-in detector, default actions

  // Answers: every detection lies inside a plain-loop match.
  std::size_t detections = 0;
  for (const auto& t : texts) {
    Spans spans = plain_loop(t);
    auto found = anon::run_tier0(t, {}, {}, {});
    if (!found) return std::fprintf(stderr, "scan failed\n"), 1;
    for (const auto& d : *found) {
      bool inside = std::any_of(spans.begin(), spans.end(), [&](const auto& s) {
        return s.first == d.start && d.end <= s.second;
      });
      if (!inside)
        return std::fprintf(stderr, "detection %zu..%zu not matched\n", d.start, d.end), 1;
    }
    detections += found->size();
  }

  constexpr int kRounds = 9;
  std::vector<double> plain_mbs, tier0_mbs, scan_mbs, ratio_tier0, ratio_scan;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto time = [&](auto&& body) {
      auto t0 = Clock::now();
      for (const auto& t : texts) sink += body(t);
      return mb / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto plain = [](const std::string& t) { return plain_loop(t).size(); };
    auto tier0 = [](const std::string& t) { return anon::run_tier0(t, {}, {}, {})->size(); };
    auto scan = [&](const std::string& t) {
      return anon::scan_with(t, policy, {}, {})->detections.size();
    };
    double p = 0, d = 0, s = 0;
    if (round % 2 == 0) {
      p = time(plain);
      d = time(tier0);
      s = time(scan);
    } else {
      s = time(scan);
      d = time(tier0);
      p = time(plain);
    }
    plain_mbs.push_back(p);
    tier0_mbs.push_back(d);
    scan_mbs.push_back(s);
    ratio_tier0.push_back(d / p);
    ratio_scan.push_back(s / p);
  }
  auto spread = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
  };
  std::printf("%s: %zu texts (%.1f MB), a value every %u words, %zu detections (sink %zu)\n", label,
              texts.size(), mb, every, detections, sink % 10);
  std::printf("plain RE2 loop:     %7.1f MB/s (median of %d)\n", median(plain_mbs), kRounds);
  std::printf("run_tier0:          %7.1f MB/s\n", median(tier0_mbs));
  std::printf("scan_with (full):   %7.1f MB/s\n", median(scan_mbs));
  auto [t_lo, t_hi] = spread(ratio_tier0);
  auto [s_lo, s_hi] = spread(ratio_scan);
  std::printf("ratio run_tier0 / plain: %.2fx (%.2f..%.2f)\n", median(ratio_tier0), t_lo, t_hi);
  std::printf("ratio scan_with / plain: %.2fx (%.2f..%.2f)\n", median(ratio_scan), s_lo, s_hi);
  return 0;
}

int main() {
  if (int rc = run("dense", 12)) return rc;
  return run("sparse", 400);
}
