#include <gtest/gtest.h>

#include "fulltext/tokenizer.h"

namespace ombry::fulltext {
namespace {

struct T {
  std::string text;
  uint64_t from, to, pos;
};

std::vector<T> run(std::unique_ptr<BoxableTokenizer> tok, std::string_view text) {
  TextAnalyzer a(std::move(tok));
  std::vector<T> out;
  for (const auto& t : a.tokens(text))
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  return out;
}

std::vector<std::string> texts(TextAnalyzer a, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& t : a.tokens(text)) out.push_back(t.text);
  return out;
}

bool operator==(const T& a, const T& b) {
  return a.text == b.text && a.from == b.from && a.to == b.to && a.pos == b.pos;
}

TEST(Tokenizers, SimpleWhitespaceRaw) {
  EXPECT_EQ(run(simple_tokenizer(), "Hello, World!"),
            (std::vector<T>{{"Hello", 0, 5, 0}, {"World", 7, 12, 1}}));
  EXPECT_EQ(texts(TextAnalyzer(simple_tokenizer()), "na\xc3\xafve x\xc2\xb2 e-mail"),
            (std::vector<std::string>{"na\xc3\xafve", "x\xc2\xb2", "e", "mail"}));
  EXPECT_EQ(texts(TextAnalyzer(whitespace_tokenizer()), "a\tb"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(TextAnalyzer(whitespace_tokenizer()),
                  "a\xc2\xa0"
                  "b a\x0b"
                  "b"),
            (std::vector<std::string>{"a\xc2\xa0"
                                      "b",
                                      "a\x0b"
                                      "b"}));
  EXPECT_TRUE(run(simple_tokenizer(), "").empty());
  EXPECT_TRUE(run(whitespace_tokenizer(), "").empty());
  EXPECT_EQ(run(raw_tokenizer(), ""), (std::vector<T>{{"", 0, 0, 0}}));
  EXPECT_EQ(run(raw_tokenizer(), "a b"), (std::vector<T>{{"a b", 0, 3, 0}}));
  // Invalid UTF-8 separates tokens and never stops the stream.
  EXPECT_EQ(texts(TextAnalyzer(simple_tokenizer()),
                  "ab\xff"
                  "cd"),
            (std::vector<std::string>{"ab", "cd"}));
}

TEST(Tokenizers, Ngrams) {
  EXPECT_EQ(run(ngram_tokenizer(2, 3, false), "hello"), (std::vector<T>{{"he", 0, 2, 0},
                                                                        {"hel", 0, 3, 0},
                                                                        {"el", 1, 3, 0},
                                                                        {"ell", 1, 4, 0},
                                                                        {"ll", 2, 4, 0},
                                                                        {"llo", 2, 5, 0},
                                                                        {"lo", 3, 5, 0}}));
  EXPECT_EQ(run(ngram_tokenizer(2, 3, true), "hello"),
            (std::vector<T>{{"he", 0, 2, 0}, {"hel", 0, 3, 0}}));
  EXPECT_EQ(run(ngram_tokenizer(1, 2, false), "h\xc3\xa9"),
            (std::vector<T>{{"h", 0, 1, 0}, {"h\xc3\xa9", 0, 3, 0}, {"\xc3\xa9", 1, 3, 0}}));
  EXPECT_TRUE(run(ngram_tokenizer(2, 3, false), "h").empty());
  EXPECT_TRUE(run(ngram_tokenizer(3, 2, false), "hello").empty());
  EXPECT_TRUE(run(ngram_tokenizer(1, 3, false), "").empty());
  EXPECT_DEATH((void)run(ngram_tokenizer(0, 2, false), "x"), "assertion failed: min_gram > 0");
}

TEST(Tokenizers, FacetAndPreTokenized) {
  EXPECT_EQ(texts(TextAnalyzer(facet_tokenizer()), std::string("a\0b", 3)),
            (std::vector<std::string>{"", "a", std::string("a\0b", 3)}));
  EXPECT_EQ(texts(TextAnalyzer(facet_tokenizer()), ""), (std::vector<std::string>{""}));
  PreTokenizedString p{"x y", {{0, 1, 0, "x", 1}, {2, 3, 5, "y", 2}}};
  auto s = pre_tokenized_stream(p);
  ASSERT_TRUE(s->advance());
  ASSERT_TRUE(s->advance());
  EXPECT_EQ(s->token().position, 5u);
  EXPECT_EQ(s->token().position_length, 2u);
  EXPECT_FALSE(s->advance());
  auto fresh = pre_tokenized_stream(p);
  EXPECT_DEATH((void)fresh->token(), "TokenStream not initialized");
}

TEST(Filters, DefaultSetAnalyzers) {
  auto m = TokenizerManager::default_manager();
  auto def = *m.get("default");
  EXPECT_EQ(texts(def, "Hello, World!"), (std::vector<std::string>{"hello", "world"}));
  std::string l39(39, 'A'), l40(40, 'B');
  auto toks = def.tokens(l39 + " " + l40 + " z");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].text, std::string(39, 'a'));
  EXPECT_EQ(toks[1].text, "z");
  EXPECT_EQ(toks[1].position, 2u);  // the dropped token leaves a gap
  std::string cyr;
  for (int i = 0; i < 20; ++i) cyr += "\xd0\x96";  // 20 letters, 40 bytes
  EXPECT_TRUE(texts(def, cyr).empty());
  EXPECT_EQ(texts(def,
                  "\xc3\x89"
                  "COLE"),
            (std::vector<std::string>{"\xc3\xa9"
                                      "cole"}));
  EXPECT_EQ(texts(def, "\xce\x9f\xce\x94\xce\x9f\xce\xa3"),
            (std::vector<std::string>{"\xce\xbf\xce\xb4\xce\xbf\xcf\x83"}));
  std::string out;
  to_lowercase_unicode("\xc4\xb0", out);
  EXPECT_EQ(out, "i\xcc\x87");
  auto stem = *m.get("en_stem");
  EXPECT_EQ(texts(stem, "Running Flies xyz"), (std::vector<std::string>{"run", "fli", "xyz"}));
  EXPECT_EQ(texts(*m.get("raw"), "A B"), (std::vector<std::string>{"A B"}));
  EXPECT_EQ(texts(*m.get("whitespace"), "A B"), (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(m.get("Default").has_value());
  m.register_analyzer("default", TextAnalyzer(raw_tokenizer()));
  EXPECT_EQ(texts(*m.get("default"), "A B"), (std::vector<std::string>{"A B"}));
  // Copies are private: two streams from two copies do not interfere.
  auto a1 = *m.get("whitespace");
  auto a2 = a1;
  auto s1 = a1.token_stream("x y");
  auto s2 = a2.token_stream("p q");
  ASSERT_TRUE(s1->advance());
  ASSERT_TRUE(s2->advance());
  EXPECT_EQ(s1->token().text, "x");
  EXPECT_EQ(s2->token().text, "p");
}

}  // namespace
}  // namespace ombry::fulltext
