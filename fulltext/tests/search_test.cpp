#include <gtest/gtest.h>

#include <algorithm>

#include "fulltext/automaton_query.h"
#include "fulltext/boolean_query.h"
#include "fulltext/phrase_query.h"
#include "fulltext/query_parser.h"
#include "fulltext/range_query.h"
#include "fulltext/scorers.h"
#include "fulltext/segment_reader.h"
#include "fulltext/term_query.h"
#include "fulltext/tests/search_fixture.h"

namespace ombry::fulltext {
namespace {

using testing::kBody;
using testing::kNum;
using testing::kRank;
using testing::kRow;
using testing::kTitle;
using testing::TestIndex;
using Rows = std::vector<int64_t>;

Term body(std::string_view w) { return Term::from_field_text(kBody, w); }

std::unique_ptr<Query> term(std::string_view w) {
  return std::make_unique<TermQuery>(body(w), IndexRecordOption::WithFreqs);
}

std::unique_ptr<Query> parse(const TestIndex& ix, std::string_view text) {
  QueryParser p(ix.index().schema(), {kBody, kTitle}, ix.index().tokenizers());
  auto q = p.parse_query(text);
  if (!q.ok()) ADD_FAILURE() << text << ": " << q.error().display();
  return q.ok() ? std::move(*q) : std::unique_ptr<Query>(std::make_unique<EmptyQuery>());
}

Rows search_rows(const TestIndex& ix, const Query& q) {
  Rows r;
  for (const auto& [row, score] : ix.search(q, 1000)) r.push_back(row);
  std::sort(r.begin(), r.end());
  return r;
}

// The phrase count of the one document of a one-document index.
std::optional<uint32_t> phrase_count(std::string_view text, std::vector<std::string> words,
                                     uint32_t slop) {
  TestIndex ix;
  ix.add(0, text);
  ix.commit();
  Searcher s = ix.searcher();
  std::vector<std::pair<uint32_t, Term>> terms;
  for (uint32_t i = 0; i < words.size(); ++i) terms.emplace_back(i, body(words[i]));
  auto q = PhraseQuery::new_with_offset_and_slop(terms, slop);
  auto w = q.weight(EnableScoring::enabled_from_searcher(s)).value();
  auto* pw = dynamic_cast<PhraseWeight*>(w.get());
  auto sc = pw->phrase_scorer(*s.segment_readers()[0], 1.0f).value();
  if (!sc || (*sc)->doc() != 0) return std::nullopt;
  return (*sc)->phrase_count();
}

TEST(PhraseQuery, CountsAndSlops) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
    uint32_t slop;
    std::optional<uint32_t> count;
  } cases[] = {
      {"a b a b", {"a", "b"}, 0, 2},
      {"b a", {"a", "b"}, 0, std::nullopt},
      {"b a", {"a", "b"}, 1, std::nullopt},
      {"b a", {"a", "b"}, 2, 1},
      {"a x b", {"a", "b"}, 1, 1},
      {"a x b", {"a", "b"}, 0, std::nullopt},
      {"a c b", {"a", "b", "c"}, 0, std::nullopt},
      {"a b c", {"a", "b", "c"}, 0, 1},
      {"a x b y c", {"a", "b", "c"}, 2, 1},
      {"a x b y c", {"a", "b", "c"}, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phrase_count(c.text, c.words, c.slop), c.count) << c.text;
}

// Slops are carried in 32 bits: a distance of 300 is not within slop 256.
TEST(PhraseQuery, LargeCarriedSlopsDoNotWrap) {
  // a at 0, b at 280, c at 329: a to b uses 279 of the slop, b to c 48 more.
  std::string text = "a";
  for (int i = 0; i < 279; ++i) text += " x";
  text += " b";
  for (int i = 0; i < 48; ++i) text += " x";
  text += " c";
  EXPECT_EQ(phrase_count(text, {"a", "b", "c"}, 300), std::nullopt);
  EXPECT_EQ(phrase_count(text, {"a", "b", "c"}, 326), std::nullopt);
  EXPECT_EQ(phrase_count(text, {"a", "b", "c"}, 327), 1u);
}

// The same documents match with and without scores.
TEST(PhraseQuery, CountEqualsSearchResults) {
  TestIndex ix;
  const char* docs[] = {"a x b y c", "a b c", "c b a", "a y y y b c", "a b x x x x c"};
  for (int i = 0; i < 5; ++i) ix.add(i, docs[i]);
  ix.commit();
  for (uint32_t slop : {0u, 1u, 2u, 3u, 5u}) {
    auto q = PhraseQuery::new_with_offset_and_slop({{0, body("a")}, {1, body("b")}, {2, body("c")}},
                                                   slop);
    const Searcher s = ix.searcher();
    EXPECT_EQ(q.count(s).value(), search_rows(ix, q).size()) << slop;
    EXPECT_EQ(ix.rows(q), search_rows(ix, q)) << slop;
  }
}

TEST(PhraseQuery, RefusesFieldsWithoutPositions) {
  TestIndex ix;
  ix.add(0, "a b", "a b");
  ix.commit();
  auto q =
      PhraseQuery::create({Term::from_field_text(kTitle, "a"), Term::from_field_text(kTitle, "b")});
  auto w = q.weight(EnableScoring::enabled_from_searcher(ix.searcher()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(),
            "Schema error: 'Applied phrase query on field \"title\", which does not have positions "
            "indexed'");
}

TEST(PhrasePrefixQuery, CompletionMustFollowAtItsOffset) {
  TestIndex ix;
  const char* docs[] = {"quick brown",       "quick red brown",   "brown quick",
                        "the quick x brown", "the quick brother", "the x quick bro"};
  for (int i = 0; i < 6; ++i) ix.add(i, docs[i]);
  ix.commit();
  auto pp = [](std::vector<std::pair<uint32_t, Term>> t) {
    return PhrasePrefixQuery::new_with_offset(std::move(t));
  };
  EXPECT_EQ(search_rows(ix, pp({{0, body("quick")}, {1, body("bro")}})), (Rows{0, 4, 5}));
  EXPECT_EQ(search_rows(ix, pp({{0, body("quick")}, {2, body("bro")}})), (Rows{1, 3}));
  EXPECT_EQ(search_rows(ix, pp({{0, body("the")}, {1, body("quick")}, {3, body("bro")}})),
            (Rows{4}));
  EXPECT_EQ(search_rows(ix, pp({{0, body("bro")}})), (Rows{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(search_rows(ix, pp({{1, body("bro")}, {0, body("quick")}})), (Rows{0, 4, 5}));
  EXPECT_EQ(search_rows(ix, pp({{0, body("absent")}, {1, body("bro")}})), (Rows{}));
}

TEST(PhrasePrefixQuery, ExpandsAtMostFiftyTerms) {
  TestIndex ix;
  for (int i = 0; i < 60; ++i) {
    char w[8];
    std::snprintf(w, sizeof w, "p%02d", i);
    ix.add(i, std::string("a ") + w);
  }
  ix.commit();
  auto q = PhrasePrefixQuery::new_with_offset({{0, body("a")}, {1, body("p")}});
  Rows want;
  for (int i = 0; i < 50; ++i) want.push_back(i);
  EXPECT_EQ(search_rows(ix, q), want);
}

TEST(BooleanQuery, MinimumShouldMatch) {
  TestIndex ix;
  const char* docs[] = {"a", "a b", "a b c", "b c", "c"};
  for (int i = 0; i < 5; ++i) ix.add(i, docs[i]);
  ix.commit();
  auto should3 = [](size_t min) {
    std::vector<std::pair<Occur, std::unique_ptr<Query>>> c;
    for (const char* w : {"a", "b", "c"}) c.emplace_back(Occur::Should, term(w));
    return BooleanQuery(std::move(c), min);
  };
  EXPECT_EQ(search_rows(ix, should3(1)), (Rows{0, 1, 2, 3, 4}));
  EXPECT_EQ(search_rows(ix, should3(2)), (Rows{1, 2, 3}));
  EXPECT_EQ(search_rows(ix, should3(3)), (Rows{2}));
  EXPECT_EQ(search_rows(ix, should3(4)), (Rows{}));
  EXPECT_EQ(ix.rows(should3(2)), (Rows{1, 2, 3}));
  // One Should clause cannot satisfy a minimum of two, in every mode.
  std::vector<std::pair<Occur, std::unique_ptr<Query>>> one;
  one.emplace_back(Occur::Should, term("a"));
  BooleanQuery lone(std::move(one), 2);
  EXPECT_EQ(search_rows(ix, lone), (Rows{}));
  EXPECT_EQ(ix.rows(lone), (Rows{}));
  EXPECT_EQ(lone.count(ix.searcher()).value(), 0u);
  EXPECT_EQ(search_rows(ix, BooleanQuery({})), (Rows{}));
}

TEST(BooleanQuery, MustShouldAndExclusion) {
  TestIndex ix;
  const char* docs[] = {"a", "a b", "a b c", "b c", "c", "a c"};
  for (int i = 0; i < 6; ++i) ix.add(i, docs[i]);
  ix.commit();
  EXPECT_EQ(search_rows(ix, *parse(ix, "+a -c")), (Rows{0, 1}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "+a b")), (Rows{0, 1, 2, 5}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "a AND b")), (Rows{1, 2}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "a -absent")), (Rows{0, 1, 2, 5}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "+absent a")), (Rows{}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "a -*")), (Rows{}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "* -a")), (Rows{3, 4}));
  // A must clause with optional ones scores higher where they match too.
  auto hits = ix.search(*parse(ix, "+a b"), 10);
  ASSERT_FALSE(hits.empty());
  EXPECT_TRUE(hits[0].first == 1 || hits[0].first == 2);
}

