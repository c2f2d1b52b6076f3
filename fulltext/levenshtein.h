// Levenshtein automata over UTF-8 bytes: accepts the keys within an edit
// distance (0 to 2) of a text, edits counted in Unicode characters, with an
// optional transposition of adjacent characters counting one edit, and an
// optional prefix mode (every key that begins with a string within the
// distance). Built eagerly into a byte table; state 0 is dead. Immutable
// once built and shared by the segment tasks of a search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fulltext/fst.h"

namespace ombry::fulltext {

class LevenshteinDfa final : public Automaton {
 public:
  // The text must be valid UTF-8; false when it is not.
  static Result<LevenshteinDfa, std::string> build(std::string_view text, uint8_t distance,
                                                   bool transposition_cost_one, bool prefix);

  State start() const override { return initial_; }
  State accept(State s, uint8_t b) const override { return table_[s * 256 + b]; }
  bool is_match(State s) const override { return match_[s] != 0; }
  bool is_alive(State s) const override { return s != 0; }
  size_t num_states() const { return match_.size(); }

  // Whether the whole key is accepted.
  bool matches(std::string_view key) const;

 private:
  uint32_t initial_ = 0;
  std::vector<uint32_t> table_;
  std::vector<uint8_t> match_;
};

// Splits a UTF-8 text into scalar values; false on invalid UTF-8.
bool decode_utf8(std::string_view text, std::u32string& out);

}  // namespace ombry::fulltext
