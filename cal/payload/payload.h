// CalResultPayload: what one CAL statement answers, a tagged record of 42
// kinds, and its JSON form in two renderings that agree member for member:
// the value rendering (objects sorted by member name) and the compact text
// rendering (the "type" first, then the members in declaration order),
// written straight into a byte buffer. Floats follow the payload's own rule:
// shortest round-trip digits, plain notation for exponents -5 to 15 with a
// fraction always shown (1.0, 0.00001, 1e-6, 1e+16); NaN and infinities are
// null. Writers walk free-form JSON with an explicit stack.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cal/ast.h"
#include "cal/ast_json.h"
#include "cal/grain_result.h"

namespace ombry_cal {

using PayloadJson = nlohmann::json;

struct CalVersionResult {
  std::string hash;
  std::string object;
  std::int64_t created_at = 0;
  double confidence = 0.0;
  std::optional<std::string> superseded_by;
};

struct AccumulatedDelta {
  std::string field;
  double old_value = 0.0;
  double new_value = 0.0;
};

struct CalQueryPlan {
  std::string statement_type;
  std::optional<std::string> grain_type;
  std::string query_routing;
  std::vector<std::string> index_usage;
  std::string estimated_cost;
  std::vector<std::string> filters;
  std::vector<std::string> pipeline;
};

struct SourceMeta {
  std::string label;
  std::uint32_t tokens_allocated = 0;
  std::uint32_t tokens_used = 0;
  std::uint64_t grain_count = 0;
  std::vector<CalGrainResult> dropped;  // grains left out; never written
};

struct CalResultPayload;

namespace payload {

// X(Record, "type", members...) with members as M(name, C++ type).
// clang-format off
#define OMBRY_CAL_PAYLOADS(X, M)                                                                   \
  X(Grains, "grains", M(grains, std::vector<CalGrainResult>) M(total_available, std::optional<std::uint64_t>)) \
  X(Exists, "exists", M(exists, bool) M(hash, std::string))                                       \
  X(Count, "count", M(count, std::uint64_t))                                                      \
  X(GroupCounts, "group_counts", M(field, std::string) M(groups, std::vector<CalGrainResult>)     \
    M(total_available, std::optional<std::uint64_t>))                                             \
  X(Aggregate, "aggregate", M(function, std::string) M(field, std::string) M(value, PayloadJson)  \
    M(counted, std::uint64_t) M(skipped, std::uint64_t) M(missing, std::uint64_t))                \
  X(GroupAggregates, "group_aggregates", M(field, std::string) M(function, std::string)           \
    M(path, std::string) M(groups, std::vector<CalGrainResult>)                                   \
    M(total_available, std::optional<std::uint64_t>))                                             \
  X(Granted, "granted", M(principal, std::string) M(object, std::string) M(hash, std::string))    \
  X(Revoked, "revoked", M(principal, std::string) M(grants_touched, std::uint64_t))               \
  X(GrantList, "grant_list", M(grants, std::vector<PayloadJson>))                                 \
  X(LoopRan, "loop_ran", M(run, PayloadJson))                                                     \
  X(Reviewed, "reviewed", M(hash, std::string) M(decision, std::string))                          \
  X(RecApplied, "rec_applied", M(hash, std::string) M(rollbackable, bool))                        \
  X(RecRolledBack, "rec_rolled_back", M(hash, std::string))                                       \
  X(Remembered, "remembered", M(hash, std::string))                                               \
  X(EntityAt, "entity_at", M(grain, std::optional<PayloadJson>) M(axis, std::string)              \
    M(at_ms, std::int64_t) M(grains, OmitEmpty<PayloadJson>))                                     \
  X(RunTrace, "run_trace", M(run_id, std::string) M(trace, PayloadJson))                          \
  X(RunsTouching, "runs_touching", M(hash, std::string) M(runs, std::vector<std::string>))        \
  X(DerivedFrom, "derived_from", M(hash, std::string) M(grains, std::vector<PayloadJson>))        \
  X(Forks, "forks", M(forks, std::vector<PayloadJson>))                                           \
  X(Merged, "merged", M(hash, std::string) M(subject, std::string) M(relation, std::string)       \
    M(object, std::string))                                                                       \
  X(RelatedEntities, "related_entities", M(start, std::string) M(entities, std::vector<std::string>)) \
  X(NoveltyMatches, "novelty_matches", M(matches, std::vector<PayloadJson>))                      \
  X(History, "history", M(versions, std::vector<CalVersionResult>))                               \
  X(Describe, "describe", M(info, PayloadJson))                                                   \
  X(Explain, "explain", M(plan, CalQueryPlan))                                                    \
  X(Batch, "batch", M(results, Results))                                                          \
  X(Assembled, "assembled", M(grains, std::vector<CalGrainResult>) M(sources, std::vector<SourceMeta>) \
    M(total_tokens, std::uint32_t) M(budget_limit, std::optional<std::uint32_t>)                  \
    M(progressive, bool) M(total_available, std::optional<std::uint64_t>))                        \
  X(Diff, "diff", M(source_hash, std::string) M(target_hash, std::string)                         \
    M(changes, std::vector<FieldDiff>))                                                           \
  X(Formatted, "formatted", M(text, std::string) M(format, std::string) M(grain_count, std::uint64_t)) \
  X(MultiFormatted, "multi_formatted", M(formats, Formats) M(grain_count, std::uint64_t))         \
  X(Added, "added", M(hash, std::string) M(grain_type, std::string)                               \
    M(extracted_count, OmitAbsent<std::uint64_t>) M(extraction_warnings, OmitEmpty<std::string>)) \
  X(Superseded, "superseded", M(old_hash, std::string) M(new_hash, std::string))                  \
  X(Accumulated, "accumulated", M(old_hash, std::string) M(new_hash, std::string)                 \
    M(deltas, std::vector<AccumulatedDelta>))                                                     \
  X(TemplateDefined, "template_defined", M(name, std::string))                                    \
  X(TemplateDropped, "template_dropped", M(name, std::string))                                    \
  X(QueryDefined, "query_defined", M(name, std::string))                                          \
  X(QueryDropped, "query_dropped", M(name, std::string))                                          \
  X(StreamAssemble, "stream_assemble", M(assemble, AssembleStmt) M(with_options, std::vector<WithOption>)) \
  X(Forgotten, "forgotten", M(target, std::string) M(count, std::uint64_t))                       \
  X(Purged, "purged", M(count, std::uint64_t))                                                    \
  X(SubjectReport, "subject_report", M(subject, std::string)                                      \
    M(identity_names, std::vector<std::string>) M(grains, std::vector<PayloadJson>))              \
  X(Unsupported, "unsupported", M(statement, std::string) M(message, std::string))
// clang-format on

// A list written only when it has elements; a value written only when present.
template <class T>
struct OmitEmpty : std::vector<T> {
  using std::vector<T>::vector;
};
template <class T>
struct OmitAbsent : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  OmitAbsent() = default;
  OmitAbsent(const std::optional<T>& o) : std::optional<T>(o) {}
};

// Nested payloads of a batch, by name; formats of a multi-format answer.
using Results = std::map<std::string, Box<CalResultPayload>>;
using Formats = std::map<std::string, std::string>;

#define OMBRY_PAYLOAD_MEMBER(name, ...) __VA_ARGS__ name{};
#define OMBRY_PAYLOAD_RECORD(Rec, tag, members) \
  struct Rec {                                  \
    static constexpr const char* kType = tag;   \
    members                                     \
  };
OMBRY_CAL_PAYLOADS(OMBRY_PAYLOAD_RECORD, OMBRY_PAYLOAD_MEMBER)
#undef OMBRY_PAYLOAD_RECORD
#undef OMBRY_PAYLOAD_MEMBER

}  // namespace payload

