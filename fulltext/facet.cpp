#include "fulltext/facet.h"

namespace ombry::fulltext {

Result<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text[0] != '/') return err(FacetParseError{std::string(text)});
  std::string enc;
  size_t mark = 1;
  bool escaped = false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      enc.append(text.substr(mark, i - mark));
      mark = i + 1;
      escaped = true;
    } else if (c == '/') {
      enc.append(text.substr(mark, i - mark));
      enc.push_back('\0');
      mark = i + 1;
    }
  }
  if (mark < text.size()) enc.append(text.substr(mark));
  return Facet(std::move(enc));
}

std::string Facet::to_string() const {
  std::string out = "/";
  for (char c : encoded_) {
    if (c == '\0') {
      out += '/';
    } else {
      if (c == '\\' || c == '/') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace ombry::fulltext
