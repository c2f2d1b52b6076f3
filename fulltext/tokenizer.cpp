#include "fulltext/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <deque>
#include <mutex>

#include "fulltext/error.h"

namespace ombry::fulltext {

std::vector<Token> TextAnalyzer::tokens(std::string_view text) {
  std::vector<Token> out;
  auto s = token_stream(text);
  s->process([&](const Token& t) { out.push_back(t); });
  return out;
}

namespace {

// Decodes the code point at text[i], advancing i; invalid bytes count as one
// non-token character each.
UChar32 next_char(std::string_view text, size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

bool is_alnum(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c < 0xAA) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_ascii_ws(UChar32 c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Runs of characters that `in_token` accepts, one token each.
class RunStream final : public TokenStream {
 public:
  RunStream(std::string_view text, Token& token, bool (*in_token)(UChar32))
      : text_(text), token_(token), in_token_(in_token) {}
  bool advance() override {
    while (pos_ < text_.size()) {
      size_t start = pos_;
      UChar32 c = next_char(text_, pos_);
      if (c >= 0 && in_token_(c)) {
        size_t end = pos_;
        while (pos_ < text_.size()) {
          size_t before = pos_;
          UChar32 d = next_char(text_, pos_);
          if (d < 0 || !in_token_(d)) {
            pos_ = before;
            break;
          }
          end = pos_;
        }
        token_.position += 1;  // wraps from the reset value to 0
        token_.offset_from = start;
        token_.offset_to = end;
        token_.text.assign(text_.substr(start, end - start));
        return true;
      }
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  Token& token_;
  bool (*in_token_)(UChar32);
  size_t pos_ = 0;
};

class RunTokenizer final : public BoxableTokenizer {
 public:
  explicit RunTokenizer(bool (*in_token)(UChar32)) : in_token_(in_token) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    token_.reset();
    return std::make_unique<RunStream>(text, token_, in_token_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<RunTokenizer>(*this);
  }

 private:
  bool (*in_token_)(UChar32);
  Token token_;
};

class OneTokenStream final : public TokenStream {
 public:
  explicit OneTokenStream(Token& t) : token_(t) {}
  bool advance() override {
    bool first = !done_;
    done_ = true;
    return first;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  Token& token_;
  bool done_ = false;
};

class RawTokenizerImpl final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    token_.reset();
    token_.position = 0;
    token_.offset_to = text.size();
    token_.text.assign(text);
    return std::make_unique<OneTokenStream>(token_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<RawTokenizerImpl>(*this);
  }

 private:
  Token token_;
};

class NgramStream final : public TokenStream {
 public:
  NgramStream(std::string_view text, Token& token, size_t min_gram, size_t max_gram,
              bool prefix_only)
      : text_(text), token_(token), min_(min_gram), prefix_only_(prefix_only) {
    memory_.reserve(max_gram + 1);
    while (memory_.size() < max_gram + 1 && next_boundary()) memory_.push_back(*boundary_);
    empty_ = memory_.size() <= min_gram;
    len_ = min_gram;
    max_ = memory_.empty() ? 0 : memory_.size() - 1;
  }
  bool advance() override {
    if (empty_) return false;
    if (len_ > max_) {
      len_ = min_;
      if (next_boundary()) {
        memory_[cursor_] = *boundary_;
      } else {
        if (max_ == 0) return false;
        max_ -= 1;
      }
      cursor_ = (cursor_ + 1) % memory_.size();
    }
    if (max_ < min_) return false;
    size_t start = memory_[cursor_];
    size_t stop = memory_[(cursor_ + len_) % memory_.size()];
    len_ += 1;
    if (prefix_only_ && start > 0) return false;
    token_.position = 0;
    token_.offset_from = start;
    token_.offset_to = stop;
    token_.text.assign(text_.substr(start, stop - start));
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  // Character boundaries: 0, after each character, the end.
  bool next_boundary() {
    if (!boundary_) {
      boundary_ = 0;
      return true;
    }
    if (*boundary_ >= text_.size()) return false;
    size_t p = *boundary_;
    (void)next_char(text_, p);
    boundary_ = p;
    return true;
  }
  std::string_view text_;
  Token& token_;
  size_t min_;
  bool prefix_only_;
  std::vector<size_t> memory_;
  std::optional<size_t> boundary_;
  bool empty_ = false;
  size_t len_ = 0, max_ = 0, cursor_ = 0;
};

class NgramTokenizerImpl final : public BoxableTokenizer {
 public:
  NgramTokenizerImpl(size_t mn, size_t mx, bool p) : min_(mn), max_(mx), prefix_(p) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    token_.reset();
    if (min_ == 0) fatal("assertion failed: min_gram > 0");
    return std::make_unique<NgramStream>(text, token_, min_, max_, prefix_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<NgramTokenizerImpl>(*this);
  }

 private:
  size_t min_, max_;
  bool prefix_;
  Token token_;
};

class FacetStream final : public TokenStream {
 public:
  FacetStream(std::string_view text, Token& t) : text_(text), token_(t) {}
  bool advance() override {
    switch (state_) {
      case State::RootNotEmitted:
        state_ = text_.empty() ? State::Terminated : State::UpTo;
        up_to_ = 0;
        return true;
      case State::UpTo: {
        size_t k = text_.find('\0', up_to_ + 1);
        if (k == std::string_view::npos) {
          token_.text.append(text_.substr(up_to_));
          state_ = State::Terminated;
        } else {
          token_.text.append(text_.substr(up_to_, k - up_to_));
          up_to_ = k;
        }
        return true;
      }
      case State::Terminated:
        return false;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { RootNotEmitted, UpTo, Terminated };
  std::string_view text_;
  Token& token_;
  State state_ = State::RootNotEmitted;
  size_t up_to_ = 0;
};

class FacetTokenizerImpl final : public BoxableTokenizer {
 public:
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    token_.reset();
    token_.position = 0;
    return std::make_unique<FacetStream>(text, token_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<FacetTokenizerImpl>(*this);
  }

 private:
  Token token_;
};

class PreTokenizedStreamImpl final : public TokenStream {
 public:
  explicit PreTokenizedStreamImpl(PreTokenizedString s) : s_(std::move(s)) {}
  bool advance() override {
    ++idx_;
    return idx_ < static_cast<int64_t>(s_.tokens.size());
  }
  const Token& token() const override { return at(); }
  Token& token_mut() override { return at(); }

 private:
  Token& at() const {
    if (idx_ < 0) fatal("TokenStream not initialized. You should call advance() at least once.");
    if (idx_ >= static_cast<int64_t>(s_.tokens.size())) fatal("pre-tokenized stream is exhausted");
    return s_.tokens[static_cast<size_t>(idx_)];
  }
  mutable PreTokenizedString s_;
  int64_t idx_ = -1;
};

// ---------------------------------------------------------------- filters

class RemoveLongStream final : public TokenStream {
 public:
  RemoveLongStream(std::unique_ptr<TokenStream> inner, uint64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  bool advance() override {
    while (inner_->advance())
      if (inner_->token().text.size() < limit_) return true;
    return false;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;
  uint64_t limit_;
};

class RemoveLongTokenizer final : public BoxableTokenizer {
 public:
  RemoveLongTokenizer(std::unique_ptr<BoxableTokenizer> inner, uint64_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    return std::make_unique<RemoveLongStream>(inner_->box_token_stream(text), limit_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<RemoveLongTokenizer>(inner_->box_clone(), limit_);
  }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  uint64_t limit_;
};

class LowerCaserStream final : public TokenStream {
 public:
  LowerCaserStream(std::unique_ptr<TokenStream> inner, std::string& buf)
      : inner_(std::move(inner)), buf_(buf) {}
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& t = inner_->token_mut().text;
    bool ascii = true;
    for (unsigned char c : t) ascii &= c < 0x80;
    if (ascii) {
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    } else {
      to_lowercase_unicode(t, buf_);
      std::swap(t, buf_);
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;
  std::string& buf_;
};

class LowerCaserTokenizer final : public BoxableTokenizer {
 public:
  explicit LowerCaserTokenizer(std::unique_ptr<BoxableTokenizer> inner)
      : inner_(std::move(inner)) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    buf_.clear();
    return std::make_unique<LowerCaserStream>(inner_->box_token_stream(text), buf_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    auto c = std::make_unique<LowerCaserTokenizer>(inner_->box_clone());
    c->buf_ = buf_;
    return c;
  }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  std::string buf_;
};

const char* snowball_name(Language l) {
  static const char* kNames[] = {"arabic",    "danish",     "dutch",    "english",   "finnish",
                                 "french",    "german",     "greek",    "hungarian", "italian",
                                 "norwegian", "portuguese", "romanian", "russian",   "spanish",
                                 "swedish",   "tamil",      "turkish"};
  return kNames[static_cast<size_t>(l)];
}

class StemmerStream final : public TokenStream {
 public:
  StemmerStream(std::unique_ptr<TokenStream> inner, Language l)
      : inner_(std::move(inner)), stemmer_(sb_stemmer_new(snowball_name(l), "UTF_8")) {}
  ~StemmerStream() override {
    if (stemmer_) sb_stemmer_delete(stemmer_);
  }
  bool advance() override {
    if (!inner_->advance()) return false;
    if (!stemmer_) return true;  // a language the library lacks leaves tokens unchanged
    std::string& t = inner_->token_mut().text;
    const sb_symbol* out = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(t.data()),
                                           static_cast<int>(t.size()));
    if (out) {
      buf_.assign(reinterpret_cast<const char*>(out),
                  static_cast<size_t>(sb_stemmer_length(stemmer_)));
      std::swap(t, buf_);
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;
  sb_stemmer* stemmer_;
  std::string buf_;
};

class StemmerTokenizer final : public BoxableTokenizer {
 public:
  StemmerTokenizer(std::unique_ptr<BoxableTokenizer> inner, Language l)
      : inner_(std::move(inner)), lang_(l) {}
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    return std::make_unique<StemmerStream>(inner_->box_token_stream(text), lang_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<StemmerTokenizer>(inner_->box_clone(), lang_);
  }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  Language lang_;
};

}  // namespace

std::unique_ptr<BoxableTokenizer> simple_tokenizer() {
  return std::make_unique<RunTokenizer>(&is_alnum);
}
std::unique_ptr<BoxableTokenizer> whitespace_tokenizer() {
  return std::make_unique<RunTokenizer>(+[](UChar32 c) { return !is_ascii_ws(c); });
}
std::unique_ptr<BoxableTokenizer> raw_tokenizer() { return std::make_unique<RawTokenizerImpl>(); }
std::unique_ptr<BoxableTokenizer> ngram_tokenizer(size_t mn, size_t mx, bool prefix_only) {
  return std::make_unique<NgramTokenizerImpl>(mn, mx, prefix_only);
}
std::unique_ptr<BoxableTokenizer> facet_tokenizer() {
  return std::make_unique<FacetTokenizerImpl>();
}
std::unique_ptr<TokenStream> pre_tokenized_stream(PreTokenizedString s) {
  return std::make_unique<PreTokenizedStreamImpl>(std::move(s));
}
std::unique_ptr<BoxableTokenizer> remove_long_filter(std::unique_ptr<BoxableTokenizer> inner,
                                                     uint64_t limit) {
  return std::make_unique<RemoveLongTokenizer>(std::move(inner), limit);
}
std::unique_ptr<BoxableTokenizer> lower_caser(std::unique_ptr<BoxableTokenizer> inner) {
  return std::make_unique<LowerCaserTokenizer>(std::move(inner));
}
std::unique_ptr<BoxableTokenizer> stemmer(std::unique_ptr<BoxableTokenizer> inner, Language l) {
  return std::make_unique<StemmerTokenizer>(std::move(inner), l);
}

void to_lowercase_unicode(std::string_view text, std::string& output) {
  output.clear();
  output.reserve(std::max<size_t>(50, text.size()));
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    UChar32 c = next_char(text, i);
    if (c < 0) {
      output.append(text.substr(start, i - start));
      continue;
    }
    if (c < 0xC0) {
      output.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : text[start]);
      if (c >= 0x80) output.append(text.substr(start + 1, i - start - 1));
      continue;
    }
    // One character at a time: the full mapping without context rules.
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, c);
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lower, 8, in, in_len, "", &status);
    if (U_FAILURE(status) || n <= 0) {
      output.append(text.substr(start, i - start));
      continue;
    }
    char buf[32];
    int32_t blen = 0;
    UErrorCode s2 = U_ZERO_ERROR;
    u_strToUTF8(buf, sizeof buf, &blen, lower, n, &s2);
    if (U_FAILURE(s2)) {
      output.append(text.substr(start, i - start));
    } else {
      output.append(buf, static_cast<size_t>(blen));
    }
  }
}

TokenizerManager TokenizerManager::default_manager() {
  TokenizerManager m;
  m.register_analyzer("raw", TextAnalyzer(raw_tokenizer()));
  m.register_analyzer("default",
                      TextAnalyzer(lower_caser(remove_long_filter(simple_tokenizer(), 40))));
  m.register_analyzer("en_stem",
                      TextAnalyzer(stemmer(lower_caser(remove_long_filter(simple_tokenizer(), 40)),
                                           Language::English)));
  m.register_analyzer("whitespace", TextAnalyzer(whitespace_tokenizer()));
  return m;
}

void TokenizerManager::register_analyzer(const std::string& name, TextAnalyzer analyzer) {
  std::unique_lock g(state_->mu);
  state_->map.insert_or_assign(name, std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(const std::string& name) const {
  std::shared_lock g(state_->mu);
  auto it = state_->map.find(name);
  if (it == state_->map.end()) return std::nullopt;
  return it->second;
}

}  // namespace ombry::fulltext
