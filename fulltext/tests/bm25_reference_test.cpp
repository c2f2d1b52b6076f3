// Top-10 scores against an independent BM25 written in Python from the
// formula: every step rounded to single precision, the logarithm taken with
// libm's logf through ctypes, field lengths quantised through the 256-entry
// length table. Scores must be bit-equal and ties ordered the same, on one
// and on several segments with deletions, and on a corpus whose segments'
// average lengths differ widely (block maxima must stay upper bounds).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "fulltext/query_parser.h"
#include "fulltext/segment_reader.h"
#include "fulltext/tests/search_fixture.h"

namespace ombry::fulltext {
namespace {

using testing::kBody;
using testing::TestIndex;

constexpr const char* kReference = R"PY(
import ctypes, functools, json, struct, sys

libm = ctypes.CDLL("libm.so.6")
logf = libm.logf
logf.restype = ctypes.c_float
logf.argtypes = [ctypes.c_float]

def f32(x):
    return ctypes.c_float(x).value

def length_of(i):
    if i <= 40:
        return i
    k, r = divmod(i - 40, 8)
    return 24 + (8 + r) * 2 ** (k + 1)

LENGTHS = [length_of(i) for i in range(256)]

@functools.lru_cache(maxsize=None)
def norm_id(n):
    best = 0
    for i in range(256):
        if LENGTHS[i] <= n:
            best = i
    return best

def idf(n, total):
    x = f32(f32(f32(total - n) + 0.5) / f32(f32(n) + 0.5))
    return logf(f32(1.0 + x))

def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]

data = json.load(open(sys.argv[1]))
docs = data["docs"]
total = len(docs)  # deleted documents still count in the statistics
tokens = sum(len(d["words"]) for d in docs)
avg = f32(f32(tokens) / f32(total))

def norm_term(length):
    x = f32(f32(LENGTHS[norm_id(length)]) * f32(0.75))
    x = f32(x / avg)
    x = f32(x + f32(0.25))
    return f32(x * f32(1.2))

@functools.lru_cache(maxsize=None)
def doc_freq(w):
    return sum(1 for d in docs if w in d["words"])

def weight(words):
    return weight_of(tuple(words))

@functools.lru_cache(maxsize=None)
def weight_of(words):
    s = f32(0.0)
    for w in words:
        s = f32(s + idf(doc_freq(w), total))
    return f32(s * f32(2.2))

def bm25(w, tf, length):
    t = f32(tf)
    return f32(f32(t / f32(norm_term(length) + t)) * w)

def phrase_count(words, seq):
    n = 0
    for p in range(len(words) - len(seq) + 1):
        if words[p:p + len(seq)] == seq:
            n += 1
    return n

out = []
for q in data["queries"]:
    hits = []
    for d in docs:
        if not d["alive"]:
            continue
        ws = d["words"]
        kind = q["kind"]
        if kind == "phrase":
            c = phrase_count(ws, q["terms"])
            if c == 0:
                continue
            score = bm25(weight(q["terms"]), c, len(ws))
        else:
            parts = []
            for t in q["terms"]:
                tf = ws.count(t)
                parts.append(bm25(weight([t]), tf, len(ws)) if tf else None)
            if kind == "and" and any(p is None for p in parts):
                continue
            if all(p is None for p in parts):
                continue
            score = f32(0.0)
            for p in parts:
                if p is not None:
                    score = f32(score + p)
        hits.append((-score, d["seg"], d["doc"], score))
    hits.sort()
    out.append([[h[1], h[2], bits(h[3])] for h in hits[:10]])
json.dump(out, open(sys.argv[2], "w"))
)PY";

struct RefQuery {
  std::string kind;  // term, or, and, phrase
  std::vector<std::string> terms;
  std::string text;  // for the query parser
};

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