// `+x +((b AND c) OR a)`: the union's probe leaves the inner intersection
// unsettled; its members must be sought again, or documents matching
// neither side come back.
TEST(BooleanQuery, NestedIntersectionInsideUnionInsideIntersection) {
  TestIndex ix;
  // x is the rarest clause, so it drives and the union is only probed.
  auto has = [](int i, char w) {
    switch (w) {
      case 'x':
        return i % 120 == 0;
      case 'b':
        return i % 97 == 0 || i == 8400 || i == 9000;
      case 'c':
        return i % 89 == 0 || i == 8400;
      default:
        return i == 4800 || i == 10800 || i == 7001;
    }
  };
  Rows want;
  for (int i = 0; i < 12000; ++i) {
    std::string t = "filler";
    for (char w : {'x', 'b', 'c', 'a'})
      if (has(i, w)) t += std::string(" ") + w;
    ix.add(i, t);
    if (has(i, 'x') && ((has(i, 'b') && has(i, 'c')) || has(i, 'a'))) want.push_back(i);
  }
  ix.commit();
  EXPECT_EQ(want, (Rows{0, 4800, 8400, 10800}));
  auto q = parse(ix, "+x +((b AND c) OR a)");
  EXPECT_EQ(search_rows(ix, *q), want);
  EXPECT_EQ(ix.rows(*q), want);
  EXPECT_EQ(q->count(ix.searcher()).value(), want.size());
}

