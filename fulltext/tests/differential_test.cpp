// Every query kind, nested booleans included, against a naive evaluator
// over the documents' word lists, on random small indexes of several
// segments with deletions: the same documents, counts and (on a pool of
// threads and on one) the same ranked hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "fulltext/automaton_query.h"
#include "fulltext/boolean_query.h"
#include "fulltext/phrase_query.h"
#include "fulltext/range_query.h"
#include "fulltext/term_query.h"
#include "fulltext/tests/search_fixture.h"

namespace ombry::fulltext {
namespace {

using testing::kBody;
using testing::kNum;
using testing::kRank;
using testing::TestIndex;
using Words = std::vector<std::string>;
// A document's words, and the number kept in its fast fields (indexed and
// not indexed); predicates of fast-field ranges read the number.
struct DocWords : Words {
  uint64_t num = 0;
};
using RowSet = std::set<int64_t>;

const Words kVocab = {"ab", "abc", "abd", "b", "bc", "bac", "ca", "cab", "d", "dd"};
// Fast-field numbers lie in [0, kNumbers).
constexpr size_t kNumbers = 12;

Term body(const std::string& w) { return Term::from_field_text(kBody, w); }

int osa_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}
int lev_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d[a.size()][b.size()];
}

// A query and the naive predicate over one document's words.
struct Case {
  std::unique_ptr<Query> query;
  std::function<bool(const Words&)> matches;
  std::string text;
};

