#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fulltext/levenshtein.h"
#include "fulltext/regex_automaton.h"

namespace ombry::fulltext {
namespace {

std::string program(const Regex& r) {
  std::string s;
  for (const auto& i : r.program()) s += i.debug() + "; ";
  return s;
}

TEST(Regex, CompilesSmallPrograms) {
  struct Case {
    const char* pattern;
    const char* program;
  } cases[] = {
      {"", "Match; "},
      {"a{3}", "RANGE 61-61; RANGE 61-61; RANGE 61-61; Match; "},
      {"a{2,4}",
       "RANGE 61-61; RANGE 61-61; SPLIT 3, 6; RANGE 61-61; SPLIT 5, 6; RANGE 61-61; Match; "},
      {"[a-c]", "RANGE 61-63; Match; "},
      {"\xC3\xA9", "RANGE C3-C3; RANGE A9-A9; Match; "},
      {"a|b", "SPLIT 1, 3; RANGE 61-61; JUMP 4; RANGE 62-62; Match; "},
      {"a*", "SPLIT 1, 3; RANGE 61-61; JUMP 0; Match; "},
  };
  for (const auto& c : cases) {
    auto r = Regex::create(c.pattern);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    EXPECT_EQ(program(**r), c.program) << c.pattern;
  }
  EXPECT_EQ((*Regex::create(""))->num_states(), 1u);
}

TEST(Regex, MatchesWholeKeysOnly) {
  struct Case {
    const char* pattern;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"", {""}, {"a"}},
      {"abc", {"abc"}, {"abcd", "xabc", "ab", ""}},
      {"a.c",
       {"abc",
        "a\xC3\xA9"
        "c"},
       {"ac", "a\nc"}},
      {"[^a]", {"b", "\xC3\xA9", "\xF0\x9F\x98\x80"}, {"a", "", "bb"}},
      {"\\d+", {"0", "123"}, {"", "12a"}},
      {"(foo|bar)baz", {"foobaz", "barbaz"}, {"baz", "foobarbaz"}},
      {"a*", {"", "a", "aaaa"}, {"b"}},
      {"colou?r", {"color", "colour"}, {"colouur"}},
      {"[\\x{100}-\\x{10FFFF}]", {"\xC4\x80", "\xF4\x8F\xBF\xBF"}, {"\xC3\xBF", "a"}},
      {"[^\\x00-\\x{10FFFF}]", {}, {"", "a", "\xC3\xA9"}},
      {"a[^\\x00-\\x{10FFFF}]?b", {"ab"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto r = Regex::create(c.pattern);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    for (const auto& y : c.yes) EXPECT_TRUE((*r)->matches(y)) << c.pattern << " ~ " << y;
    for (const auto& n : c.no) EXPECT_FALSE((*r)->matches(n)) << c.pattern << " !~ " << n;
  }
}

TEST(Regex, RefusesWhatTheAutomatonCannotServe) {
  const std::string empty_match = "Empty match operators are not allowed (hopefully temporary).";
  struct Case {
    const char* pattern;
    std::string error;
  } cases[] = {
      {"a+?", "Lazy reptition operators such as '+?' are not allowed."},
      {"a*?", "Lazy reptition operators such as '+?' are not allowed."},
      {"^a", empty_match},
      {"a$", empty_match},
      {"a\\b", empty_match},
      {"(?-u:\\xFF)", "Byte literals are not allowed."},
      {"(?a", ""},
      {"(a", ""},
      {"a)", ""},
      {"[a", ""},
      {"*a", ""},
  };
  for (const auto& c : cases) {
    auto r = Regex::create(c.pattern);
    ASSERT_FALSE(r.ok()) << c.pattern;
    if (!c.error.empty()) EXPECT_EQ(r.error(), c.error) << c.pattern;
  }
}

TEST(Regex, SizeAndStateLimits) {
  EXPECT_TRUE(Regex::with_size_limit(48, "ab").ok());
  auto big = Regex::with_size_limit(48, "abc");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Compiled regex exceeds size limit of 48 bytes");
  // "The tenth character from the end is an a" needs 2^10 states.
  auto many = Regex::create("(a|b)*a(a|b){9}");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error(), "Compiled regex exceeds size limit of 1000 states");
  auto fine = Regex::create("(a|b)*a(a|b){5}");
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE((*fine)->matches("bbbabbbbb"));
  EXPECT_FALSE((*fine)->matches("bbbbbbbbb"));
  // Deep nesting fails as a parse error, never as deep recursion.
  std::string deep(300, '(');
  deep += "a" + std::string(300, ')');
  EXPECT_FALSE(Regex::create(deep).ok());
}

// A pattern of few states, each of thousands of instructions (an
// alternation of about 14,000 single letters after (a|b)*a): the construction's
// work is in scanning and comparing those lists, not in closure steps, and
// the budget counts it, so the build stops early with the limit's error.
TEST(Regex, WorkBudgetCountsEveryStep) {
  const char* root = std::getenv("OMBRY_SOURCE_DIR");
  const std::string path = std::string(root ? root : OMBRY_SOURCE_DIR) +
                           "/fuzz/fulltext/corpus/fulltext_regex/slowcompile.bin";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string pattern((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pattern = pattern.substr(0, pattern.find('\0'));
  ASSERT_GT(pattern.size(), 20000u);
  for (size_t limit : {size_t{1} << 20, size_t{10} << 20}) {
    auto r = Regex::with_size_limit(limit, pattern);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Compiled regex exceeds size limit of 1000 states");
  }
  // The same shape, short, is well inside the budget.
  std::string small = "(a|b)*a(";
  for (int i = 0; i < 200; ++i) small += i ? "|a|b" : "a|b";
  auto ok = Regex::create(small + ")");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE((*ok)->matches("bbab"));
  EXPECT_FALSE((*ok)->matches("bbbb"));
}

TEST(Levenshtein, AcceptsWithinTheDistance) {
  struct Case {
    const char* text;
    uint8_t d;
    bool transposition, prefix;
    std::vector<std::string> yes, no;
  } cases[] = {
      {"abc",
       1,
       false,
       false,
       {"abc", "abd", "ab", "abcd", "xabc", "bc"},
       {"bac", "cab", "a", "abcde"}},
      {"abc", 1, true, false, {"bac", "acb", "abd"}, {"cab", "bca"}},
      {"abc", 0, false, false, {"abc"}, {"ab", "abcd", "abd"}},
      {"abc", 0, false, true, {"abc", "abcdef"}, {"ab", "xabc"}},
      {"abc", 1, false, true, {"abxdef", "ab", "abcz"}, {"xyz", "a"}},
      {"abc", 2, false, false, {"a", "xyabc", "cba"}, {"", "xyzabc"}},
      {"caf\xC3\xA9", 1, false, false, {"cafe", "caf", "caf\xC3\xA9s", "cafX"}, {"ca", "cafes"}},
      {"", 1, false, false, {"", "x", "\xC3\xA9"}, {"xy"}},
  };
  for (const auto& c : cases) {
    auto dfa = LevenshteinDfa::build(c.text, c.d, c.transposition, c.prefix);
    ASSERT_TRUE(dfa.ok()) << c.text;
    for (const auto& y : c.yes) EXPECT_TRUE(dfa->matches(y)) << c.text << " ~ " << y;
    for (const auto& n : c.no) EXPECT_FALSE(dfa->matches(n)) << c.text << " !~ " << n;
  }
  EXPECT_FALSE(LevenshteinDfa::build("\xFF", 1, false, false).ok());
}

// Checks the automaton against the textbook edit distance on every short
// key over a small alphabet.
TEST(Levenshtein, AgreesWithTheDynamicProgram) {
  auto distance = [](const std::string& a, const std::string& b, bool tr) {
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        if (tr && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  std::vector<std::string> keys{""};
  for (size_t len = 1; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const auto& k : keys)
      if (k.size() == len - 1)
        for (char c : {'a', 'b', 'c'}) next.push_back(k + c);
    keys.insert(keys.end(), next.begin(), next.end());
  }
  for (const char* text : {"abc", "abca", "ba"}) {
    for (uint8_t d : {0, 1, 2}) {
      for (bool tr : {false, true}) {
        auto dfa = LevenshteinDfa::build(text, d, tr, false);
        ASSERT_TRUE(dfa.ok());
        for (const auto& k : keys) {
          EXPECT_EQ(dfa->matches(k), distance(text, k, tr) <= d)
              << text << " d=" << int(d) << " tr=" << tr << " key=" << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ombry::fulltext
