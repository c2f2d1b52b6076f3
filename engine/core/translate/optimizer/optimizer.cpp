#include "engine/core/translate/optimizer/optimizer.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/optimizer/access.h"
#include "engine/core/translate/optimizer/index_method_patterns.h"
#include "engine/core/translate/optimizer/lift.h"
#include "engine/core/translate/optimizer/unnest.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/translate/stack_room.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::optimizer {

namespace {

enum class Verdict : std::uint8_t { AlwaysTrue, AlwaysFalse, Undetermined };

// The truth of a numeric literal's text: its value read as a number.
Verdict numeric_verdict(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return Verdict::Undetermined;
  return v != 0.0 ? Verdict::AlwaysTrue : Verdict::AlwaysFalse;
}

// The truth of a string literal: decided only when its decoded value (one
// quote removed at each end, doubled quotes halved) is a plain decimal
// number; any other text is left to run time.
Verdict string_verdict(const std::string& written) {
  if (written.size() < 2 || written.front() != '\'' || written.back() != '\'') {
    return Verdict::Undetermined;
  }
  std::string value;
  for (std::size_t i = 1; i + 1 < written.size(); ++i) {
    value.push_back(written[i]);
    if (written[i] == '\'' && i + 2 < written.size() && written[i + 1] == '\'') ++i;
  }
  std::size_t b = value.find_first_not_of(" \t\n\r");
  std::size_t e = value.find_last_not_of(" \t\n\r");
  if (b == std::string::npos) return Verdict::Undetermined;
  const std::string t = value.substr(b, e - b + 1);
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  bool digits = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
  }
  if (!digits || i != t.size()) return Verdict::Undetermined;
  return numeric_verdict(t);
}

// Whether a bound expression is constant true or false for every row. Only
// literals (and NOT and parentheses around them) are decided here; anything
// else is left to run time.
VResult<Verdict> check_always_true_or_false(const ast::Expr& e) {
  if (auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() == 1) return check_always_true_or_false(*p->exprs[0]);
    return Verdict::Undetermined;
  }
  if (auto* l = e.get_if<ast::Expr::Literal>()) {
    switch (l->literal.kind) {
      case ast::Literal::Kind::Numeric:
        return numeric_verdict(l->literal.text);
      case ast::Literal::Kind::String:
        return string_verdict(l->literal.text);
      case ast::Literal::Kind::True:
        return Verdict::AlwaysTrue;
      case ast::Literal::Kind::False:
      case ast::Literal::Kind::Null:
        return Verdict::AlwaysFalse;
      default:
        return Verdict::Undetermined;
    }
  }
  if (auto* u = e.get_if<ast::Expr::Unary>(); u && u->op == ast::UnaryOperator::Not) {
    // NOT NULL is NULL, so only a decided non-NULL operand flips.
    if (auto* l = u->expr->get_if<ast::Expr::Literal>();
        l && l->literal.kind == ast::Literal::Kind::Null) {
      return Verdict::AlwaysFalse;
    }
    const Verdict v = TRY(check_always_true_or_false(*u->expr));
    if (v == Verdict::AlwaysTrue) return Verdict::AlwaysFalse;
    if (v == Verdict::AlwaysFalse) return Verdict::AlwaysTrue;
  }
  return Verdict::Undetermined;
}

// Marks constant terms; true when a constant-false term ends planning.
VResult<bool> eliminate_constant_conditions(std::vector<WhereTerm>& terms,
                                            bool& contains_constant_false_condition) {
  for (auto& term : terms) {
    const Verdict v = TRY(check_always_true_or_false(*term.expr));
    if (v == Verdict::AlwaysTrue) {
      term.consumed = true;
    } else if (v == Verdict::AlwaysFalse && !term.from_outer_join) {
      for (auto& t : terms) t.consumed = true;
      contains_constant_false_condition = true;
      return true;
    }
  }
  return false;
}

std::optional<types::CollationSeq> collation_of_argument(const ast::Expr& e,
                                                         const TableReferences& tables) {
  if (auto* c = e.get_if<ast::Expr::Collate>()) {
    auto r = schema::collation_from_name(c->collation.value);
    if (r.ok()) return *r;
    return std::nullopt;
  }
  if (auto* c = e.get_if<ast::Expr::Column>()) {
    const Table* t = tables.find_table(c->table);
    if (t && c->column < t->columns().size()) return t->columns()[c->column].collation();
  }
  return std::nullopt;
}

// The simple-aggregate shortcut: one MIN/MAX or count(*) over one table.
std::optional<SimpleAggregate> simple_aggregate_of(const SelectPlan& plan) {
  if (plan.aggregates.size() != 1 || plan.table_references.joined_tables.size() != 1 ||
      plan.result_columns.size() != 1 || plan.group_by || plan.contains_constant_false_condition) {
    return std::nullopt;
  }
  const Aggregate& agg = plan.aggregates[0];
  if (agg.filter_expr || !(*plan.result_columns[0].expr == *agg.original_expr)) return std::nullopt;
  const JoinedTable& t = plan.table_references.joined_tables[0];
  if ((agg.func == AggFunc::Min || agg.func == AggFunc::Max) && agg.args.size() == 1 &&
      !t.table.virtual_table()) {
    MinMaxDef def{agg.func, agg.args[0],
                  agg.func == AggFunc::Min ? ast::SortOrder::Asc : ast::SortOrder::Desc,
                  collation_of_argument(*agg.args[0], plan.table_references)};
    return SimpleAggregate{std::move(def)};
  }
  if (agg.func == AggFunc::CountStar && plan.table_references.outer_query_refs.empty() &&
      t.btree() && !plan.limit && !plan.offset && plan.where_clause.empty()) {
    return SimpleAggregate{SimpleAggregate::Count{}};
  }
  return std::nullopt;
}

