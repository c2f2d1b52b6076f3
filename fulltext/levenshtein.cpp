#include "fulltext/levenshtein.h"

#include <algorithm>
#include <map>

#include "common/utf8.h"

namespace ombry::fulltext {

bool decode_utf8(std::string_view text, std::u32string& out) {
  return ombry::utf8::decode_all(text, out);
}

namespace {

constexpr int32_t kOther = -1;

// A position of the character-level automaton: `i` characters of the text
// consumed with `e` edits; `t` marks the middle of a transposition (the
// character after `i` has been read, the one at `i` must follow).
struct Pos {
  uint32_t i, e;
  bool t;
  auto operator<=>(const Pos&) const = default;
};

class CharLevel {
 public:
  CharLevel(std::u32string text, uint32_t d, bool transposition, bool prefix)
      : q_(std::move(text)), d_(d), tr_(transposition), prefix_(prefix) {}

  // The positions reachable by deleting text characters, subsumed ones
  // dropped: a state is named by its normalized set, and every step first
  // expands the set again, so what the dropped positions could do is
  // regenerated.
  std::vector<Pos> closure(std::vector<Pos> s) const { return normalize(expand(std::move(s))); }

  std::vector<Pos> expand(std::vector<Pos> s) const {
    for (size_t k = 0; k < s.size(); ++k) {
      const Pos p = s[k];
      if (!p.t && p.i < q_.size() && p.e < d_) s.push_back({p.i + 1, p.e + 1, false});
    }
    return s;
  }

  std::vector<Pos> step(const std::vector<Pos>& normalized, int32_t c) const {
    std::vector<Pos> out;
    const size_t n = q_.size();
    for (const Pos& p : expand(normalized)) {
      if (p.t) {
        if (p.i + 1 < n && c != kOther && q_[p.i] == static_cast<char32_t>(c)) {
          out.push_back({p.i + 2, p.e, false});
        }
        continue;
      }
      if (p.i < n && c != kOther && q_[p.i] == static_cast<char32_t>(c)) {
        out.push_back({p.i + 1, p.e, false});
      }
      if (p.e < d_) {
        out.push_back({p.i, p.e + 1, false});                   // inserted character
        if (p.i < n) out.push_back({p.i + 1, p.e + 1, false});  // substituted character
        if (tr_ && p.i + 1 < n && c != kOther && q_[p.i + 1] == static_cast<char32_t>(c)) {
          out.push_back({p.i, p.e + 1, true});
        }
      }
    }
    return closure(std::move(out));
  }

  // Deleting the rest of the text must fit in the distance (a position
  // that reached the end may have been subsumed by one that did not).
  bool accepting(const std::vector<Pos>& s) const {
    for (const Pos& p : s)
      if (!p.t && p.e + (q_.size() - p.i) <= d_) return true;
    return false;
  }
  bool prefix() const { return prefix_; }

 private:
  // Sorted, without duplicates, without positions another one subsumes
  // (same or fewer edits with the difference covered by deletions and
  // insertions), which keeps the number of states small.
  std::vector<Pos> normalize(std::vector<Pos> s) const {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    std::vector<Pos> kept;
    for (const Pos& p : s) {
      bool dominated = false;
      // Pending transpositions are kept as they are.
      for (const Pos& o : s) {
        if (p.t || o == p || o.t) continue;
        const uint32_t gap = o.i > p.i ? o.i - p.i : p.i - o.i;
        if (o.e + gap <= p.e) {
          dominated = true;
          break;
        }
      }
      if (!dominated) kept.push_back(p);
    }
    return kept;
  }
  std::u32string q_;
  uint32_t d_;
  bool tr_, prefix_;
};

void put_utf8(char32_t c, std::string& out) { ombry::utf8::append(out, c); }

}  // namespace

Result<LevenshteinDfa, std::string> LevenshteinDfa::build(std::string_view text, uint8_t distance,
                                                          bool transposition, bool prefix) {
  std::u32string q;
  if (!decode_utf8(text, q)) return err(std::string("text is not valid UTF-8"));
  CharLevel lv(q, distance, transposition, prefix);
  std::vector<char32_t> alphabet(q.begin(), q.end());
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());

