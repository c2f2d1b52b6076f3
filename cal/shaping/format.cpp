#include "cal/shaping/format.h"

#include "cal/shaping/grain_list.h"
#include "cal/shaping/grouping.h"

namespace ombry_cal::shaping {

namespace {

using FK = FormatSpec::Kind;

std::string format_name(const FormatSpec& spec) {
  switch (spec.kind) {
    case FK::preset:
      return "preset";
    case FK::template_:
    case FK::template_ref:
    case FK::template_inline:
      return "template";
    default:
      return std::string(spec.tag());
  }
}

ombry::Result<payload::Formatted, CalError> format_grain_results(
    const std::vector<CalGrainResult>& grains, const FormatSpec& spec,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings, bool& unsupported) {
  (void)warnings;
  payload::Formatted out;
  out.format = format_name(spec);
  out.grain_count = grains.size();
  if (!is_builtin_layout(spec.kind)) {
    // Presets and templates render through the template language, which
    // this path does not reach yet.
    unsupported = true;
    out.text = "FORMAT " + out.format + " is not supported yet";
    return out;
  }
  std::vector<GrainGroup> groups;
  if (group_fields) groups = collect_groups(grains, *group_fields);
  out.text = render_grain_list(spec.kind, grains, group_fields ? &groups : nullptr, ctx.level);
  return out;
}

CalResultPayload not_supported(std::string message) {
  return CalResultPayload{payload::Unsupported{"format", std::move(message)}};
}

}  // namespace

ombry::Result<CalResultPayload, CalError> apply_format_clause_to_grains(
    const std::vector<CalGrainResult>& grains, const FormatClause& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings) {
  if (clause.kind == FormatClause::Kind::single) {
    if (clause.single.kind == FK::json && !group_fields) {
      payload::Grains g;
      g.grains = grains;
      g.total_available = grains.size();
      return CalResultPayload{std::move(g)};
    }
    bool unsupported = false;
    auto f =
        TRY(format_grain_results(grains, clause.single, group_fields, ctx, warnings, unsupported));
    if (unsupported) return not_supported(std::move(f.text));
    return CalResultPayload{std::move(f)};
  }
  payload::MultiFormatted out;
  for (const auto& entry : clause.multi) {
    bool unsupported = false;
    auto f =
        TRY(format_grain_results(grains, entry.spec, group_fields, ctx, warnings, unsupported));
    if (unsupported) return not_supported(std::move(f.text));
    out.formats[entry.alias.value_or(f.format)] = std::move(f.text);
  }
  out.grain_count = grains.size();
  return CalResultPayload{std::move(out)};
}

ombry::Result<CalResultPayload, CalError> apply_format_clause(
    CalResultPayload payload, const std::optional<FormatClause>& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings) {
  if (!clause) return payload;
  const std::vector<CalGrainResult>* list = nullptr;
  if (auto* g = std::get_if<payload::Grains>(&payload.body)) list = &g->grains;
  if (auto* c = std::get_if<payload::GroupCounts>(&payload.body)) list = &c->groups;
  if (auto* a = std::get_if<payload::GroupAggregates>(&payload.body)) list = &a->groups;
  if (std::holds_alternative<payload::Assembled>(payload.body))
    return not_supported("FORMAT of an assembly is not supported yet");
  if (!list) return payload;
  return apply_format_clause_to_grains(*list, *clause, group_fields, ctx, warnings);
}

}  // namespace ombry_cal::shaping
