// Text analysis: tokenizers cut text into positioned tokens, token filters
// drop or rewrite them, and a `TokenizerManager` is a shared, named registry
// of analyzers. Each tokenizer owns one token that its stream rewrites in
// place, so a tokenizer serves one stream at a time; `get` hands every user
// its own copy of an analyzer. Streams borrow the text they were started on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombry::fulltext {

struct Token {
  uint64_t offset_from = 0;
  uint64_t offset_to = 0;
  uint64_t position = UINT64_MAX;
  std::string text;
  uint64_t position_length = 1;

  void reset() {
    offset_from = offset_to = 0;
    position = UINT64_MAX;
    position_length = 1;
    text.clear();
  }
  bool operator==(const Token&) const = default;
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  const Token* next() { return advance() ? &token() : nullptr; }
  void process(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  virtual std::unique_ptr<TokenStream> box_token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

class SimpleTokenizer;
class WhitespaceTokenizer;
class RawTokenizer;

// A tokenizer chain behind one handle; copies clone the chain.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> t) : t_(std::move(t)) {}
  TextAnalyzer(const TextAnalyzer& o) : t_(o.t_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& o) {
    if (this != &o) t_ = o.t_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;
  std::unique_ptr<TokenStream> token_stream(std::string_view text) {
    return t_->box_token_stream(text);
  }
  // Every token's text, for tests and simple callers.
  std::vector<Token> tokens(std::string_view text);

 private:
  std::unique_ptr<BoxableTokenizer> t_;
};

std::unique_ptr<BoxableTokenizer> simple_tokenizer();
std::unique_ptr<BoxableTokenizer> whitespace_tokenizer();
std::unique_ptr<BoxableTokenizer> raw_tokenizer();
// Grams of min_gram..max_gram characters; min_gram 0 stops the stream start.
std::unique_ptr<BoxableTokenizer> ngram_tokenizer(size_t min_gram, size_t max_gram,
                                                  bool prefix_only);
// Over a facet's encoded path: the root, every ancestor, the facet.
std::unique_ptr<BoxableTokenizer> facet_tokenizer();
std::unique_ptr<TokenStream> pre_tokenized_stream(PreTokenizedString s);

enum class Language : uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};

std::unique_ptr<BoxableTokenizer> remove_long_filter(std::unique_ptr<BoxableTokenizer> inner,
                                                     uint64_t limit);
std::unique_ptr<BoxableTokenizer> lower_caser(std::unique_ptr<BoxableTokenizer> inner);
std::unique_ptr<BoxableTokenizer> stemmer(std::unique_ptr<BoxableTokenizer> inner,
                                          Language language);

// The per-character full lower-case mapping, without context rules.
void to_lowercase_unicode(std::string_view text, std::string& output);

class TokenizerManager {
 public:
  TokenizerManager() : state_(std::make_shared<State>()) {}
  // "raw", "default", "en_stem" and "whitespace".
  static TokenizerManager default_manager();
  void register_analyzer(const std::string& name, TextAnalyzer analyzer);
  std::optional<TextAnalyzer> get(const std::string& name) const;

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, TextAnalyzer> map;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ombry::fulltext
