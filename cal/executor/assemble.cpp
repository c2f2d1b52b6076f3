// The executor side of ASSEMBLE: effective WITH options, the streaming
// answer, the single-source path (RECALL, hash list or parameter; WHERE
// after composition; BUDGET in grains) and the multi-source path through
// the assembly engine and its post-merge options, then FORMAT.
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
    if (auto* a = std::get_if<payload::Assembled>(&p.body); a && !eff.with_options.empty())
      assemble::apply_assemble_post_merge_options(*a, eff.with_options);
    if (!s.format) return p;
    auto level = disclosure_of(s.with_options);
    if (!level) level = disclosure_of(eff.with_options);
    shaping::FormatContext ctx{&q.vars, level};
    return shaping::apply_format_clause(std::move(p), s.format, std::nullopt, ctx, w);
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
  bool cut = false;
  if (s.budget && grains.size() > s.budget->tokens) {
    grains.resize(s.budget->tokens);
    cut = true;
  }
  f.note_assembly_budget(cut);
  if (!s.format) {
    payload::Grains out;
    out.total_available = grains.size();
    out.grains = std::move(grains);
    return CalResultPayload{std::move(out)};
  }
  shaping::FormatContext ctx{&q.vars, disclosure_of(eff.with_options)};
  return shaping::apply_format_clause_to_grains(grains, *s.format, std::nullopt, ctx, w);
}

}  // namespace ombry_cal::executor