struct Regexes {
  const char* pattern;
  std::function<bool(const std::string&)> accepts;
};
const std::vector<Regexes>& regexes() {
  static const std::vector<Regexes> r = {
      {"ab.*", [](const std::string& w) { return w.rfind("ab", 0) == 0; }},
      {"(b|d)+",
       [](const std::string& w) {
         return !w.empty() && w.find_first_not_of("bd") == std::string::npos;
       }},
      {"[a-c]a.?",
       [](const std::string& w) {
         return (w.size() == 2 || w.size() == 3) && w[0] >= 'a' && w[0] <= 'c' && w[1] == 'a';
       }},
      {"c.b", [](const std::string& w) { return w.size() == 3 && w[0] == 'c' && w[2] == 'b'; }},
  };
  return r;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const std::string& word() { return kVocab[pick(kVocab.size())]; }

  Case leaf() {
    switch (pick(10)) {
      case 0: {
        std::string w = word();
        return {std::make_unique<TermQuery>(body(w), IndexRecordOption::WithFreqs),
                [w](const Words& d) { return std::find(d.begin(), d.end(), w) != d.end(); }, w};
      }
      case 1: {
        const size_t n = 2 + pick(2);
        const uint32_t slop = n == 2 ? static_cast<uint32_t>(pick(3)) : 0;
        Words ws;
        for (size_t i = 0; i < n; ++i) ws.push_back(word());
        std::vector<std::pair<uint32_t, Term>> terms;
        for (uint32_t i = 0; i < n; ++i) terms.emplace_back(i, body(ws[i]));
        auto pred = [ws, slop](const Words& d) {
          if (slop == 0) {
            for (size_t p = 0; p + ws.size() <= d.size(); ++p) {
              bool ok = true;
              for (size_t k = 0; k < ws.size() && ok; ++k) ok = d[p + k] == ws[k];
              if (ok) return true;
            }
            return false;
          }
          for (size_t i = 0; i < d.size(); ++i)
            for (size_t j = 0; j < d.size(); ++j)
              if (d[i] == ws[0] && d[j] == ws[1]) {
                const long dist = static_cast<long>(i) + 1 - static_cast<long>(j);
                if (std::labs(dist) <= static_cast<long>(slop)) return true;
              }
          return false;
        };
        return {std::make_unique<PhraseQuery>(PhraseQuery::new_with_offset_and_slop(terms, slop)),
                pred, "phrase"};
      }
      case 2: {
        std::string w = word();
        static const Words prefixes = {"a", "b", "c", "ab", "ca", "x"};
        const std::string& p = prefixes[pick(prefixes.size())];
        auto pred = [w, p](const Words& d) {
          for (size_t i = 0; i + 1 < d.size(); ++i)
            if (d[i] == w && d[i + 1].rfind(p, 0) == 0) return true;
          return false;
        };
        return {std::make_unique<PhrasePrefixQuery>(
                    PhrasePrefixQuery::new_with_offset({{0, body(w)}, {1, body(p)}})),
                pred, "phrase-prefix"};
      }
      case 3: {
        std::string w = word();
        const uint8_t dist = static_cast<uint8_t>(pick(3));
        const bool tr = pick(2) == 1;
        auto pred = [w, dist, tr](const Words& d) {
          for (const auto& x : d)
            if ((tr ? osa_distance(w, x) : lev_distance(w, x)) <= dist) return true;
          return false;
        };
        return {std::make_unique<FuzzyTermQuery>(body(w), dist, tr), pred, "fuzzy"};
      }
      case 4: {
        const auto& r = regexes()[pick(regexes().size())];
        auto acc = r.accepts;
        return {std::make_unique<RegexQuery>(RegexQuery::from_pattern(r.pattern, kBody).value()),
                [acc](const Words& d) { return std::any_of(d.begin(), d.end(), acc); }, r.pattern};
      }
      case 5: {
        Words ws{word(), word(), word()};
        std::vector<Term> ts;
        for (const auto& w : ws) ts.push_back(body(w));
        return {std::make_unique<TermSetQuery>(ts),
                [ws](const Words& d) {
                  for (const auto& x : d)
                    if (std::find(ws.begin(), ws.end(), x) != ws.end()) return true;
                  return false;
                },
                "set"};
      }
      case 6: {
        std::string lo = word(), hi = word();
        const bool li = pick(2) == 1, hi_i = pick(2) == 1;
        const bool lo_open = pick(4) == 0, hi_open = pick(4) == 0;
        auto bound = [](bool open, bool incl, const std::string& w) {
          if (open) return TermBound::unbounded();
          return incl ? TermBound::included(body(w)) : TermBound::excluded(body(w));
        };
        auto pred = [=](const Words& d) {
          for (const auto& x : d) {
            const bool above = lo_open || (li ? x >= lo : x > lo);
            const bool below = hi_open || (hi_i ? x <= hi : x < hi);
            if (above && below) return true;
          }
          return false;
        };
        return {
            std::make_unique<RangeQuery>(kBody, bound(lo_open, li, lo), bound(hi_open, hi_i, hi)),
            pred, "range"};
      }
      case 7:
        return {std::make_unique<AllQuery>(), [](const Words&) { return true; }, "all"};
      case 8: {
        const Field f = pick(2) == 0 ? kNum : kRank;
        const uint64_t lo = pick(kNumbers), hi = pick(kNumbers);
        const bool li = pick(2) == 1, hi_i = pick(2) == 1;
        const bool lo_open = pick(4) == 0, hi_open = pick(4) == 0;
        auto bound = [f](bool open, bool incl, uint64_t v) {
          if (open) return TermBound::unbounded();
          const Term t = Term::from_field_u64(f, v);
          return incl ? TermBound::included(t) : TermBound::excluded(t);
        };
        auto pred = [=](const Words& d) {
          const uint64_t x = static_cast<const DocWords&>(d).num;
          const bool above = lo_open || (li ? x >= lo : x > lo);
          const bool below = hi_open || (hi_i ? x <= hi : x < hi);
          return above && below;
        };
        return {std::make_unique<RangeQuery>(f, bound(lo_open, li, lo), bound(hi_open, hi_i, hi)),
                pred, "fast range"};
      }
      default: {
        Case inner = leaf();
        return {std::make_unique<BoostQuery>(std::move(inner.query), 1.5f), inner.matches, "boost"};
      }
    }
  }

  Case any(int depth) {
    if (depth == 0 || pick(3) == 0) return leaf();
    const size_t n = 1 + pick(3);
    std::vector<std::pair<Occur, std::unique_ptr<Query>>> clauses;
    std::vector<std::pair<Occur, std::function<bool(const Words&)>>> preds;
    bool any_must = false;
    for (size_t i = 0; i < n; ++i) {
      const Occur o = static_cast<Occur>(pick(3));
      any_must = any_must || o == Occur::Must;
      Case c = any(depth - 1);
      clauses.emplace_back(o, std::move(c.query));
      preds.emplace_back(o, c.matches);
    }
    // The parser gives a minimum only to clauses of Should children.
    const size_t min = any_must ? 0 : pick(3);
    auto pred = [preds, min, any_must](const Words& d) {
      size_t should = 0;
      for (const auto& [o, p] : preds) {
        const bool m = p(d);
        if (o == Occur::Must && !m) return false;
        if (o == Occur::MustNot && m) return false;
        if (o == Occur::Should && m) ++should;
      }
      return should >= (any_must ? min : std::max<size_t>(min, 1));
    };
    return {std::make_unique<BooleanQuery>(std::move(clauses), min), pred, "bool"};
  }

 private:
  std::mt19937 rng_;
};

