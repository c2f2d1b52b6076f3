#include "cal/shaping/format.h"

#include <chrono>
#include <limits>

#include "cal/shaping/grain_list.h"
#include "cal/shaping/grouping.h"
#include "cal/templates/template.h"

namespace ombry_cal::shaping {

namespace {

using FK = FormatSpec::Kind;
using Result = ombry::Result<payload::Formatted, CalError>;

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

std::uint64_t now_seconds(const FormatContext& ctx) {
  if (ctx.now) return *ctx.now;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

templates::TemplateContext render_context(const std::vector<CalGrainResult>& grains,
                                          const FormatContext& ctx,
                                          const AssemblyInputs* assembly) {
  templates::TemplateContext t;
  if (ctx.user_vars) t.variables = *ctx.user_vars;
  t.now = now_seconds(ctx);
  t.count = grains.size();
  t.disclosure = template_disclosure(assembly ? &assembly->context : nullptr, grains.size());
  return t;
}

// Outside an assembly a template sees one unnamed source holding every grain.
std::vector<templates::SourceSection> single_source(const std::vector<CalGrainResult>& grains) {
  templates::SourceSection s;
  s.grains = grains;
  return {std::move(s)};
}

ombry::Result<std::string, CalError> render_sections(const templates::TemplateSections& sections,
                                                     const std::vector<CalGrainResult>& grains,
                                                     const FormatContext& ctx,
                                                     const AssemblyInputs* assembly) {
  auto tctx = render_context(grains, ctx, assembly);
  if (assembly)
    return templates::render_sectioned(sections, assembly->sources, tctx, &assembly->context,
                                       templates::kRenderLimitBytes);
  return templates::render_sectioned(sections, single_source(grains), tctx, nullptr,
                                     templates::kRenderLimitBytes);
}

// A saved template or preset by name, merged with its parent when the
// parent still exists; a sectioned user template without a parent takes
// the built-in "readable" as its parent.
ombry::Result<templates::Template, CalError> load_saved(const std::string& name,
                                                        const FormatContext& ctx) {
  std::optional<facade::TemplateListEntry> entry;
  if (ctx.facade) entry = ctx.facade->get_template(name);
  if (!entry) return ombry::err(cal_error(CalErrorKind::TemplateNotFound, name));
  templates::Template tpl = TRY(templates::parse_template_any(entry->source));
  std::optional<std::string> parent = entry->parent;
  if (!parent && tpl.sectioned() && !entry->builtin) parent = "readable";
  if (parent) {
    if (auto p = ctx.facade->get_template(*parent)) {
      templates::Template pt = TRY(templates::parse_template_any(p->source));
      tpl = templates::merge_templates(pt, tpl);
    }
  }
  return tpl;
}

Result render_saved(const std::vector<CalGrainResult>& grains, const FormatSpec& spec,
                    const FormatContext& ctx, const AssemblyInputs* assembly,
                    std::vector<std::string>& warnings) {
  templates::Template tpl = TRY(load_saved(spec.text, ctx));
  std::string text;
  if (tpl.sectioned()) {
    text = TRY(render_sections(*tpl.sections, grains, ctx, assembly));
  } else {
    if (grains.size() > kEachCap) {
      bool each = false;
      for (const auto& n : tpl.nodes) each = each || templates::nodes_contain_each(n);
      if (each)
        warnings.push_back(
            cal_warning(CalWarningKind::EachCapped, kEachCap, grains.size(), kEachCap).text());
    }
    text = TRY(templates::render_with_limit(tpl, grains, render_context(grains, ctx, assembly),
                                            templates::kRenderLimitBytes));
  }
  ctx.facade->record_template_run(spec.text);
  payload::Formatted out;
  out.text = std::move(text);
  return out;
}

Result format_grain_results(const std::vector<CalGrainResult>& grains, const FormatSpec& spec,
                            const std::optional<std::vector<std::string>>& group_fields,
                            const FormatContext& ctx, const AssemblyInputs* assembly,
                            std::vector<std::string>& warnings) {
  payload::Formatted out;
  switch (spec.kind) {
    case FK::preset:
    case FK::template_ref:
      out = TRY(render_saved(grains, spec, ctx, assembly, warnings));
      break;
    case FK::template_: {
      templates::TemplateSections sections;
      sections.element = TRY(templates::parse_section(spec.text));
      out.text = TRY(render_sections(sections, grains, ctx, assembly));
      break;
    }
    case FK::template_inline: {
      templates::TemplateSections sections = TRY(templates::parse_sections(spec.sections));
      out.text = TRY(render_sections(sections, grains, ctx, assembly));
      break;
    }
    default: {
      std::vector<GrainGroup> groups;
      if (group_fields) groups = collect_groups(grains, *group_fields);
      out.text = render_grain_list(spec.kind, grains, group_fields ? &groups : nullptr, ctx.level);
      break;
    }
  }
  out.format = format_name(spec);
  out.grain_count = grains.size();
  return out;
}

AssemblyInputs assembly_inputs(const payload::Assembled& a, const FormatContext& ctx) {
  AssemblyInputs in;
  std::size_t start = 0;
  for (std::size_t i = 0; i < a.sources.size(); ++i) {
    const SourceMeta& m = a.sources[i];
    std::size_t end = std::min<std::size_t>(
        start + std::min<std::uint64_t>(m.grain_count, a.grains.size()), a.grains.size());
    templates::SourceSection s;
    s.label = m.label;
    s.grains.assign(a.grains.begin() + static_cast<std::ptrdiff_t>(start),
                    a.grains.begin() + static_cast<std::ptrdiff_t>(end));
    s.omitted = m.dropped;
    s.truncated = !m.dropped.empty();
    s.priority = i + 1;
    s.tokens_used = m.tokens_used;
    in.sources.push_back(std::move(s));
    start = end;
  }
  in.context.name = ctx.assembly_name;
  in.context.intent = ctx.assembly_intent;
  in.context.unit = "tokens";
  in.context.source_count = a.sources.size();
  in.context.grain_count = a.grains.size();
  in.context.total = a.budget_limit.value_or(0);
  in.context.used = a.total_tokens;
  return in;
}

}  // namespace

render::DisclosureLevel template_disclosure(const templates::AssemblyContext* assembly,
                                            std::size_t grain_count) {
  if (!assembly || assembly->unit != "tokens" || grain_count == 0 || assembly->total == 0)
    return render::DisclosureLevel::Full;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t q =
      std::min<std::uint64_t>(assembly->total, kMax) / std::min<std::uint64_t>(grain_count, kMax);
  if (q >= 200) return render::DisclosureLevel::Full;
  if (q >= 80) return render::DisclosureLevel::Headlines;
  return render::DisclosureLevel::Summary;
}

ombry::Result<CalResultPayload, CalError> apply_format_clause_to_grains(
    const std::vector<CalGrainResult>& grains, const FormatClause& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings, const AssemblyInputs* assembly) {
  if (clause.kind == FormatClause::Kind::single) {
    if (clause.single.kind == FK::json && !group_fields) {
      payload::Grains g;
      g.grains = grains;
      g.total_available = grains.size();
      return CalResultPayload{std::move(g)};
    }
    auto f =
        TRY(format_grain_results(grains, clause.single, group_fields, ctx, assembly, warnings));
    return CalResultPayload{std::move(f)};
  }
  payload::MultiFormatted out;
  for (const auto& entry : clause.multi) {
    auto f = TRY(format_grain_results(grains, entry.spec, group_fields, ctx, assembly, warnings));
    // The parser's duplicate check keys a preset or saved template by its
    // name, so the answer does too.
    out.formats[entry.alias.value_or(entry.spec.derived_key())] = std::move(f.text);
  }
  out.grain_count = grains.size();
  return CalResultPayload{std::move(out)};
}

ombry::Result<CalResultPayload, CalError> apply_format_clause(
    CalResultPayload payload, const std::optional<FormatClause>& clause,
    const std::optional<std::vector<std::string>>& group_fields, const FormatContext& ctx,
    std::vector<std::string>& warnings) {
  if (!clause) return payload;
  if (auto* a = std::get_if<payload::Assembled>(&payload.body)) {
    AssemblyInputs in = assembly_inputs(*a, ctx);
    return apply_format_clause_to_grains(a->grains, *clause, group_fields, ctx, warnings, &in);
  }
  const std::vector<CalGrainResult>* list = nullptr;
  if (auto* g = std::get_if<payload::Grains>(&payload.body)) list = &g->grains;
  if (auto* c = std::get_if<payload::GroupCounts>(&payload.body)) list = &c->groups;
  if (auto* ga = std::get_if<payload::GroupAggregates>(&payload.body)) list = &ga->groups;
  if (!list) return payload;
  return apply_format_clause_to_grains(*list, *clause, group_fields, ctx, warnings);
}

}  // namespace ombry_cal::shaping
