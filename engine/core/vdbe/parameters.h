// The parameters of a statement, numbered as the parser gave them: "?",
// "?N", ":name", "@name", "$name". A named parameter keeps the first name
// given to its index; an index first seen anonymous and later named becomes
// the named entry. Indexes are 1-based and never 0.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorda_core::vdbe {

struct Parameter {
  std::optional<std::string> name;  // absent: Indexed
  std::size_t index = 0;
  bool operator==(const Parameter&) const = default;
};

class Parameters {
 public:
  std::vector<Parameter> list;
  std::size_t next_index = 1;
  std::set<std::size_t> present;
  std::map<std::string, std::size_t> name_to_index;
  std::map<std::size_t, std::string> index_to_name;

  // An anonymous or "?N" parameter with index i.
  void push_index(std::size_t i);
  // A named parameter with index i (see the contract above); returns i.
  std::size_t push_named(std::string name, std::size_t i);
  // Removes entries whose index equals the previous entry's.
  void dedup_consecutive();

  // The number of parameters: the largest index in use.
  std::size_t count() const { return next_index - 1; }
  std::optional<std::size_t> index_of(std::string_view name) const;
  std::optional<std::string_view> name_of(std::size_t index) const;
  std::string debug() const;
};

}  // namespace qorda_core::vdbe
