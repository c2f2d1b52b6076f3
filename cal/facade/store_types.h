// The records that pass between the query language and the store through
// the facade: the recall request, version and fork rows, erasure proofs,
// grant rows, and the saved template and query records. Plain data, header
// only, so the store can fill them without depending on the executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast.h"
#include "core/error.h"
#include "core/json.h"
#include "store/search_hit.h"

namespace ombry_cal::facade {

using ombry_core::Hash;
using ombry_core::Json;
using ombry_core::OmbryError;
using ombry_store::ScoreBreakdown;
using ombry_store::SearchHit;

// One recall request; every member absent or unset by default.
struct RecallParams {
  std::optional<std::int64_t> since;  // epoch ms
  std::optional<std::int64_t> until;
  std::optional<double> min_confidence;
  std::optional<std::uint64_t> limit;
  std::optional<double> min_importance;
  std::optional<double> min_score;
  std::optional<double> recency_weight;
  std::optional<std::uint32_t> session_coverage;
  std::optional<std::uint32_t> max_namespaces;
  std::optional<double> session_affinity;
  std::optional<double> subject_affinity;
  std::optional<Json> session_census;
  std::optional<Json> exhaustive;
  std::optional<std::string> rerank;  // the model name
  std::optional<std::string> query;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> object;
  std::optional<std::vector<std::string>> subjects;
  std::optional<std::vector<std::string>> relations;
  std::optional<std::vector<std::string>> objects;
  std::optional<std::string> namespace_;
  std::optional<std::string> scope_path;
  std::optional<std::vector<std::string>> namespaces;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::optional<std::pair<std::string, bool>> order;  // field, descending
  std::optional<std::string> time;
  std::optional<std::vector<std::string>> required_tags;
  std::optional<std::vector<std::string>> excluded_tags;
  std::optional<std::string> subject_contains;
  std::optional<std::string> object_contains;
  std::optional<std::string> entity;
  float diversity = 0.5F;
  bool multi_hop = false;
  std::uint8_t hops = 1;
  std::optional<bool> current_only;  // absent means true
  std::optional<bool> contradicted;
  bool contradiction_detection = false;
  bool score_breakdown = false;
  bool provenance = false;
  bool explanation = false;
  bool conflict_resolution = false;
  bool query_expansion = false;
  bool dedup = false;
  bool include_sources = false;
  bool annotate_relative_time = false;
  bool query_decompose = false;
  bool aggregation_intent = false;
  bool preference_enrichment = false;
  std::optional<std::uint8_t> grain_type;  // kind index; absent for every kind

  // A compact JSON form of the members that are set, for tests and logs.
  Json to_json() const;
};

struct VersionEntry {
  Hash hash;
  std::string object;
  std::int64_t created_at = 0;
  double confidence = 0.0;
  std::optional<Hash> superseded_by;
};

struct ForkGroupInfo {
  std::string namespace_;
  std::string subject;
  std::string relation;
  std::vector<std::string> heads;  // 64 lowercase hex each
};

struct ErasureProof {
  std::uint64_t count = 0;
  Json detail = Json::object();
};

struct SubjectReportResult {
  std::string subject;
  std::vector<std::string> identity_names;
  std::vector<Json> grains;
};

struct GrantRow {
  std::string hash;
  std::string principal;
  std::string object;
  std::optional<std::string> reason;
};

struct FieldInfo {
  std::string name;
  std::string type;
  bool filterable = false;
  bool sortable = false;
};

struct AddResult {
  std::vector<std::string> warnings;
  Hash hash;
  std::optional<std::uint64_t> extracted_count;
  std::optional<std::uint8_t> code;
};

// The ADD ... WITH flags the facade receives; 0 absent, 1 given.
struct AddOptions {
  std::uint8_t extract_event_date = 0;
  std::uint8_t auto_relate = 0;
  std::uint8_t sync = 0;
};

// What the assembly engine reports about one assembly.
struct AssemblyManifest {
  std::string query_sha256;
  std::vector<std::string> included_hashes;
  std::string rendered_sha256;
  Json budget;
  std::vector<std::string> dropped_hashes;
  Json sources;

  // The six members by name.
  Json to_json() const;
};

struct AccumulateResult {
  Hash old_hash;
  Hash new_hash;
};

struct TemplateListEntry {
  std::string name;
  std::string description;
  std::string source;
  bool builtin = false;
  std::optional<std::string> parent;
};

struct QueryListEntry {
  std::string name;
  std::string description;
  std::uint64_t param_count = 0;
  std::uint64_t body_size = 0;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  bool builtin = false;
};

struct QueryEntry {
  std::string body;
  std::vector<QueryParam> params;
  std::string description;
  bool builtin = false;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
};

}  // namespace ombry_cal::facade