TEST(RangeQuery, InvertedIndexBoundsAndOpenRanges) {
  TestIndex ix;
  const char* docs[] = {"apple", "banana", "cherry", "date", "elder", ""};
  for (int i = 0; i < 6; ++i) ix.add(i, docs[i]);
  ix.commit();
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:[banana TO date]")), (Rows{1, 2, 3}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:{banana TO date}")), (Rows{2}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:>cherry")), (Rows{3, 4}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:<=banana")), (Rows{0, 1}));
  // Both bounds open: every document holding a term of the field.
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:[* TO *]")), (Rows{0, 1, 2, 3, 4}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "body:>*")), (Rows{0, 1, 2, 3, 4}));
  for (const auto& [row, score] : ix.search(*parse(ix, "body:[banana TO date]^2"), 10)) {
    EXPECT_EQ(score, 2.0f) << row;
  }
}

TEST(RangeQuery, FastFieldNumbers) {
  TestIndex ix;
  for (int i = 0; i < 300; ++i) ix.add(i, "w", "", static_cast<uint64_t>(i % 10));
  ix.commit();
  Rows three_to_five;
  for (int i = 0; i < 300; ++i)
    if (i % 10 >= 3 && i % 10 <= 5) three_to_five.push_back(i);
  EXPECT_EQ(search_rows(ix, *parse(ix, "num:[3 TO 5]")), three_to_five);
  EXPECT_EQ(ix.rows(*parse(ix, "num:[3 TO 5]")), three_to_five);
  EXPECT_EQ(search_rows(ix, *parse(ix, "num:>100")), (Rows{}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "num:[* TO *]")).size(), 300u);
  EXPECT_EQ(search_rows(ix, *parse(ix, "num:[0 TO 9]")).size(), 300u);
  EXPECT_EQ(search_rows(ix, *parse(ix, "num:{0 TO 1}")), (Rows{}));
}

