// Applying a FORMAT clause to a statement's answer: picks the grain list the
// answer carries and renders it in one or several built-in layouts, grouped
// by the pipeline's GROUP BY fields when there are any. Answers without a
// grain list pass through unchanged. Pure apart from the warning list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "cal/payload/payload.h"
#include "cal/render/disclosure.h"
#include "common/result.h"

namespace ombry_cal::shaping {

struct FormatContext {
  const std::map<std::string, std::string>* user_vars = nullptr;
  std::optional<render::DisclosureLevel> level;
};

ombry::Result<CalResultPayload, CalError> apply_format_clause(
    CalResultPayload payload, const std::optional<FormatClause>& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings);

ombry::Result<CalResultPayload, CalError> apply_format_clause_to_grains(
    const std::vector<CalGrainResult>& grains, const FormatClause& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings);

}  // namespace ombry_cal::shaping
