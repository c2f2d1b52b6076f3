// Query expansion: a few rewritten queries that widen the text leg of a
// recall. The built-in expander knows a small table of English everyday
// synonyms and a crude suffix stripper; it needs no model and no data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombry_store {

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  // Expansion texts in search order; never the query itself.
  virtual std::vector<std::string> expand(std::string_view query) const = 0;
};

class EnglishExpander final : public QueryExpander {
 public:
  explicit EnglishExpander(std::size_t max_expansions) : max_expansions_(max_expansions) {}
  std::vector<std::string> expand(std::string_view query) const override;

 private:
  std::size_t max_expansions_;
};

}  // namespace ombry_store
