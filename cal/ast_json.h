// The JSON form of the syntax tree. Every record has one JSON form, written
// two ways from one member list, so the two always agree:
//   to_json_text   compact text (no blanks), members in declaration order,
//                  a tagged union's tag first, into a growing buffer;
//   to_json_value  an in-memory document whose objects keep their members
//                  sorted by key.
// write_json prints a document compactly with the same number and string
// rules, so write_json(to_json_value(x)) equals the text form with each
// object's members sorted. Floats are shortest round-trip with a fractional
// part or an exponent (5 -> 5.0); NaN and infinities are null. Spans are
// never written. No writer recurses along Condition or Value chains.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cal/ast.h"

namespace ombry_cal {

// One changed field of a history diff (written by result payloads).
struct FieldDiff {
  enum class Kind : std::uint8_t { added, removed, changed };
  Kind kind = Kind::added;
  std::string field;
  nlohmann::json value;      // added, removed
  nlohmann::json old_value;  // changed
  nlohmann::json new_value;  // changed
};

// clang-format off
#define OMBRY_CAL_JSON_RECORDS(X)                                                                      \
  X(CalStatement) X(RecallStmt) X(AssembleStmt) X(Condition) X(Value) X(WhereClause) X(AboutClause)   \
  X(PipelineStage) X(WithOption) X(FormatClause) X(TemplateSectionSources) X(BudgetSpec)              \
  X(PrioritySpec) X(AssembleWithOption) X(QueryParam) X(BatchEntry) X(NamedSource) X(CoalesceBranch)  \
  X(GraphEdge) X(BindClause) X(FieldAssignment) X(DeltaOp) X(AddWithOption) X(AccumulateTarget)       \
  X(ForgetTarget) X(DescribeTarget) X(Source) X(GovernanceStmt) X(FieldDiff)
// clang-format on

#define OMBRY_CAL_JSON_DECL(T)                          \
  void to_json_text(const T& record, std::string& out); \
  std::string to_json_text(const T& record);            \
  nlohmann::json to_json_value(const T& record);
OMBRY_CAL_JSON_RECORDS(OMBRY_CAL_JSON_DECL)
#undef OMBRY_CAL_JSON_DECL

// A RecallStmt or AssembleStmt written on its own carries no "kind" member.

// Compact text of a JSON document: members in the document's order, the
// string escapes and float form of the syntax tree's JSON.
void write_json(const nlohmann::json& doc, std::string& out);
std::string write_json(const nlohmann::json& doc);

}  // namespace ombry_cal
