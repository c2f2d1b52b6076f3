#include "cal/facade/store_types.h"

namespace ombry_cal::facade {

Json RecallParams::to_json() const {
  Json o = Json::object();
  auto opt = [&](const char* k, const auto& v) {
    if (v) o[k] = *v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) o[k] = true;
  };
  opt("since", since);
  opt("until", until);
  opt("min_confidence", min_confidence);
  opt("limit", limit);
  opt("min_importance", min_importance);
  opt("min_score", min_score);
  opt("recency_weight", recency_weight);
  opt("session_coverage", session_coverage);
  opt("max_namespaces", max_namespaces);
  opt("session_affinity", session_affinity);
  opt("subject_affinity", subject_affinity);
  opt("session_census", session_census);
  opt("exhaustive", exhaustive);
  opt("rerank", rerank);
  opt("query", query);
  opt("subject", subject);
  opt("relation", relation);
  opt("object", object);
  opt("subjects", subjects);
  opt("relations", relations);
  opt("objects", objects);
  opt("namespace", namespace_);
  opt("scope_path", scope_path);
  opt("namespaces", namespaces);
  opt("user_id", user_id);
  opt("session_id", session_id);
  if (order) o["order"] = Json::array({order->first, order->second});
  opt("time", time);
  opt("required_tags", required_tags);
  opt("excluded_tags", excluded_tags);
  opt("subject_contains", subject_contains);
  opt("object_contains", object_contains);
  opt("entity", entity);
  if (diversity != 0.5F) o["diversity"] = diversity;
  flag("multi_hop", multi_hop);
  if (hops != 1) o["hops"] = hops;
  opt("current_only", current_only);
  opt("contradicted", contradicted);
  flag("contradiction_detection", contradiction_detection);
  flag("score_breakdown", score_breakdown);
  flag("provenance", provenance);
  flag("explanation", explanation);
  flag("conflict_resolution", conflict_resolution);
  flag("query_expansion", query_expansion);
  flag("dedup", dedup);
  flag("include_sources", include_sources);
  flag("annotate_relative_time", annotate_relative_time);
  flag("query_decompose", query_decompose);
  flag("aggregation_intent", aggregation_intent);
  flag("preference_enrichment", preference_enrichment);
  opt("grain_type", grain_type);
  return o;
}

Json AssemblyManifest::to_json() const {
  Json m = Json::object();
  m["budget"] = budget;
  m["dropped_hashes"] = dropped_hashes;
  m["included_hashes"] = included_hashes;
  m["query_sha256"] = query_sha256;
  m["rendered_sha256"] = rendered_sha256;
  m["sources"] = sources;
  return m;
}

}  // namespace ombry_cal::facade