// The intersection leads with the rare term and seeks the range past the
// first scan window; the range must go on scanning, not report its end.
TEST(RangeQuery, FastFieldRangeSeekedPastItsWindow) {
  TestIndex ix;
  for (int i = 0; i < 600; ++i) {
    ix.add(i, i % 97 == 5 ? "rare w" : "w", "", static_cast<uint64_t>(i % 10));
  }
  ix.commit();
  Rows want;
  for (int i = 0; i < 600; ++i)
    if (i % 97 == 5 && i % 10 >= 3 && i % 10 <= 5) want.push_back(i);
  ASSERT_EQ(want, (Rows{5, 393}));
  for (const char* q : {"+rare +num:[3 TO 5]", "+rare +rank:[3 TO 5]"}) {
    EXPECT_EQ(search_rows(ix, *parse(ix, q)), want) << q;
    EXPECT_EQ(ix.rows(*parse(ix, q)), want) << q;
    EXPECT_EQ(parse(ix, q)->count(ix.searcher()).value(), want.size()) << q;
  }
}

// A union of term scorers that read frequencies holds them by their own
// type; one clause that reads no frequencies forces the boxed form (its
// term occurs once per document, so its scores do not change). Both must
// walk, seek and score alike, across several windows of the union.
TEST(BooleanQuery, TermUnionMatchesTheBoxedUnion) {
  TestIndex ix;
  for (int i = 0; i < 9000; ++i) {
    std::string text;
    if (i % 3 == 0) text += "a ";
    if (i % 5 == 0) text += "b b ";
    if (i % 7 == 0 || i == 8999) text += "c ";
    ix.add(i, text + "w");
  }
  ix.commit();
  Searcher s = ix.searcher();
  auto clauses = [](bool boxed) {
    std::vector<std::pair<Occur, std::unique_ptr<Query>>> q;
    q.emplace_back(Occur::Should, term("a"));
    q.emplace_back(Occur::Should, term("b"));
    q.emplace_back(Occur::Should,
                   std::make_unique<TermQuery>(
                       body("c"), boxed ? IndexRecordOption::Basic : IndexRecordOption::WithFreqs));
    return BooleanQuery(std::move(q), 1);
  };
  const SegmentReader& r = *s.segment_readers()[0];
  auto walk = [&](bool boxed) {
    auto w = clauses(boxed).weight(EnableScoring::enabled_from_searcher(s)).value();
    auto sc = w->scorer(r, 1.0f).value();
    if (boxed) {
      EXPECT_NE(dynamic_cast<BufferedUnionScorer*>(sc.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<TermUnionScorer*>(sc.get()), nullptr);
    }
    std::vector<std::pair<uint32_t, float>> out;
    for (uint32_t t : {0u, 1u, 2u, 9u, 4000u, 4001u, 4096u, 8191u, 8200u, 8998u, 9000u}) {
      const uint32_t d = sc->seek(std::max(t, sc->doc()));
      out.emplace_back(d, d == kTerminated ? 0.0f : sc->score());
      if (d != kTerminated) {
        const uint32_t n = sc->advance();
        out.emplace_back(n, n == kTerminated ? 0.0f : sc->score());
      }
    }
    return out;
  };
  const auto terms = walk(false), boxed = walk(true);
  EXPECT_EQ(terms, boxed);
  EXPECT_EQ(terms.front(), boxed.front());
  EXPECT_EQ(terms.back().first, kTerminated);
  EXPECT_EQ(ix.rows(clauses(false)), ix.rows(clauses(true)));
}

TEST(TermQuery, FastFieldThatIsNotIndexed) {
  TestIndex ix;
  for (int i = 0; i < 50; ++i) ix.add(i, "w", "", static_cast<uint64_t>(i % 7));
  ix.commit();
  TermQuery q(Term::from_field_u64(kRank, 3), IndexRecordOption::Basic);
  EXPECT_EQ(ix.rows(q), (Rows{3, 10, 17, 24, 31, 38, 45}));
  auto scored = q.weight(EnableScoring::enabled_from_searcher(ix.searcher()));
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().display(), "Schema error: 'Field \"rank\" is not indexed.'");
  TermQuery none(Term::from_field_text(kBody, "w"), IndexRecordOption::Basic);
  EXPECT_EQ(ix.rows(none).size(), 50u);
}

