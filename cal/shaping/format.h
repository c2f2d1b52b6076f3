// Applying a FORMAT clause to a statement's answer: picks the grain list the
// answer carries and renders it in one or several layouts: the nine
// built-in ones, grouped by the pipeline's GROUP BY fields when there are
// any, or a template (a preset, a saved template, a template in the
// statement). An ASSEMBLE answer gives templates its sources and budget.
// Answers without a grain list pass through unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "cal/facade/facade.h"
#include "cal/payload/payload.h"
#include "cal/render/disclosure.h"
#include "cal/templates/render.h"
#include "common/result.h"

namespace ombry_cal::shaping {

struct FormatContext {
  const std::map<std::string, std::string>* user_vars = nullptr;
  std::optional<render::DisclosureLevel> level{};
  // Saved templates are looked up and noted through it; without one every
  // saved template and preset is unknown.
  const facade::CalStoreFacade* facade = nullptr;
  // The assembly's name and intent, read when the answer is an assembly.
  std::string assembly_name{};
  std::string assembly_intent{};
  // Seconds since the epoch for templates; the wall clock when unset.
  std::optional<std::uint64_t> now{};
};

// What templates see of an assembly: one section per source and the budget.
struct AssemblyInputs {
  std::vector<templates::SourceSection> sources;
  templates::AssemblyContext context;
};

// Each blocks of a plain template show at most this many grains.
inline constexpr std::size_t kEachCap = templates::kMaxEachIterations;

ombry::Result<CalResultPayload, CalError> apply_format_clause(
    CalResultPayload payload, const std::optional<FormatClause>& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings);

ombry::Result<CalResultPayload, CalError> apply_format_clause_to_grains(
    const std::vector<CalGrainResult>& grains, const FormatClause& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings, const AssemblyInputs* assembly = nullptr);

// The disclosure level templates read: full unless a token budget shared
// among the grains leaves under 200 (headlines) or under 80 (summary) each.
render::DisclosureLevel template_disclosure(const templates::AssemblyContext* assembly,
                                            std::size_t grain_count);

}  // namespace ombry_cal::shaping
