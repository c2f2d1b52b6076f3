// The query grammar: turns the text of a full-text query into a user
// syntax tree of clauses (each with an optional occurrence), leaves
// (literal, all, range, set, exists, regular expression) and boosts. It
// knows nothing of the schema. A backtracking recursive-descent parser in
// which every production either succeeds or consumes nothing; nesting is
// capped, so hostile input fails as a syntax error, never deep recursion.
// The failure carries no detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fulltext/occur.h"

namespace ombry::fulltext::grammar {

// Deepest nesting of groups, NOT chains and boosts the grammar accepts.
inline constexpr size_t kMaxNesting = 100;

enum class Delimiter : uint8_t { SingleQuotes, DoubleQuotes, NoDelimiter };

struct UserInputBound {
  enum class Kind : uint8_t { Inclusive, Exclusive, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string text;
  bool operator==(const UserInputBound&) const = default;
};

struct UserInputLiteral {
  std::optional<std::string> field_name;
  std::string phrase;
  Delimiter delimiter = Delimiter::NoDelimiter;
  uint32_t slop = 0;
  bool prefix = false;
  bool operator==(const UserInputLiteral&) const = default;
};

struct UserInputLeaf {
  enum class Kind : uint8_t { Literal, All, Range, Set, Exists, Regex };
  Kind kind = Kind::All;
  UserInputLiteral literal;           // Literal
  std::optional<std::string> field;   // Range, Set, Exists (always set), Regex
  UserInputBound lower, upper;        // Range
  std::vector<std::string> elements;  // Set
  std::string pattern;                // Regex
  bool operator==(const UserInputLeaf&) const = default;
};

struct ClauseEntry;

struct UserInputAst {
  enum class Kind : uint8_t { Clause, Leaf, Boost };
  Kind kind = Kind::Clause;
  std::vector<ClauseEntry> clauses;  // Clause
  std::vector<UserInputLeaf> leaf;   // Leaf: exactly one
  std::vector<UserInputAst> inner;   // Boost: exactly one
  double boost = 1.0;

  static UserInputAst empty_query();
  static UserInputAst make_leaf(UserInputLeaf l);
  static UserInputAst make_boost(UserInputAst a, double boost);
  static UserInputAst make_clause(std::vector<ClauseEntry> c);
  bool operator==(const UserInputAst& o) const;
  // Gives the field to every leaf that has none (an all leaf becomes exists).
  void set_default_field(const std::string& name);
  // A compact text form for tests and debugging.
  std::string debug() const;
};

struct ClauseEntry {
  std::optional<Occur> occur;
  UserInputAst ast;
  bool operator==(const ClauseEntry& o) const { return occur == o.occur && ast == o.ast; }
};

inline UserInputAst UserInputAst::empty_query() { return {}; }

// The whole text as a tree, or nothing when it does not parse.
std::optional<UserInputAst> parse_query(std::string_view text);
// The same; when the text does not parse, `error_offset` is the byte offset
// where it stops parsing (the furthest character the grammar examined).
std::optional<UserInputAst> parse_query(std::string_view text, std::size_t& error_offset);

}  // namespace ombry::fulltext::grammar