// A LIMIT that reads as a non-negative number caps the row estimate.
std::optional<double> limit_as_number(const std::optional<ast::Box<ast::Expr>>& limit) {
  if (!limit) return std::nullopt;
  const ast::Expr* e = &**limit;
  bool negative = false;
  if (auto* u = e->get_if<ast::Expr::Unary>(); u && u->op == ast::UnaryOperator::Negative) {
    negative = true;
    e = &*u->expr;
  }
  auto* l = e->get_if<ast::Expr::Literal>();
  if (!l || l->literal.kind != ast::Literal::Kind::Numeric) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(l->literal.text.c_str(), &end);
  if (end == l->literal.text.c_str() || negative || v < 0.0) return std::nullopt;
  return v;
}

}  // namespace

VResult<void> optimize_plan(vdbe::ProgramBuilder& program, Plan& plan,
                            emitter::Resolver& resolver) {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v))
    return optimize_select_plan(program, **s, resolver);
  if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    TRY(optimize_select_plan(program, *c->right_most, resolver));
    for (auto& arm : c->left) TRY(optimize_select_plan(program, arm.plan, resolver));
    return {};
  }
  return ombry::err(VarloError::parse("optimizing DELETE and UPDATE: not supported yet"));
}

VResult<void> optimize_select_plan(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                   emitter::Resolver& resolver) {
  TRY(check_stack_room());
  // A FROM subquery is planned on its own first; its plan is this block's.
  for (const auto& t : plan.table_references.joined_tables) {
    const auto* fs = static_cast<const FromClauseSubquery*>(t.table.subquery());
    if (!fs || !fs->plan) continue;
    if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&fs->plan->v)) {
      TRY(optimize_select_plan(program, **s, resolver));
    } else if (auto* c = std::get_if<CompoundSelectPlan>(&fs->plan->v)) {
      TRY(optimize_select_plan(program, *c->right_most, resolver));
      for (auto& arm : c->left) TRY(optimize_select_plan(program, arm.plan, resolver));
    }
  }
  TRY(unnest_exists_subqueries(program, resolver, plan));
  AvailableIndexes indexes =
      available_indexes_for_table_references(resolver.schema(), plan.table_references);
  if (TRY(eliminate_constant_conditions(plan.where_clause,
                                        plan.contains_constant_false_condition))) {
    return {};
  }
  TRY(lift_common_subexpressions_from_binary_or_terms(plan.where_clause));
  TRY(transform_match_to_fts_match(plan.where_clause, resolver.schema(), plan.table_references));
  plan.simple_aggregate = simple_aggregate_of(plan);
  const MinMaxDef* min_max = nullptr;
  bool simple_count = false;
  if (plan.simple_aggregate) {
    min_max = std::get_if<MinMaxDef>(&plan.simple_aggregate->v);
    simple_count = min_max == nullptr;
  }
  // Window functions reorder the rows after the loop: the loop's order can
  // never stand in for the statement's ORDER BY then.
  std::vector<OrderTerm> no_order;
  auto& order_by = plan.window ? no_order : plan.order_by;
  if (TRY(try_index_method_fast_path(plan, indexes, order_by))) {
    plan.simple_aggregate.reset();
    return reoptimize_correlated_subqueries(plan, resolver);
  }
  // Method indexes as join candidates. A pattern's LIMIT caps the rows the
  // method gives, which stands for the block's LIMIT only when that LIMIT
  // counts joined rows: not under aggregates, DISTINCT or windows.
  std::vector<IndexMethodCandidate> method_candidates;
  if (!plan.group_by && plan.table_references.joined_tables.size() >= 2) {
    const bool limit_counts_rows =
        plan.aggregates.empty() && !plan.window && !plan.distinctness.is_distinct();
    const std::optional<ast::Box<ast::Expr>> no_limit;
    std::vector<double> table_rows;
    for (const auto& t : plan.table_references.joined_tables) {
      table_rows.push_back(
          analyzed_table_rows(t, &resolver.schema().analyze_stats).value_or(1000000.0));
    }
    method_candidates =
        TRY(index_method_candidates(plan.table_references, indexes, plan.where_clause, order_by,
                                    limit_counts_rows ? plan.limit : no_limit,
                                    limit_counts_rows ? plan.offset : no_limit, table_rows));
  }
  auto result = TRY(optimize_table_access(
      resolver.schema(), plan.table_references, indexes, plan.input_cardinality_hint.value_or(1.0),
      plan.where_clause, order_by, plan.group_by, min_max, simple_count, plan.limit,
      method_candidates, !program.writes_a_database()));
  if (min_max && (!result || !result->min_max_ordered)) plan.simple_aggregate.reset();
  if (result) {
    for (const auto& [pos, cand] : result->methods) {
      rewrite_index_method_columns(*cand, plan.table_references.joined_tables[pos].internal_id,
                                   plan.result_columns, order_by);
    }
    plan.join_order = std::move(result->join_order);
    double estimate = result->estimated_output_rows;
    if (auto lim = limit_as_number(plan.limit)) estimate = std::min(estimate, *lim);
    plan.estimated_output_rows = estimate;
  }
  return reoptimize_correlated_subqueries(plan, resolver);
}

VResult<void> reoptimize_correlated_subqueries(SelectPlan& plan, emitter::Resolver& resolver) {
  (void)resolver;
  // Subqueries inside expressions are planned afresh where they are emitted,
  // so there is nothing to re-plan here.
  (void)plan;
  return {};
}

}  // namespace qorda_core::translate::optimizer
