#include "engine/core/functions/pattern.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"
#include "common/utf8.h"
#include "engine/core/functions/internal.h"

namespace qorda_core::functions {

namespace {

// The inline decoder: matching reads every character of the text through
// it, and an ASCII byte costs one compare.
using ombry::utf8::next_permissive;
char32_t next_cp(std::string_view s, std::size_t& i) { return next_permissive(s, i); }

struct CompareInfo {
  char32_t match_all;
  char32_t match_one;
  std::optional<char32_t> set_open;
  bool fold_case;
};

constexpr CompareInfo kLike{'%', '_', std::nullopt, true};
constexpr CompareInfo kGlob{'*', '?', '[', false};

char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool same(char32_t a, char32_t b, const CompareInfo& info) {
  return info.fold_case ? fold(a) == fold(b) : a == b;
}

// The byte offset of the first occurrence of the ASCII `run` in `text` at
// or after `from` (case folded for LIKE), npos when there is none. An ASCII
// byte of UTF-8 text is always a whole character, so bytes are compared.
std::size_t find_run(std::string_view text, std::size_t from, std::string_view run,
                     const CompareInfo& info) {
  const std::size_t n = run.size();
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const std::size_t last = text.size() - n;  // the last place the run can start
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto* r = reinterpret_cast<const unsigned char*>(run.data());
  if (!info.fold_case) {
    for (std::size_t at = from; at <= last; ++at) {
      const void* hit = std::memchr(s + at, r[0], last - at + 1);
      if (hit == nullptr) return std::string_view::npos;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
      if (std::memcmp(s + at + 1, r + 1, n - 1) == 0) return at;
    }
    return std::string_view::npos;
  }
  const auto low = [](unsigned char c) {
    return static_cast<unsigned char>(ombry::ascii::to_lower(static_cast<char>(c)));
  };
  const auto rest_matches = [&](std::size_t at) {
    std::size_t k = 1;
    while (k < n && low(s[at + k]) == low(r[k])) ++k;
    return k == n;
  };
  const auto lo = low(r[0]);
  if (lo < 'a' || lo > 'z') {
    // A first byte with one case only: the plain byte search finds it.
    for (std::size_t at = from; at <= last; ++at) {
      const void* hit = std::memchr(s + at, r[0], last - at + 1);
      if (hit == nullptr) return std::string_view::npos;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
      if (rest_matches(at)) return at;
    }
    return std::string_view::npos;
  }
  // A letter: a byte is either case of it exactly when the byte with bit
  // 0x20 set equals the lower case, so eight bytes are tested at a time.
  // Every byte equal to it is flagged; a flag just above a true one may be
  // false, so each flagged byte is tested again before the rest is compared.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t want = kOnes * lo;
  std::size_t at = from;
  while (at + 8 <= last + 1) {
    std::uint64_t w;
    std::memcpy(&w, s + at, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t x = (w | (kOnes * 0x20)) ^ want;
    for (std::uint64_t hits = (x - kOnes) & ~x & kHighs; hits != 0; hits &= hits - 1) {
      const std::size_t hit = at + static_cast<std::size_t>(std::countr_zero(hits) / 8);
      if ((s[hit] | 0x20) == lo && rest_matches(hit)) return hit;
    }
    at += 8;
  }
  for (; at <= last; ++at) {
    if ((s[at] | 0x20) == lo && rest_matches(at)) return at;
  }
  return std::string_view::npos;
}

// Matches the set that opens at p (just after "["); moves p past its "]".
// nullopt when the set has no closing bracket.
std::optional<bool> match_set(std::string_view pat, std::size_t& p, char32_t c) {
  bool negate = false;
  if (p < pat.size() && pat[p] == '^') {
    negate = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  char32_t prev = 0;
  bool have_prev = false;
  while (p < pat.size()) {
    std::size_t at = p;
    char32_t m = next_cp(pat, p);
    if (m == ']' && !first) {
      return found != negate;
    }
    first = false;
    if (m == '-' && have_prev && p < pat.size() && pat[p] != ']') {
      char32_t hi = next_cp(pat, p);
      if (c >= prev && c <= hi) found = true;
      have_prev = false;
      continue;
    }
    (void)at;
    if (m == c) found = true;
    prev = m;
    have_prev = true;
  }
  return std::nullopt;
}

// 0 match, 1 no match, 2 a literal after a match-all wildcard occurs nowhere
// in the rest of the text.
int pattern_compare(std::string_view pat, std::string_view text, const CompareInfo& info,
                    std::optional<char32_t> escape) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> back_p, back_t;
  for (;;) {
    if (p == pat.size()) {
      if (t == text.size()) return 0;
    } else {
      std::size_t p_next = p;
      char32_t c = next_cp(pat, p_next);
      if (escape && c == *escape) {
        if (p_next == pat.size()) return 1;
        std::size_t q = p_next;
        char32_t lit = next_cp(pat, q);
        if (t < text.size()) {
          std::size_t t_next = t;
          char32_t tc = next_cp(text, t_next);
          if (same(lit, tc, info)) {
            p = q;
            t = t_next;
            continue;
          }
        }
      } else if (c == info.match_all) {
        while (p_next < pat.size()) {
          std::size_t q = p_next;
          if (next_cp(pat, q) != info.match_all || (escape && info.match_all == *escape)) break;
          p_next = q;
        }
        if (p_next == pat.size()) return 0;
        // A run of plain ASCII literals up to the next match-all: its first
        // occurrence in the rest of the text is the one to take, since the
        // next match-all absorbs whatever a later occurrence would skip.
        std::size_t run_end = p_next;
        while (run_end < pat.size()) {
          const auto b = static_cast<unsigned char>(pat[run_end]);
          if (b >= 0x80 || b == info.match_all || b == info.match_one ||
              (info.set_open && b == *info.set_open) || (escape && b == *escape)) {
            break;
          }
          ++run_end;
        }
        if (run_end > p_next && run_end < pat.size() &&
            static_cast<unsigned char>(pat[run_end]) == info.match_all) {
          const std::size_t at = find_run(text, t, pat.substr(p_next, run_end - p_next), info);
          if (at == std::string_view::npos) return 2;
          t = at + (run_end - p_next);
          p = run_end;
          back_p.reset();
          back_t.reset();
          continue;
        }
        // A plain literal next: skip ahead to its first occurrence.
        std::size_t q = p_next;
        char32_t lit = next_cp(pat, q);
        const bool plain = lit != info.match_one && !(info.set_open && lit == *info.set_open) &&
                           !(escape && lit == *escape);
        if (plain && lit < 0x80) {
          // An ASCII byte of UTF-8 text is always a whole character, so the
          // scan compares bytes.
          const char one = static_cast<char>(lit);
          const std::size_t scan = find_run(text, t, std::string_view(&one, 1), info);
          if (scan == std::string_view::npos) return 2;
          t = scan;
        } else if (plain) {
          std::size_t scan = t;
          bool hit = false;
          while (scan < text.size()) {
            std::size_t s2 = scan;
            if (same(next_cp(text, s2), lit, info)) {
              hit = true;
              break;
            }
            scan = s2;
          }
          if (!hit) return 2;
          t = scan;
        }
        p = p_next;
        back_p = p;
        back_t = t;
        continue;
      } else if (t < text.size()) {
        std::size_t t_next = t;
        char32_t tc = next_cp(text, t_next);
        if (c == info.match_one) {
          p = p_next;
          t = t_next;
          continue;
        }
        if (info.set_open && c == *info.set_open) {
          std::size_t q = p_next;
          auto r = match_set(pat, q, tc);
          if (r && *r) {
            p = q;
            t = t_next;
            continue;
          }
        } else if (same(c, tc, info)) {
          p = p_next;
          t = t_next;
          continue;
        }
      } else {
        // Text exhausted: only match-all wildcards may remain.
        std::size_t q = p;
        bool only_all = true;
        while (q < pat.size()) {
          if (next_cp(pat, q) != info.match_all) {
            only_all = false;
            break;
          }
        }
        if (only_all) return 0;
      }
    }
    if (!back_p || *back_t >= text.size()) return 1;
    std::size_t bt = *back_t;
    next_cp(text, bt);
    back_t = bt;
    p = *back_p;
    t = bt;
  }
}

bool is_wildcard_free(std::string_view pat, const CompareInfo& info,
                      std::optional<char32_t> escape) {
  for (std::size_t i = 0; i < pat.size();) {
    char32_t c = next_cp(pat, i);
    if (c == info.match_all || c == info.match_one) return false;
    if (info.set_open && c == *info.set_open) return false;
    if (escape && c == *escape) return false;
  }
  return true;
}

bool equal_folded(std::string_view a, std::string_view b, bool fold_case) {
  return fold_case ? ombry::ascii::iequals(a, b) : a == b;
}

bool match(std::string_view pat, std::string_view text, const CompareInfo& info,
           std::optional<char32_t> escape) {
  pat = detail::before_nul(pat);
  text = detail::before_nul(text);
  // A match-all, a run of plain ASCII literals and a match-all ("%abc%"):
  // the text matches exactly when the run occurs in it.
  if (pat.size() >= 3 && !(escape && *escape == info.match_all) &&
      static_cast<unsigned char>(pat.front()) == info.match_all &&
      static_cast<unsigned char>(pat.back()) == info.match_all) {
    const std::string_view run = pat.substr(1, pat.size() - 2);
    bool plain = true;
    for (const char ch : run) {
      const auto b = static_cast<unsigned char>(ch);
      if (b >= 0x80 || b == info.match_all || b == info.match_one ||
          (info.set_open && b == *info.set_open) || (escape && b == *escape)) {
        plain = false;
        break;
      }
    }
    if (plain) return find_run(text, 0, run, info) != std::string_view::npos;
  }
  if (is_wildcard_free(pat, info, escape)) return equal_folded(pat, text, info.fold_case);
  return pattern_compare(pat, text, info, escape) == 0;
}

}  // namespace

VResult<bool> exec_like(std::string_view pattern, std::string_view text,
                        std::optional<char32_t> escape) {
  if (pattern.size() > kMaxPatternLength) {
    return ombry::err(VarloError::constraint("LIKE or GLOB pattern too complex"));
  }
  return match(pattern, text, kLike, escape);
}

VResult<bool> exec_glob(std::string_view pattern, std::string_view text) {
  if (pattern.size() > kMaxPatternLength) {
    return ombry::err(VarloError::constraint("GLOB pattern too complex"));
  }
  return match(pattern, text, kGlob, std::nullopt);
}

}  // namespace qorda_core::functions