TEST(AutomatonQueries, FuzzyRegexAndSets) {
  TestIndex ix;
  const char* docs[] = {"abc", "abd", "bac", "xabc", "cab", "zzz"};
  for (int i = 0; i < 6; ++i) ix.add(i, docs[i]);
  ix.commit();
  EXPECT_EQ(search_rows(ix, FuzzyTermQuery(body("abc"), 1, false)), (Rows{0, 1, 3}));
  EXPECT_EQ(search_rows(ix, FuzzyTermQuery(body("abc"), 1, true)), (Rows{0, 1, 2, 3}));
  EXPECT_EQ(search_rows(ix, FuzzyTermQuery(body("ab"), 0, false, true)), (Rows{0, 1}));
  auto bad = FuzzyTermQuery(body("abc"), 3, false)
                 .weight(EnableScoring::disabled_from_schema(ix.index().schema()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a "
            "value less than 3'");
  auto num = FuzzyTermQuery(Term::from_field_u64(kNum, 3), 1, false)
                 .weight(EnableScoring::disabled_from_schema(ix.index().schema()));
  ASSERT_FALSE(num.ok());
  EXPECT_EQ(num.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  EXPECT_EQ(search_rows(ix, RegexQuery::from_pattern("a.[cd]", kBody).value()), (Rows{0, 1}));
  EXPECT_EQ(search_rows(ix, RegexQuery::from_pattern("q.*", kBody).value()), (Rows{}));
  EXPECT_EQ(search_rows(ix, TermSetQuery({body("zzz"), body("abc"), body("zzz")})), (Rows{0, 5}));
  EXPECT_EQ(search_rows(ix, *parse(ix, "body: IN [cab bac nope]")), (Rows{2, 4}));
  EXPECT_EQ(search_rows(ix, TermSetQuery({})), (Rows{}));
  for (const auto& [row, score] : ix.search(FuzzyTermQuery(body("abc"), 1, false), 10)) {
    EXPECT_EQ(score, 1.0f) << row;
  }
}

TEST(QueryParser, ErrorsOfLeaves) {
  TestIndex ix;
  ix.add(0, "a");
  ix.commit();
  QueryParser p(ix.index().schema(), {kBody}, ix.index().tokenizers());
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"(a", "Syntax Error: (a"},
      {"-a", "Invalid query: Only excluding terms given"},
      {"-a -b", "Invalid query: Only excluding terms given"},
      {"nofield:a", "Field does not exist: 'nofield'"},
      {"title:\"a b\"", "The field 'title' does not have positions indexed"},
      {"\"a\"*",
       "The phrase '\"a\"' does not produce at least two terms using the tokenizer "
       "'\"default\"'"},
      {"num:x", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"num:-7", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"num:+", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"[a TO b]", "Unsupported query: Range query need to target a specific field."},
      {"body:[\"a b\" TO c]", ""},
      {"/a/", "Unsupported query: Regex queries are not allowed."},
  };
  for (const auto& c : cases) {
    auto q = p.parse_query(c.text);
    ASSERT_FALSE(q.ok()) << c.text;
    if (*c.error) EXPECT_EQ(q.error().display(), c.error) << c.text;
  }
  QueryParser none(ix.index().schema(), {}, ix.index().tokenizers());
  EXPECT_EQ(none.parse_query("a").error().display(),
            "No default field declared and no field specified in query");
  for (const char* ok : {"a -b", "num:+7", "", "a^1.00000001", "a^2"}) {
    EXPECT_TRUE(p.parse_query(ok).ok()) << ok;
  }
  EXPECT_EQ(p.parse_query("").value()->debug(), "EmptyQuery");
  EXPECT_EQ(p.parse_query("a^1.00000001").value()->debug().rfind("TermQuery", 0), 0u);
  EXPECT_EQ(p.parse_query("a^2").value()->debug().rfind("Boost(", 0), 0u);
}

TEST(QueryParser, FieldBoostsWrapLiteralLeaves) {
  TestIndex ix;
  ix.add(0, "a", "a");
  ix.add(1, "a", "b");
  ix.commit();
  QueryParser p(ix.index().schema(), {kBody, kTitle}, ix.index().tokenizers());
  p.set_field_boost(kTitle, 3.0f);
  auto q = p.parse_query("a").value();
  EXPECT_NE(q->debug().find("Boost(query=TermQuery"), std::string::npos);
  auto hits = ix.search(*q, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, 0);
}