  // Character-level subset construction. State 0 dead; with the prefix
  // flag, state 1 accepts everything that follows.
  std::map<std::vector<Pos>, uint32_t> ids;
  std::vector<std::vector<Pos>> sets;
  std::vector<std::vector<uint32_t>> trans;  // per state: alphabet..., other
  auto intern = [&](std::vector<Pos> s) -> uint32_t {
    if (s.empty()) return 0;
    if (lv.prefix() && lv.accepting(s)) return 1;
    auto [it, fresh] = ids.emplace(s, static_cast<uint32_t>(sets.size()));
    if (fresh) {
      sets.push_back(std::move(s));
      trans.emplace_back();
    }
    return it->second;
  };
  sets.push_back({});
  trans.emplace_back();
  sets.push_back({});
  trans.emplace_back();
  const uint32_t start = intern(lv.closure({{0, 0, false}}));
  for (uint32_t s = 2; s < sets.size(); ++s) {
    std::vector<uint32_t> row;
    for (char32_t c : alphabet) row.push_back(intern(lv.step(sets[s], static_cast<int32_t>(c))));
    row.push_back(intern(lv.step(sets[s], kOther)));
    trans[s] = std::move(row);
  }
  const size_t nchar = sets.size();
  auto char_next = [&](uint32_t s, char32_t c) -> uint32_t {
    if (s == 0) return 0;
    if (s == 1) return 1;
    auto it = std::lower_bound(alphabet.begin(), alphabet.end(), c);
    const size_t k =
        (it != alphabet.end() && *it == c) ? size_t(it - alphabet.begin()) : alphabet.size();
    return trans[s][k];
  };

  // Byte level: character states keep their numbers; partial UTF-8
  // sequences get states of their own: a prefix of a text character's
  // encoding, or "another character with k bytes to come".
  std::vector<std::string> encodings;
  for (char32_t c : alphabet) {
    std::string e;
    put_utf8(c, e);
    encodings.push_back(std::move(e));
  }
  auto is_text_prefix = [&](const std::string& p) {
    for (const auto& e : encodings)
      if (e.size() > p.size() && e.compare(0, p.size(), p) == 0) return true;
    return false;
  };
  struct Partial {
    uint32_t state;
    std::string bytes;  // empty for "another character"
    uint32_t remaining;
    auto operator<=>(const Partial&) const = default;
  };
  std::map<Partial, uint32_t> partial_ids;
  std::vector<Partial> partials;
  auto partial = [&](Partial p) -> uint32_t {
    auto [it, fresh] = partial_ids.emplace(p, static_cast<uint32_t>(nchar + partials.size()));
    if (fresh) partials.push_back(std::move(p));
    return it->second;
  };
  auto finish_char = [&](uint32_t s, const std::string& bytes) -> uint32_t {
    std::u32string one;
    if (!decode_utf8(bytes, one) || one.size() != 1) return 0;
    return char_next(s, one[0]);
  };

  LevenshteinDfa dfa;
  dfa.initial_ = start;
  std::vector<uint32_t> table(nchar * 256, 0);
  for (uint32_t s = 1; s < nchar; ++s) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t next = 0;
      if (s == 1) {
        next = 1;
      } else if (b < 0x80) {
        next = char_next(s, b);
      } else {
        uint32_t len = (b >= 0xC2 && b <= 0xDF)   ? 2
                       : (b >= 0xE0 && b <= 0xEF) ? 3
                       : (b >= 0xF0 && b <= 0xF4) ? 4
                                                  : 0;
        if (len != 0) {
          std::string p(1, static_cast<char>(b));
          next = is_text_prefix(p) ? partial({s, p, len - 1}) : partial({s, "", len - 1});
        }
      }
      table[s * 256 + b] = next;
    }
  }
  for (size_t k = 0; k < partials.size(); ++k) {
    const Partial p = partials[k];
    table.resize((nchar + partials.size()) * 256, 0);
    const size_t row = (nchar + k) * 256;
    for (uint32_t b = 0x80; b <= 0xBF; ++b) {
      uint32_t next;
      if (p.bytes.empty()) {
        next = p.remaining == 1 ? char_next(p.state, static_cast<char32_t>(0x10FFFF + 1))
                                : partial({p.state, "", p.remaining - 1});
      } else {
        std::string nb = p.bytes + static_cast<char>(b);
        if (p.remaining == 1) {
          next = finish_char(p.state, nb);
        } else {
          next = is_text_prefix(nb) ? partial({p.state, nb, p.remaining - 1})
                                    : partial({p.state, "", p.remaining - 1});
        }
      }
      table.resize((nchar + partials.size()) * 256, 0);
      table[row + b] = next;
    }
  }
  table.resize((nchar + partials.size()) * 256, 0);
  dfa.match_.assign(nchar + partials.size(), 0);
  dfa.match_[1] = lv.prefix() ? 1 : 0;
  for (uint32_t s = 2; s < nchar; ++s) dfa.match_[s] = lv.accepting(sets[s]) ? 1 : 0;
  dfa.table_ = std::move(table);
  return dfa;
}

bool LevenshteinDfa::matches(std::string_view key) const {
  State s = start();
  for (char c : key) {
    s = accept(s, static_cast<uint8_t>(c));
    if (!is_alive(s)) return false;
  }
  return is_match(s);
}

}  // namespace ombry::fulltext
