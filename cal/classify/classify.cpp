#include "cal/classify/classify.h"

#include <algorithm>

namespace ombry_cal::classify {

namespace {

using C = StatementClass;

// Pushes every statement that running `s` runs as well. EXPLAIN only plans
// its inner statement, so it pushes nothing.
void push_members(const CalStatement& s, std::vector<const CalStatement*>& work) {
  auto push_box = [&](const Box<CalStatement>& b) {
    if (b) work.push_back(b.get());
  };
  auto push_recall = [&](const RecallStmt& r) {
    if (r.contradictions) push_box(r.contradictions->inner);
  };
  auto push_entry = [&](const BatchEntry& e) { push_box(e.statement); };
  if (const auto* r = s.get_if<RecallStmt>()) {
    push_recall(*r);
  } else if (const auto* op = s.get_if<SetOpStmt>()) {
    for (const auto& o : op->operands) work.push_back(&o);
  } else if (const auto* a = s.get_if<AssembleStmt>()) {
    if (a->from.query) push_recall(*a->from.query);
    if (a->sources)
      for (const auto& src : *a->sources) push_box(src.query);
  } else if (const auto* b = s.get_if<BatchStmt>()) {
    for (const auto& e : b->statements) push_entry(e);
    if (b->labeled)
      for (const auto& [label, e] : *b->labeled) push_entry(e);
  } else if (const auto* c = s.get_if<CoalesceStmt>()) {
    for (const auto& br : c->branches) push_box(br.query);
    push_box(c->else_branch);
  }
}

C walk(std::vector<const CalStatement*> work) {
  C out = C::Read;
  while (!work.empty() && out != C::Destructive) {
    const CalStatement* s = work.back();
    work.pop_back();
    out = std::max(out, kind_class(s->kind));
    push_members(*s, work);
  }
  return out;
}

}  // namespace

StatementClass kind_class(StatementKind kind) {
  using K = StatementKind;
  switch (kind) {
    case K::add:
    case K::add_workflow:
    case K::supersede:
    case K::supersede_workflow:
    case K::accumulate:
    case K::revert:
    case K::remember:
    case K::merge:
      return C::Write;
    case K::grant:
    case K::revoke:
    case K::approve:
    case K::reject:
    case K::apply_rec:
    case K::rollback_rec:
    case K::run_loop:
    case K::define_template:
    case K::drop_template:
    case K::define_query:
    case K::drop_query:
      return C::Admin;
    case K::forget:
    case K::purge:
      return C::Destructive;
    default:
      return C::Read;
  }
}

StatementClass classify(const CalStatement& statement) { return walk({&statement}); }

StatementClass classify_batch(
    const std::vector<BatchEntry>& statements,
    const std::optional<std::vector<std::pair<std::string, BatchEntry>>>& labeled) {
  std::vector<const CalStatement*> work;
  for (const auto& e : statements)
    if (e.statement) work.push_back(e.statement.get());
  if (labeled)
    for (const auto& [label, e] : *labeled)
      if (e.statement) work.push_back(e.statement.get());
  return walk(std::move(work));
}

StatementClass classify_query(const CalQuery& query) {
  std::vector<const CalStatement*> work{&query.statement};
  for (const auto& b : query.let_bindings)
    if (b.query) work.push_back(b.query.get());
  return walk(std::move(work));
}

}  // namespace ombry_cal::classify