TEST(QueryParser, ConjunctionByDefault) {
  TestIndex ix;
  const char* docs[] = {"abc", "abd", "abc abd", "zzz"};
  for (int i = 0; i < 4; ++i) ix.add(i, docs[i]);
  ix.commit();
  QueryParser p(ix.index().schema(), {kBody}, ix.index().tokenizers());
  EXPECT_EQ(search_rows(ix, *p.parse_query("abc abd").value()), (Rows{0, 1, 2}));
  p.set_conjunction_by_default();
  struct Case {
    const char* text;
    Rows rows;
  } cases[] = {
      {"abc abd", {2}},
      {"abc OR zzz", {0, 2, 3}},
      {"abc -abd", {0}},
      {"(abc OR abd) zzz", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_rows(ix, *p.parse_query(c.text).value()), c.rows) << c.text;
}

TEST(QueryParser, FuzzyFields) {
  TestIndex ix;
  const char* docs[] = {"abc", "abd", "bac", "abcd abc", "zzz"};
  for (int i = 0; i < 5; ++i) ix.add(i, docs[i], docs[i]);
  ix.commit();
  QueryParser p(ix.index().schema(), {kBody}, ix.index().tokenizers());
  p.set_field_fuzzy(kBody, false, 1, true);
  auto q = p.parse_query("abc").value();
  EXPECT_EQ(q->debug().rfind("FuzzyTermQuery", 0), 0u) << q->debug();
  EXPECT_EQ(search_rows(ix, *q), (Rows{0, 1, 2, 3}));
  // Only single terms of the configured field turn fuzzy.
  EXPECT_EQ(search_rows(ix, *p.parse_query("title:abc").value()), (Rows{0, 3}));
  EXPECT_EQ(search_rows(ix, *p.parse_query("\"abcd abc\"").value()), (Rows{3}));
  // A later setting of the same field replaces the earlier one.
  p.set_field_fuzzy(kBody, true, 0, false);
  EXPECT_EQ(search_rows(ix, *p.parse_query("ab").value()), (Rows{0, 1, 3}));
  p.set_field_fuzzy(kBody, false, 3, false);
  auto far = p.parse_query("abc").value()->count(ix.searcher());
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().display(),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a "
            "value less than 3'");
}

TEST(QueryParser, RegexLeavesWhenAllowed) {
  TestIndex ix;
  const char* docs[] = {"abc", "abd", "bac", "abcd abc"};
  for (int i = 0; i < 4; ++i) ix.add(i, docs[i]);
  ix.commit();
  QueryParser p(ix.index().schema(), {kBody}, ix.index().tokenizers());
  EXPECT_EQ(p.parse_query("body:/a.c/").error().display(),
            "Unsupported query: Regex queries are not allowed.");
  p.set_allow_regexes();
  struct Case {
    const char* text;
    const char* error;  // a prefix of the display form
  } refused[] = {
      {"/a.c/", "Unsupported query: Regex query need to target a specific field."},
      {"nofield:/a.c/", "Field does not exist: 'nofield'"},
      {"num:/a.c/", "Unsupported query: Regex query only supported on text fields"},
      {"body:/a(/", "Unsupported query: Invalid regex: "},
      {"body:/(a|b/", "Unsupported query: Invalid regex: "},
  };
  for (const auto& c : refused) {
    auto q = p.parse_query(c.text);
    ASSERT_FALSE(q.ok()) << c.text;
    EXPECT_EQ(q.error().display().rfind(c.error, 0), 0u) << c.text << ": " << q.error().display();
  }
  EXPECT_EQ(search_rows(ix, *p.parse_query("body:/a.[cd]/").value()), (Rows{0, 1, 3}));
  EXPECT_EQ(search_rows(ix, *p.parse_query("body:/a.c/ OR body:/ba./").value()), (Rows{0, 2, 3}));
  // Field boosts leave regex leaves alone.
  p.set_field_boost(kBody, 3.0f);
  for (const auto& [row, score] : ix.search(*p.parse_query("body:/a.[cd]/").value(), 10)) {
    EXPECT_EQ(score, 1.0f) << row;
  }
}

TEST(Search, LimitZeroIsAnInvalidArgument) {
  TestIndex ix;
  ix.add(0, "a");
  ix.commit();
  auto r = ix.searcher().search(*term("a"), TopDocs::with_limit(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "An invalid argument was passed: 'Limit must be greater than 0'");
}

TEST(Search, ExplainsMatchesAndRefusesOthers) {
  TestIndex ix;
  ix.add(0, "a b");
  ix.add(1, "c");
  ix.commit();
  Searcher s = ix.searcher();
  auto q = parse(ix, "a OR b");
  auto e = q->explain(s, DocAddress{0, 0});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->description, "BooleanClause. sum of ...");
  EXPECT_EQ(e->details.size(), 2u);
  auto miss = q->explain(s, DocAddress{0, 1});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().display(),
            "An invalid argument was passed: 'Document #(1) does not match'");
}

}  // namespace
}  // namespace ombry::fulltext
