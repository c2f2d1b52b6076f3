// What a recall returns per grain: the scored hit with its decoded fields
// and, when the store ranks, the per-signal scores. Plain data, header only,
// so that the query language can read hits before the store exists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace ombry_store {

struct ScoreBreakdown {
  std::optional<std::uint64_t> bm25_rank;
  std::optional<double> vector_score;
  double rrf_score = 0.0;
  std::optional<double> interference_penalty;
  std::optional<double> recency_decay;
  std::optional<double> session_affinity;
  std::optional<double> subject_affinity;
  std::optional<double> target_date_proximity;
  std::optional<double> supersession_demotion;
  std::optional<double> temporal_decay_boost;
  double final_score = 0.0;
};

struct SearchHit {
  ombry_core::Hash hash;
  std::uint8_t grain_kind = 0;  // index into the kind table, 0 to 12
  double score = 0.0;
  std::map<std::string, ombry_core::Json> grain;  // decoded fields by full name
  std::optional<std::string> explanation;
  std::optional<std::string> relative_time;
  std::optional<ombry_core::Hash> superseded_by;
  // Set only when history was asked for: whether a later grain replaced it.
  std::optional<bool> superseded;
  std::optional<ScoreBreakdown> breakdown;
};

}  // namespace ombry_store
