// The multi-source ASSEMBLE engine: runs the labelled sources one after
// another under an overall time limit, removes grains several sources
// found, caps the candidates, reserves room for pinned sources, shares the
// rest of the token budget, lets a decision back-end judge relevance when
// the facade offers one, and fits each source into its share. Runs on the
// caller's thread; keeps nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast.h"
#include "cal/executor/executor.h"

namespace ombry_cal::assemble {

inline constexpr std::uint64_t kOverallLimitMs = 10000;
inline constexpr std::size_t kGrainCap = 2000;
inline constexpr std::uint32_t kDefaultBudget = 4000;

using SourceResults = std::vector<std::pair<std::string, std::vector<CalGrainResult>>>;
using Clock = std::chrono::steady_clock;

bool condition_references_subject(const Condition& c);

// Without WITH dedup: by hash, the first occurrence in FROM order wins.
SourceResults dedup_by_hash(SourceResults results);
// WITH dedup(field): the source ranked first by PRIORITY keeps a repeat.
SourceResults dedup_across_sources(SourceResults results, const std::string& key_field,
                                   const std::optional<std::vector<PrioritySpec>>& priority);
// Caps the candidates at 2000; returns what it removed, by label.
std::map<std::string, std::vector<CalGrainResult>> apply_grain_cap(SourceResults& results,
                                                                   executor::Warnings& w);

class AssembleEngine {
 public:
  explicit AssembleEngine(const executor::CalExecutor& ex) : ex_(ex) {}
  // `now` is read for the time limits; tests pass their own clock.
  CalResult<CalResultPayload> execute(const AssembleStmt& s, const facade::CalStoreFacade& f,
                                      const CalQuery& q, executor::Warnings& w,
                                      std::function<Clock::time_point()> now = Clock::now) const;

 private:
  CalResult<SourceResults> run_sources(const AssembleStmt& s, const facade::CalStoreFacade& f,
                                       const CalQuery& q, executor::Warnings& w,
                                       Clock::time_point start,
                                       const std::function<Clock::time_point()>& now) const;
  const executor::CalExecutor& ex_;
};

}  // namespace ombry_cal::assemble