void check_against_reference(const TestIndex& ix,
                             const std::vector<std::vector<std::string>>& words,
                             const std::set<int64_t>& deleted,
                             const std::vector<RefQuery>& queries) {
  Searcher s = ix.searcher();
  nlohmann::json in;
  in["docs"] = nlohmann::json::array();
  for (uint32_t seg = 0; seg < s.segment_readers().size(); ++seg) {
    const SegmentReader& r = *s.segment_readers()[seg];
    for (uint32_t d = 0; d < r.max_doc(); ++d) {
      const int64_t row = TestIndex::row_of(s, DocAddress{seg, d});
      in["docs"].push_back({{"seg", seg},
                            {"doc", d},
                            {"alive", !deleted.count(row)},
                            {"words", words[static_cast<size_t>(row)]}});
    }
  }
  in["queries"] = nlohmann::json::array();
  for (const auto& q : queries) in["queries"].push_back({{"kind", q.kind}, {"terms", q.terms}});
  // Names of this process and test: tests of this binary run side by side.
  const std::string dir = ::testing::TempDir() + "bm25_" + std::to_string(::getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  const std::string script = dir + "reference.py", input = dir + "in.json",
                    output = dir + "out.json";
  std::ofstream(script) << kReference;
  std::ofstream(input) << in.dump();
  const std::string cmd = "python3 " + script + " " + input + " " + output;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(output);
  std::stringstream ss;
  ss << f.rdbuf();
  const auto want = nlohmann::json::parse(ss.str());
  for (const auto& file : {script, input, output}) std::remove(file.c_str());
  QueryParser parser(ix.index().schema(), {kBody}, ix.index().tokenizers());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto q = parser.parse_query(queries[i].text).value();
    const auto hits = s.search(*q, TopDocs::with_limit(10)).value();
    ASSERT_EQ(hits.size(), want[i].size()) << queries[i].text;
    for (size_t k = 0; k < hits.size(); ++k) {
      const auto& [score, addr] = hits[k];
      EXPECT_EQ(addr.segment_ord, want[i][k][0].get<uint32_t>()) << queries[i].text << " #" << k;
      EXPECT_EQ(addr.doc_id, want[i][k][1].get<uint32_t>()) << queries[i].text << " #" << k;
      EXPECT_EQ(bits_of(score), want[i][k][2].get<uint32_t>())
          << queries[i].text << " #" << k << " score " << score;
    }
  }
}

std::vector<RefQuery> standard_queries() {
  return {{"term", {"w0"}, "w0"},
          {"term", {"w7"}, "w7"},
          {"or", {"w1", "w5"}, "w1 w5"},
          {"or", {"w0", "w12"}, "w0 OR w12"},
          {"and", {"w2", "w4"}, "w2 AND w4"},
          {"and", {"w0", "w1"}, "+w0 +w1"},
          {"phrase", {"w0", "w1"}, "\"w0 w1\""},
          {"phrase", {"w3", "w0", "w2"}, "\"w3 w0 w2\""}};
}

TEST(Bm25Reference, SeveralSegmentsWithDeletions) {
  std::mt19937 rng(7);
  TestIndex ix;
  std::vector<std::vector<std::string>> words;
  std::set<int64_t> deleted;
  int64_t row = 0;
  for (size_t seg_docs : {700u, 300u, 60u}) {
    for (size_t i = 0; i < seg_docs; ++i) {
      std::vector<std::string> d;
      const size_t len = 1 + rng() % 90;  // beyond 40 the lengths are quantised
      std::string text;
      for (size_t k = 0; k < len; ++k) {
        // Skewed: low numbers are frequent.
        const uint32_t w = static_cast<uint32_t>((rng() % 20) * (rng() % 20) / 19);
        d.push_back("w" + std::to_string(w));
        text += d.back() + " ";
      }
      words.push_back(d);
      ix.add(row++, text);
    }
    for (int k = 0; k < 5; ++k) {
      const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(row));
      deleted.insert(v);
      ix.remove(v);
    }
    ix.commit();
  }
  check_against_reference(ix, words, deleted, standard_queries());
}

TEST(Bm25Reference, OneSegment) {
  std::mt19937 rng(11);
  TestIndex ix;
  std::vector<std::vector<std::string>> words;
  for (int64_t row = 0; row < 400; ++row) {
    std::vector<std::string> d;
    std::string text;
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) {
      d.push_back("w" + std::to_string(rng() % 6));
      text += d.back() + " ";
    }
    words.push_back(d);
    ix.add(row, text);
  }
  ix.commit();
  check_against_reference(ix, words, {}, standard_queries());
}

// Short documents in one segment, very long ones in the other: the query
// averages over both, far above the first segment's own average, under
// which its block maxima were chosen. The true best document (row 200)
// sits in a block whose stored maximum is a short document.
TEST(Bm25Reference, BlockMaximaHoldUnderAnotherAverage) {
  TestIndex ix;
  std::vector<std::vector<std::string>> words;
  auto add = [&](int64_t row, size_t t_count, size_t filler) {
    std::vector<std::string> d(t_count, "t");
    for (size_t i = 0; i < filler; ++i) d.push_back("f");
    std::string text;
    for (const auto& w : d) text += w + " ";
    words.push_back(d);
    ix.add(row, text);
  };
  int64_t row = 0;
  for (; row < 256; ++row) {
    if (row == 10 || row == 20 || row == 30) {
      add(row, 8, 32);
    } else if (row == 200) {
      add(row, 10, 30);
    } else {
      add(row, 1, 1);
    }
  }
  ix.commit();
  for (int i = 0; i < 256; ++i, ++row) add(row, 0, 400);
  ix.commit();
  std::vector<RefQuery> qs = {{"term", {"t"}, "t"}, {"or", {"t", "f"}, "t f"}};
  check_against_reference(ix, words, {}, qs);
  const auto top = ix.search(
      *QueryParser(ix.index().schema(), {kBody}, ix.index().tokenizers()).parse_query("t").value(),
      1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, 200);
}

}  // namespace
}  // namespace ombry::fulltext
