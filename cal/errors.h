// CalError and CalWarning: the coded errors ("CAL-Ennn: ...") and warnings
// ("CAL-Wnnn: ...") of the whole query layer. Each carries the values its
// text shows, in the order of the text's placeholders, an optional Span and,
// for the kinds that have one, a hint. The text never shows hint or span.
// Errors and warnings leave the query layer only as their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cal/span.h"

namespace ombry_cal {

// Declared in the order of the error table (not the order of the codes).
// clang-format off
#define OMBRY_CAL_ERRORS(X)                 \
  X(QueryTooLong, 1)                        \
  X(UnexpectedToken, 2)                     \
  X(UnknownGrainType, 3)                    \
  X(UnknownField, 4)                        \
  X(UnterminatedString, 5)                  \
  X(InvalidNumber, 6)                       \
  X(NestingTooDeep, 7)                      \
  X(UnboundParameter, 8)                    \
  X(DuplicateParameter, 9)                  \
  X(LimitExceeded, 10)                      \
  X(InSetTooLarge, 11)                      \
  X(TooManyPipelineStages, 12)              \
  X(TooManyGroupByKeys, 123)                \
  X(TooManySetOperands, 13)                 \
  X(EmptyQuery, 14)                         \
  X(InvalidHash, 15)                        \
  X(ReasonTooLong, 16)                      \
  X(UnknownEvolveField, 17)                 \
  X(MissingReason, 18)                      \
  X(MissingSet, 19)                         \
  X(IncompatibleTypes, 20)                  \
  X(PipelineTypeMismatch, 21)               \
  X(ExtractorRequiresFacts, 22)             \
  X(BudgetExceeded, 30)                     \
  X(QueryTimeout, 31)                       \
  X(InvalidQuery, 92)                       \
  X(StoreError, 93)                         \
  X(CryptoError, 90)                        \
  X(GrainNotFound, 91)                      \
  X(FieldNotAvailable, 60)                  \
  X(EngineLevelField, 61)                   \
  X(TooManyAssembleSources, 32)             \
  X(AssembleBudgetExceeded, 33)             \
  X(DuplicateSourceLabel, 34)               \
  X(PinnedOverBudget, 122)                  \
  X(UnknownPriorityLabel, 35)               \
  X(TooManyLetBindings, 36)                 \
  X(CircularLetBinding, 37)                 \
  X(LetChainTooDeep, 38)                    \
  X(TooManyCoalesceBranches, 39)            \
  X(AssembleTimeout, 71)                    \
  X(TemplateNestingTooDeep, 117)            \
  X(TooManyTemplates, 118)                  \
  X(TemplateExtendsData, 119)               \
  X(InvalidJsonCal, 120)                    \
  X(NotAuthorized, 121)                     \
  X(UnsafeText, 70)                         \
  X(AccumulateWithoutAdd, 80)               \
  X(AccumulateNonNumeric, 81)               \
  X(AccumulateNoTarget, 82)                 \
  X(AccumulateRetryExhausted, 83)           \
  X(AccumulateInternal, 84)                 \
  X(AccumulateBackpressure, 85)             \
  X(TemplateTooLarge, 40)                   \
  X(NestedEach, 41)                         \
  X(UnknownTemplateVariable, 42)            \
  X(UnknownTemplateFilter, 43)              \
  X(InvalidTemplateName, 115)               \
  X(EvolveNotEnabled, 44)                   \
  X(TemplateNotFound, 45)                   \
  X(BuiltinTemplateReadOnly, 46)            \
  X(TemplateUnknownParent, 47)              \
  X(TemplateInheritanceTooDeep, 48)         \
  X(TemplateSyntax, 49)                     \
  X(RenderedTooLarge, 50)                   \
  X(SavedQueryNotFound, 51)                 \
  X(SavedQueryExists, 52)                   \
  X(TooManySavedQueries, 53)                \
  X(QueryBodyTooLarge, 54)                  \
  X(TooManyQueryParams, 55)                 \
  X(MissingQueryParam, 56)                  \
  X(RunInQueryBody, 57)                     \
  X(WriteInQueryBody, 58)                   \
  X(InvalidQueryBody, 59)                   \
  X(UnsupportedVersion, 100)                \
  X(TooManyFormats, 110)                    \
  X(TooManyUserVars, 111)                   \
  X(UserVarTooLarge, 112)                   \
  X(DuplicateFormatKey, 113)                \
  X(InsufficientScope, 114)                 \
  X(NeedsExternalLlm, 116)
// clang-format on

enum class CalErrorKind : std::uint8_t {
#define OMBRY_CAL_E(name, code) name,
  OMBRY_CAL_ERRORS(OMBRY_CAL_E)
#undef OMBRY_CAL_E
};
inline constexpr int kCalErrorKindCount = 81;

// Where CAL-E116 sends users who want an LLM-backed option built in.
inline constexpr std::string_view kIssueTrackerUrl = "the Ombry issue tracker";

namespace detail {
template <class T>
std::string error_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    return std::string(v);
  }
}
}  // namespace detail