TEST(Differential, EveryQueryKindAgainstANaiveEvaluator) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    Generator g(seed);
    TestIndex ix;
    TestIndex pooled;
    pooled.use_pool(3);
    std::vector<DocWords> docs;
    std::set<int64_t> deleted;
    const size_t segments = 1 + g.pick(3);
    int64_t row = 0;
    for (size_t s = 0; s < segments; ++s) {
      const size_t n = 20 + g.pick(300);
      for (size_t i = 0; i < n; ++i) {
        DocWords d;
        d.num = g.pick(kNumbers);
        const size_t len = g.pick(8);
        std::string text;
        for (size_t k = 0; k < len; ++k) {
          d.push_back(g.word());
          text += d.back() + " ";
        }
        docs.push_back(d);
        ix.add(row, text, "", d.num);
        pooled.add(row, text, "", d.num);
        ++row;
      }
      if (g.pick(2) == 0) {
        const int64_t victim = static_cast<int64_t>(g.pick(static_cast<size_t>(row)));
        deleted.insert(victim);
        ix.remove(victim);
        pooled.remove(victim);
      }
      ix.commit();
      pooled.commit();
    }
    for (int k = 0; k < 60; ++k) {
      Case c = g.any(3);
      RowSet want;
      for (int64_t r = 0; r < row; ++r)
        if (!deleted.count(r) && c.matches(docs[static_cast<size_t>(r)])) want.insert(r);
      const auto rows = ix.rows(*c.query);
      for (int64_t r : rows) {
        if (!want.count(r)) {
          std::string t;
          for (const auto& w : docs[static_cast<size_t>(r)]) t += w + " ";
          ADD_FAILURE() << "row " << r << " matched: " << t;
        }
      }
      EXPECT_EQ(RowSet(rows.begin(), rows.end()), want)
          << "seed " << seed << " query " << k << " " << c.query->debug();
      EXPECT_EQ(c.query->count(ix.searcher()).value(), want.size()) << c.query->debug();
      const auto hits = ix.search(*c.query, 10000);
      RowSet got;
      for (const auto& [r, score] : hits) got.insert(r);
      EXPECT_EQ(got, want) << "scored, seed " << seed << " query " << k << " " << c.query->debug();
      const auto top = ix.search(*c.query, 7);
      EXPECT_EQ(top, pooled.search(*c.query, 7)) << c.query->debug();
      EXPECT_EQ(std::vector(hits.begin(), hits.begin() + std::min<size_t>(7, hits.size())), top)
          << c.query->debug();
    }
  }
}

}  // namespace
}  // namespace ombry::fulltext
