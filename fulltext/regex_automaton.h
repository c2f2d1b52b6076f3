// A regular expression compiled into a DFA over UTF-8 bytes for term
// dictionary walks: a key matches when the whole key is matched. The
// pattern is parsed, compiled into a small Thompson program (Match, Jump,
// Split, Range instructions; each counts 24 bytes against the size limit)
// and turned into at most 1000 DFA states by subset construction, under a
// fixed work budget. Anchors, word boundaries, lazy repetitions and byte
// classes are refused. Immutable once built; shared by reference count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/fst.h"

namespace ombry::fulltext {

struct RegexInst {
  enum class Kind : uint8_t { Match, Jump, Split, Range, JumpHole, SplitHole };
  Kind kind = Kind::Match;
  uint32_t a = 0, b = 0;  // jump/split targets, or range low/high byte
  std::string debug() const;
};

class Regex final : public Automaton {
 public:
  static constexpr size_t kMaxStates = 1000;
  // Steps the subset construction may take (closure steps, instructions
  // scanned, cache comparisons); past it the build fails as if it had too
  // many states.
  static constexpr uint64_t kWorkBudget = 50'000'000;
  static Result<std::shared_ptr<const Regex>, std::string> with_size_limit(size_t limit,
                                                                           std::string pattern);
  static Result<std::shared_ptr<const Regex>, std::string> create(std::string pattern) {
    return with_size_limit(10 * (1 << 20), std::move(pattern));
  }

  // States are numbers; kDead (every bit set) is the dead state.
  static constexpr State kDead = ~State{0};
  State start() const override { return 0; }
  State accept(State s, uint8_t b) const override {
    return s == kDead ? kDead : states_[s].next[b];
  }
  bool is_match(State s) const override { return s != kDead && states_[s].match; }
  bool is_alive(State s) const override { return s != kDead; }

  bool matches(std::string_view key) const;
  const std::string& pattern() const { return pattern_; }
  const std::vector<RegexInst>& program() const { return insts_; }
  size_t num_states() const { return states_.size(); }
  std::string debug() const;

 private:
  struct DfaState {
    std::vector<uint32_t> insts;
    std::array<State, 256> next;
    bool match = false;
  };
  std::string pattern_;
  std::vector<RegexInst> insts_;
  std::vector<DfaState> states_;
};

}  // namespace ombry::fulltext
