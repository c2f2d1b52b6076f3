#include "store/expand.h"

#include <set>
#include <utility>

#include "core/unicode.h"

namespace ombry_store {

namespace {

struct Synonyms {
  std::string_view word;
  std::vector<std::string_view> alternatives;
};

const std::vector<Synonyms>& synonym_table() {
  static const std::vector<Synonyms> table = {
      {"buy", {"purchase"}},
      {"bought", {"purchase"}},
      {"purchase", {"buy"}},
      {"purchased", {"purchase"}},
      {"car", {"vehicle"}},
      {"automobile", {"vehicle"}},
      {"vehicle", {"car"}},
      {"kid", {"child", "children"}},
      {"kids", {"child", "children"}},
      {"child", {"child", "children"}},
      {"job", {"work", "employer"}},
      {"big", {"large"}},
      {"small", {"little"}},
      {"cell", {"mobile", "phone"}},
      {"cellphone", {"mobile", "phone"}},
      {"mobile", {"cell", "phone"}},
      {"phone", {"cell", "mobile", "telephone"}},
      {"email", {"mail"}},
      {"e-mail", {"mail"}},
      {"home", {"residence", "address"}},
      {"house", {"residence", "address"}},
      {"doctor", {"doctor", "physician"}},
      {"physician", {"doctor", "physician"}},
      {"spouse", {"wife", "husband", "partner"}},
      {"birthday", {"birthdate", "born"}},
  };
  return table;
}

const std::vector<std::string_view>* synonyms_of(std::string_view word) {
  for (const auto& s : synonym_table()) {
    if (s.word == word) return &s.alternatives;
  }
  return nullptr;
}

bool alnum_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto d = ombry_core::unicode::decode_utf8(text, pos);
  len = d ? d->len : 1;
  return d && ombry_core::unicode::is_alphanumeric(d->cp);
}

// Leading and trailing characters that are not alphanumeric go.
std::string_view strip(std::string_view piece) {
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t len = 1;
    if (alnum_at(piece, start, len)) break;
    start += len;
  }
  std::size_t end = start;
  std::size_t last_alnum_end = start;
  while (end < piece.size()) {
    std::size_t len = 1;
    if (alnum_at(piece, end, len)) last_alnum_end = end + len;
    end += len;
  }
  return piece.substr(start, last_alnum_end - start);
}

std::vector<std::string> words_of(std::string_view query) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t piece_start = 0;
  auto flush = [&](std::size_t end) {
    if (end > piece_start) {
      std::string_view w = strip(query.substr(piece_start, end - piece_start));
      if (!w.empty()) words.push_back(ombry_core::unicode::to_lower(w));
    }
  };
  while (pos < query.size()) {
    const auto d = ombry_core::unicode::decode_utf8(query, pos);
    const std::size_t len = d ? d->len : 1;
    if (d && ombry_core::unicode::is_white_space(d->cp)) {
      flush(pos);
      piece_start = pos + len;
    }
    pos += len;
  }
  flush(query.size());
  return words;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string stem(const std::string& w) {
  if (w.size() > 5 && ends_with(w, "ing")) return w.substr(0, w.size() - 3);
  if (w.size() >= 5 && (ends_with(w, "ed") || ends_with(w, "es"))) return w.substr(0, w.size() - 2);
  if (w.size() >= 4 && ends_with(w, "s")) return w.substr(0, w.size() - 1);
  return w;
}

}  // namespace

std::vector<std::string> EnglishExpander::expand(std::string_view query) const {
  std::vector<std::string> out;
  const std::vector<std::string> words = words_of(query);
  if (words.empty()) return out;
  std::set<std::string> seen{join(words)};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto* alternatives = synonyms_of(words[i]);
    if (!alternatives) continue;
    for (std::string_view alt : *alternatives) {
      std::vector<std::string> variant = words;
      variant[i] = std::string(alt);
      std::string text = join(variant);
      if (!seen.insert(text).second) continue;
      out.push_back(std::move(text));
      if (out.size() >= max_expansions_) return out;
    }
  }
  std::vector<std::string> stemmed;
  stemmed.reserve(words.size());
  for (const std::string& w : words) stemmed.push_back(stem(w));
  if (std::string text = join(stemmed); !seen.contains(text)) out.push_back(std::move(text));
  if (out.size() > max_expansions_) out.resize(max_expansions_);
  return out;
}

}  // namespace ombry_store
