// The executor side of ASSEMBLE: effective WITH options, the streaming
// answer, the single-source path (RECALL, hash list or parameter; WHERE
// after composition; BUDGET in grains) and the multi-source path through
// the assembly engine and its post-merge options, then FORMAT and the
// sampled manifest of what went in and what was left out.
#include "cal/assemble/engine.h"
#include "cal/assemble/post_merge.h"
#include "cal/executor/executor.h"
#include "cal/executor/field.h"
#include "cal/shaping/format.h"

namespace ombry_cal::executor {

CalResult<CalResultPayload> CalExecutor::execute_assemble(const AssembleStmt& s,
                                                          const CalStoreFacade& f,
                                                          const CalQuery& q, Warnings& w) const {
  CalQuery eff = q;
  if (!s.with_options.empty())
    eff.with_options.insert(eff.with_options.end(), s.with_options.begin(), s.with_options.end());
  if (s.streaming) return CalResultPayload{payload::StreamAssemble{s, eff.with_options}};

  if (s.sources) {
    assemble::AssembleEngine engine(*this);
    CalResultPayload p = TRY(engine.execute(s, f, eff, w));
    std::vector<std::string> candidates;
    nlohmann::json budget;
    nlohmann::json sources;
    auto* a = std::get_if<payload::Assembled>(&p.body);
    if (a) {
      std::size_t offset = 0;
      for (const auto& m : a->sources) {
        std::size_t end = std::min<std::size_t>(
            offset + std::min<std::uint64_t>(m.grain_count, a->grains.size()), a->grains.size());
        for (std::size_t i = offset; i < end; ++i) candidates.push_back(a->grains[i].hash);
        for (const auto& d : m.dropped) candidates.push_back(d.hash);
        offset = end;
      }
      budget = {{"limit", a->budget_limit ? nlohmann::json(*a->budget_limit) : nlohmann::json()},
                {"unit", "tokens"},
                {"used", a->total_tokens}};
      sources = sources_to_json(a->sources);
      if (!eff.with_options.empty())
        assemble::apply_assemble_post_merge_options(*a, eff.with_options);
    }
    std::vector<std::string> kept;
    if (a)
      for (const auto& g : a->grains) kept.push_back(g.hash);
    if (s.format) {
      auto level = disclosure_of(s.with_options);
      if (!level) level = disclosure_of(eff.with_options);
      shaping::FormatContext ctx{&q.vars, level, &f};
      ctx.assembly_name = s.context_name.value_or(s.topic);
      ctx.assembly_intent = s.for_whom.value_or("");
      p = TRY(shaping::apply_format_clause(std::move(p), s.format, std::nullopt, ctx, w));
    }
    record_assembly_manifest(s, f, std::move(candidates), std::move(kept), p,
                             config_.manifest_sample_rate, std::move(budget), std::move(sources));
    return p;
  }

  std::vector<CalGrainResult> grains;
  switch (s.from.kind) {
    case Source::Kind::parameter:
      return CalResultPayload{payload::Unsupported{
          "assemble", "Parameter source $" + s.from.name +
                          " is not yet supported in single-source ASSEMBLE. Use a RECALL subquery "
                          "instead."}};
    case Source::Kind::hashes:
      for (const auto& text : s.from.hashes) {
        auto h = facade::Hash::from_hex(text);
        if (!h.ok()) continue;
        auto g = f.get(*h);
        if (!g.ok()) continue;
        CalGrainResult r;
        r.hash = text;
        std::string kind = "fact";
        if (g->is_object()) {
          auto t = g->find("grain_type");
          if (t != g->end() && t->is_string()) kind = t->get<std::string>();
        }
        r.grain_type = kind;
        r.fields = g->is_object() ? *g : nlohmann::json::object();
        r.score = 1.0;
        r.is_deterministic = true;
        grains.push_back(std::move(r));
      }
      break;
    case Source::Kind::query: {
      if (!s.from.query) break;
      CalQuery sub;
      sub.statement.kind = StatementKind::recall;
      sub.statement.body = *s.from.query;
      sub.with_options = eff.with_options;
      sub.let_values = q.let_values;
      sub.version = q.version;
      CalResultPayload p = TRY(execute_statement(sub.statement, f, sub, w));
      grains = extract_grains(std::move(p));
      break;
    }
  }
  if (s.where_clause) {
    TRY(validate_residual_subtree(s.where_clause->condition, std::nullopt,
                                  "in ASSEMBLE WHERE (a post-composition filter)", w));
    std::erase_if(grains, [&](const CalGrainResult& g) {
      return grain_condition_truth(g, s.where_clause->condition) != Truth::true_;
    });
  }
  std::vector<std::string> candidates;
  for (const auto& g : grains) candidates.push_back(g.hash);
  std::vector<CalGrainResult> cut;
  if (s.budget && grains.size() > s.budget->tokens) {
    cut.assign(
        std::make_move_iterator(grains.begin() + static_cast<std::ptrdiff_t>(s.budget->tokens)),
        std::make_move_iterator(grains.end()));
    grains.resize(s.budget->tokens);
  }
  f.note_assembly_budget(!cut.empty());
  std::vector<std::string> kept;
  for (const auto& g : grains) kept.push_back(g.hash);
  nlohmann::json budget = {
      {"limit", s.budget ? nlohmann::json(s.budget->tokens) : nlohmann::json()},
      {"unit", "grains"},
      {"used", grains.size()}};
  nlohmann::json sources = nlohmann::json::array(
      {{{"label", ""}, {"grain_count", grains.size()}, {"dropped_count", cut.size()}}});
  CalResultPayload result;
  if (!s.format) {
    payload::Grains out;
    out.total_available = grains.size();
    out.grains = std::move(grains);
    result = CalResultPayload{std::move(out)};
  } else {
    shaping::AssemblyInputs in;
    in.context.name = s.context_name.value_or(s.topic);
    in.context.intent = s.for_whom.value_or("");
    in.context.unit = "grains";
    in.context.source_count = 1;
    in.context.grain_count = grains.size();
    in.context.total = s.budget ? s.budget->tokens : 0;
    in.context.used = grains.size();
    templates::SourceSection section;
    section.grains = grains;
    section.truncated = !cut.empty();
    section.omitted = std::move(cut);
    section.priority = 1;
    section.tokens_used = grains.size();
    in.sources.push_back(std::move(section));
    shaping::FormatContext ctx{&q.vars, disclosure_of(eff.with_options), &f};
    ctx.assembly_name = in.context.name;
    ctx.assembly_intent = in.context.intent;
    result =
        TRY(shaping::apply_format_clause_to_grains(grains, *s.format, std::nullopt, ctx, w, &in));
  }
  record_assembly_manifest(s, f, std::move(candidates), std::move(kept), result,
                           config_.manifest_sample_rate, std::move(budget), std::move(sources));
  return result;
}

}  // namespace ombry_cal::executor