#define OMBRY_PAYLOAD_ALT(Rec, tag, members) payload::Rec,
#define OMBRY_PAYLOAD_NONE(...)
struct CalResultPayload {
  using Body =
      std::variant<OMBRY_CAL_PAYLOADS(OMBRY_PAYLOAD_ALT, OMBRY_PAYLOAD_NONE) std::monostate>;
  // Out of line, as for statements: one copy of the variant's members.
  CalResultPayload();
  CalResultPayload(const CalResultPayload&);
  CalResultPayload(CalResultPayload&&) noexcept;
  CalResultPayload& operator=(const CalResultPayload&);
  CalResultPayload& operator=(CalResultPayload&&) noexcept;
  ~CalResultPayload();
  explicit CalResultPayload(Body record) : body(std::move(record)) {}

  Body body = std::monostate{};
  // The "type" text of the variant held ("" while empty).
  std::string_view type() const;
};
#undef OMBRY_PAYLOAD_ALT
#undef OMBRY_PAYLOAD_NONE

// The value rendering: objects sorted by member name at every depth.
PayloadJson payload_to_json(const CalResultPayload& p);
PayloadJson grain_result_to_json(const CalGrainResult& g);
PayloadJson sources_to_json(const std::vector<SourceMeta>& sources);
// The compact text rendering, appended to `out`.
void write_payload_text(const CalResultPayload& p, std::string& out);
// Compact text of one grain result, members in the form's order.
void write_grain_result_text(const CalGrainResult& g, std::string& out);
// Compact text of a JSON value with the payload's string and float rules.
void write_payload_json(const PayloadJson& v, std::string& out);
// The payload's float text: "1.0", "0.00001", "1e-6", "1e+16"; "null".
std::string payload_float_text(double v);

}  // namespace ombry_cal
