// The relevance judge of context assembly: asks a decision back-end, for
// each candidate text of a source, how relevant it is to the query and
// whether a one-line summary would lose a detail the query needs. Candidates
// travel in requests whose state stays within a size bound; requests go out
// one at a time on the caller's thread. No state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/decide/wire.h"

namespace ombry_cal::judge {

using ombry_core::decide::DecideError;
using ombry_core::decide::DecideRequest;
using ombry_core::decide::DecisionBackend;
using ombry_core::decide::Duration;

inline constexpr std::size_t kMaxCandidateChars = 600;
inline constexpr std::size_t kMaxStateBytes = 112000;
// Below this, a calibrated judge's candidate is rejected.
inline constexpr float kMinRelevance = 0.1F;

struct Judgment {
  float relevance = 0;  // 0..=1: the score answer over 3
  float verbatim = 0;   // 0..=1: the summary question's probability
};

struct JudgeProvenance {
  std::string providers;  // distinct, first-seen order, joined by ","
  std::string modes;
  std::uint64_t latency_ms = 0;
  std::uint32_t decisions = 0;
  bool calibrated = true;  // every decision calibrated; true with none
};

struct Judgments {
  std::vector<Judgment> judgments;  // one per candidate, in input order
  JudgeProvenance provenance;
};

// The longest prefix holding at most `max` characters, cut on a boundary.
std::string_view cap_chars(std::string_view text, std::size_t max);

// (first candidate index, request) batches covering the candidates in order.
std::vector<std::pair<std::size_t, DecideRequest>> disclosure_requests(
    std::string_view query, const std::vector<std::string>& candidates);

// The back-end's errors pass through unchanged; a bad answer is DEC-E003, a
// budget spent before a request could go out DEC-E004.
ombry::Result<Judgments, DecideError> judge_candidates(const DecisionBackend& decider,
                                                       std::string_view query,
                                                       const std::vector<std::string>& candidates,
                                                       std::optional<Duration> budget);

// Indices by relevance, highest first; ties keep index order.
std::vector<std::size_t> by_relevance_desc(const std::vector<Judgment>& judgments);

}  // namespace ombry_cal::judge
