// Hierarchical facet paths such as /electronics/phones. The encoded form
// joins the path's segments with 0x00 and holds no escapes; the text form
// starts with "/" and escapes "\" and "/" inside segments with "\".
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombry::fulltext {

struct FacetParseError {
  std::string text;
  std::string display() const { return "Failed to parse the facet string: '" + text + "'"; }
};

class Facet {
 public:
  static Facet root() { return Facet(""); }
  static Result<Facet, FacetParseError> from_text(std::string_view text);
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  const std::string& encoded() const { return encoded_; }
  std::string to_string() const;
  std::string debug() const { return "Facet(" + to_string() + ")"; }
  bool operator==(const Facet&) const = default;

 private:
  explicit Facet(std::string e) : encoded_(std::move(e)) {}
  std::string encoded_;
};

}  // namespace ombry::fulltext
