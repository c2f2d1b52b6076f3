#include "cal/executor/hits.h"

#include "core/types/registry.h"

namespace ombry_cal {

namespace {

using Json = nlohmann::json;

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

Json score_breakdown_json(const ombry_store::ScoreBreakdown& b) {
  // An object keeps its keys in byte order; the writer of the payload lists
  // them in this order.
  Json out = Json::object();
  out["bm25_rank"] = opt(b.bm25_rank);
  out["vector_score"] = opt(b.vector_score);
  out["rrf_score"] = b.rrf_score;
  out["interference_penalty"] = opt(b.interference_penalty);
  out["recency_decay"] = opt(b.recency_decay);
  out["session_affinity"] = opt(b.session_affinity);
  out["subject_affinity"] = opt(b.subject_affinity);
  out["target_date_proximity"] = opt(b.target_date_proximity);
  out["supersession_demotion"] = opt(b.supersession_demotion);
  out["temporal_decay_boost"] = opt(b.temporal_decay_boost);
  out["final_score"] = b.final_score;
  return out;
}

std::vector<CalGrainResult> hits_to_grain_results(const std::vector<ombry_store::SearchHit>& hits) {
  namespace t = ombry_core::types;
  std::vector<CalGrainResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    CalGrainResult r;
    r.hash = h.hash.to_hex();
    auto kind = h.grain_kind > 11 ? t::GrainType::Trigger : static_cast<t::GrainType>(h.grain_kind);
    r.grain_type = std::string(t::as_str(kind));
    r.fields = Json::object();
    for (const auto& [name, value] : h.grain) r.fields[name] = value;
    if (h.superseded_by && !r.fields.contains("superseded_by")) {
      r.fields["superseded_by"] = h.superseded_by->to_hex();
    }
    if (h.breakdown) r.score_breakdown = score_breakdown_json(*h.breakdown);
    r.explanation = h.explanation;
    r.relative_time = h.relative_time;
    r.score = h.score;
    r.is_deterministic = false;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ombry_cal