struct CalError {
  CalErrorKind kind = CalErrorKind::UnexpectedToken;
  std::vector<std::string> values;  // in the order of the text's braces
  std::optional<std::string> hint;
  std::optional<Span> span;
  // The wrapped store or authorisation error's code (CAL-E090, E092, E093,
  // E121), for example "VAL-E001".
  std::string wrapped_code;
  // CAL-E122: the pinned source labels (also joined into values[0]).
  std::vector<std::string> labels;

  // "CAL-E002", the code of the kind.
  std::string code() const;
  int code_number() const;
  // The display text: the kind's template with its values.
  std::string text() const;

  CalError&& at(Span s) && {
    span = s;
    return std::move(*this);
  }
  CalError&& at(std::optional<Span> s) && {
    span = s;
    return std::move(*this);
  }
  CalError&& with_hint(std::string h) && {
    hint = std::move(h);
    return std::move(*this);
  }

  // CAL-E002 members.
  const std::string& expected() const { return values.at(0); }
  const std::string& found() const { return values.at(1); }
};

template <class... A>
CalError cal_error(CalErrorKind kind, const A&... values) {
  CalError e;
  e.kind = kind;
  (e.values.push_back(detail::error_value(values)), ...);
  return e;
}

// CAL-E002 with its expected and found texts.
CalError unexpected_token(std::string expected, std::string found,
                          std::optional<std::string> hint = {}, std::optional<Span> span = {});

// CAL-E122 with its labels.
CalError pinned_over_budget(std::vector<std::string> labels, std::uint32_t need,
                            std::uint32_t budget);

// Wraps a store or authorisation error text ("VAL-E001: ...") into CAL-E092
// (VAL-E001), CAL-E090 (CRY-E001), CAL-E121 (AUT-E001 to AUT-E004) or
// CAL-E093 (everything else).
CalError wrap_store_error(std::string_view code, std::string_view full_text,
                          std::optional<Span> span = {});

// clang-format off
#define OMBRY_CAL_WARNINGS(X) \
  X(UnknownRelation, 1)       \
  X(Unused2, 2)               \
  X(Unused3, 3)               \
  X(UnknownOption, 4)         \
  X(DuplicateSetField, 5)     \
  X(UnusedParameter, 6)       \
  X(BarePipe, 7)              \
  X(CategoryOnNonRelation, 8) \
  X(SourcesWithoutSubject, 9) \
  X(UnrecognizedField, 10)    \
  X(EachCapped, 11)           \
  X(ContradictionsCapped, 12) \
  X(NoEffectOption, 14)       \
  X(BoundedScan, 15)          \
  X(NoEffectStage, 16)        \
  X(AssemblyWindow, 17)       \
  X(GroupKeyAbsent, 18)       \
  X(JudgedOffTopic, 19)       \
  X(PartialAggregate, 20)
// clang-format on

enum class CalWarningKind : std::uint8_t {
#define OMBRY_CAL_W(name, code) name,
  OMBRY_CAL_WARNINGS(OMBRY_CAL_W)
#undef OMBRY_CAL_W
};
inline constexpr int kCalWarningKindCount = 19;

struct CalWarning {
  CalWarningKind kind = CalWarningKind::UnknownRelation;
  std::vector<std::string> values;
  std::optional<Span> span;
  std::vector<std::string> labels;  // W009, W017, W019
  bool default_budget = false;      // W017

  std::string code() const;
  std::string text() const;
};

template <class... A>
CalWarning cal_warning(CalWarningKind kind, const A&... values) {
  CalWarning w;
  w.kind = kind;
  (w.values.push_back(detail::error_value(values)), ...);
  return w;
}

// The fixed values and texts of the parser's and executor's warnings.
inline constexpr std::string_view kMyShorthandNote =
    "MY (shorthand — will be desugared at execution time)";
CalWarning bare_pipe_warning(std::optional<Span> span);
CalWarning assembly_window_warning(bool default_budget, std::uint32_t budget, std::size_t dropped,
                                   std::size_t matched, std::vector<std::string> labels);
CalWarning judged_off_topic_warning(std::string_view backend, std::size_t count,
                                    std::vector<std::string> labels, float threshold);
CalWarning partial_aggregate_warning(std::string_view aggregate_upper, std::string_view field,
                                     std::size_t total, std::size_t non_numeric,
                                     std::size_t missing);

// Warnings that raising sites write straight as text.
namespace direct_warning {
inline constexpr std::string_view kDiffTargetsDiffer =
    "CAL-W005: DIFF targets have different subject/relation — diff may not be meaningful";
inline constexpr std::string_view kAutoRelateInert =
    "CAL-W013: WITH auto_relate is accepted but not implemented — no relations are inferred. Link "
    "grains "
    "explicitly with related_to, or use WITH multi_hop(n) on recall to widen through the entity "
    "graph.";
inline constexpr std::string_view kOccurrenceInert =
    "CAL-W014: WITH occurrence is inert here — tool occurrences are recorded via record_tool_call "
    "(every "
    "binding), which stamps the per-call identity that keeps retries distinct.";
}  // namespace direct_warning

}  // namespace ombry_cal
