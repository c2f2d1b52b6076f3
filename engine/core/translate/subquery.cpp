#include "engine/core/translate/subquery.h"

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/select.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate {

namespace {

using ast::Expr;
namespace insn = vdbe::insn;

// The scope a subquery's own planning sees: the enclosing query's tables
// first (depth 0), then what that query itself could see, one level deeper.
TableReferences scope_for_subquery(const TableReferences& refs) {
  TableReferences scope;
  scope.ctes = refs.ctes;
  for (const auto& jt : refs.joined_tables) {
    OuterQueryReference o;
    o.identifier = jt.identifier;
    o.internal_id = jt.internal_id;
    o.table = jt.table;
    o.scope_depth = 0;
    scope.outer_query_refs.push_back(std::move(o));
  }
  for (const auto& r : refs.outer_query_refs) {
    OuterQueryReference o = r;
    o.col_used_mask = BitSet{};
    o.rowid_referenced = false;
    o.scope_depth = r.scope_depth + 1;
    scope.outer_query_refs.push_back(std::move(o));
  }
  return scope;
}

// The number of values an IN's left operand gives. A subquery there is not
// planned yet: its written result columns count, unless one is a `*`.
std::optional<std::size_t> lhs_width(const Expr& lhs) {
  const Expr* e = &lhs;
  while (const auto* p = e->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return p->exprs.size();
    e = p->exprs[0].get();
  }
  const auto* q = e->get_if<Expr::Subquery>();
  if (!q) return expr_vector_size(*e);
  const auto* core = q->select.body.select.get_if<ast::OneSelect::Select>();
  if (!core) return std::nullopt;
  for (const auto& rc : core->columns) {
    if (!rc.is<ast::ResultColumn::Expr>()) return std::nullopt;
  }
  return core->columns.size();
}

// A scalar subquery's value is its first row and EXISTS needs only one, so
// both read at most one row; a written LIMIT n still counts, as n <> 0, so a
// LIMIT of 0 (bound or literal) yields no row. Applied to the plan, since a
// VALUES list may not carry a written LIMIT.
void limit_to_first_row(Plan& plan) {
  std::optional<ast::Box<Expr>>* slot = nullptr;
  if (auto* sp = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v); sp && *sp) {
    slot = &(*sp)->limit;
  } else if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    slot = &c->limit;
  }
  if (!slot) return;
  auto& limit = *slot;
  if (!limit) {
    limit = ast::Box<Expr>(Expr::Literal{ast::Literal::numeric("1")});
    return;
  }
  Expr zero = Expr::Literal{ast::Literal::numeric("0")};
  limit =
      ast::Box<Expr>(Expr::Binary{std::move(*limit), ast::Operator::NotEquals, std::move(zero)});
}

const SelectPlan* first_select(const Plan& plan) {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) return s->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) return c->right_most.get();
  return nullptr;
}

// Marks on `tables` the columns a subquery's plan read of them; returns the
// ids of the tables it read.
std::vector<ast::TableInternalId> propagate_outer_reads(const Plan& inner,
                                                        TableReferences& tables) {
  std::vector<ast::TableInternalId> read;
  auto one = [&](const SelectPlan& p) {
    for (const auto& r : p.table_references.outer_query_refs) {
      if (!r.is_used()) continue;
      read.push_back(r.internal_id);
      if (JoinedTable* jt = tables.find_joined_table_mut(r.internal_id)) {
        for (std::size_t c : r.col_used_mask.members()) jt->mark_column_used(c);
      } else if (OuterQueryReference* o = tables.find_outer_query_ref_mut(r.internal_id)) {
        for (std::size_t c : r.col_used_mask.members()) o->mark_column_used(c);
        o->rowid_referenced = o->rowid_referenced || r.rowid_referenced;
      }
    }
  };
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) {
    if (*s) one(**s);
  } else if (auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) {
    for (const auto& arm : c->left) one(arm.plan);
    if (c->right_most) one(*c->right_most);
  }
  return read;
}

// The references to the columns (and rowids) of `tables`' own joined
// tables that a subquery's plan reads.
std::vector<Expr> outer_columns_read(const Plan& inner, const TableReferences& tables) {
  std::vector<Expr> out;
  auto one = [&](const SelectPlan& p) {
    for (const auto& r : p.table_references.outer_query_refs) {
      if (!r.is_used()) continue;
      const JoinedTable* jt = tables.find_joined_table(r.internal_id);
      if (!jt) continue;
      const auto& cols = jt->columns();
      for (std::size_t c : r.col_used_mask.members()) {
        const bool alias = c < cols.size() && cols[c].is_rowid_alias();
        out.push_back(Expr{Expr::Column{std::nullopt, r.internal_id, c, alias}});
      }
      if (r.rowid_referenced) out.push_back(Expr{Expr::RowId{std::nullopt, r.internal_id}});
    }
  };
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) {
    if (*s) one(**s);
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) {
    for (const auto& arm : c->left) one(arm.plan);
    if (c->right_most) one(*c->right_most);
  }
  return out;
}

VResult<void> plan_one(vdbe::ProgramBuilder& program, Expr& e, TableReferences& tables,
                       emitter::Resolver& resolver, std::vector<NonFromClauseSubquery>& out,
                       const char* clause_refusing_correlation,
                       std::vector<Aggregate>* enclosing_aggregates) {
  enum class Kind { Scalar, Exists, In } kind;
  ast::Select select;
  std::optional<ast::Box<Expr>> lhs;
  bool not_in = false;
  if (auto* s = e.get_if<Expr::Subquery>()) {
    kind = Kind::Scalar;
    select = s->select;
  } else if (auto* x = e.get_if<Expr::Exists>()) {
    kind = Kind::Exists;
    select = x->select;
  } else {
    auto* in = e.get_if<Expr::InSelect>();
    kind = Kind::In;
    select = in->rhs;
    lhs = in->lhs;
    not_in = in->not_;
  }
  TableReferences scope = scope_for_subquery(tables);
  Plan inner =
      TRY(prepare_select_plan(select, resolver, program, scope,
                              QueryDestination{QueryDestination::Unset{}}, TranslateOptions{}));
  const std::size_t n = inner.select_result_columns().size();
  std::vector<Aggregate> aggregates;
  std::vector<std::pair<std::size_t, Aggregate>> further;
  TRY(collect_enclosing_aggregates(inner, aggregates, further));
  // Those of a query further out travel on with this query's plan.
  for (auto& f : further) tables.further_aggregates.push_back(std::move(f));
  if (!aggregates.empty()) {
    // Where this query has no aggregate values (WHERE, GROUP BY, LIMIT),
    // one of its aggregates is misused.
    if (!enclosing_aggregates) {
      return ombry::err(VarloError::parse(
          "misuse of aggregate: " + std::string(aggregates[0].display_name()) + "()"));
    }
    for (auto& a : aggregates) enclosing_aggregates->push_back(std::move(a));
  }
  const std::vector<ast::TableInternalId> read = propagate_outer_reads(inner, tables);
  const bool correlated = !read.empty();
  if (correlated && clause_refusing_correlation) {
    return ombry::err(VarloError::parse("correlated subqueries in " +
                                        std::string(clause_refusing_correlation) +
                                        " clause are not supported yet"));
  }
  emitter::PendingSubquery pending{std::move(select),
                                   ast::SubqueryType{ast::SubqueryType::Exists{0}}, correlated, 0,
                                   outer_columns_read(inner, tables)};
  switch (kind) {
    case Kind::Scalar:
      pending.query_type =
          ast::SubqueryType{ast::SubqueryType::RowValue{program.alloc_registers(n), n}};
      break;
    case Kind::Exists:
      pending.query_type = ast::SubqueryType{ast::SubqueryType::Exists{program.alloc_register()}};
      break;
    case Kind::In: {
      const std::size_t want = lhs_width(**lhs).value_or(n);
      if (want != n) {
        return ombry::err(VarloError::parse("sub-select returns " + std::to_string(n) +
                                            " columns - expected " + std::to_string(want)));
      }
      pending.query_type = ast::SubqueryType{ast::SubqueryType::In{0, nullptr}};
      pending.yield_reg = program.alloc_register();
      break;
    }
  }
  const ast::TableInternalId id = program.alloc_table_id();
  tables.subquery_reads[id] = read;
  if (const SelectPlan* sp = first_select(inner); sp && !sp->result_columns.empty()) {
    auto aff = get_expr_affinity(*sp->result_columns[0].expr, &sp->table_references);
    resolver.subquery_affinities()[id] =
        emitter::ExprAffinityInfo{aff.value_or(Affinity(Affinity::Kind::Blob)), aff.has_value()};
  }
  out.push_back(NonFromClauseSubquery{id, pending.query_type, correlated});
  ast::SubqueryType type = pending.query_type;
  resolver.pending_subqueries().insert_or_assign(id, std::move(pending));
  e = Expr::SubqueryResult{id, std::move(lhs), not_in, std::move(type)};
  return {};
}

}  // namespace

VResult<void> plan_subqueries_in_exprs(vdbe::ProgramBuilder& program,
                                       std::vector<ast::Box<ast::Expr>*> exprs,
                                       TableReferences& tables, emitter::Resolver& resolver,
                                       std::vector<NonFromClauseSubquery>& out,
                                       const char* clause_refusing_correlation,
                                       std::vector<Aggregate>* enclosing_aggregates) {
  for (ast::Box<Expr>* root : exprs) {
    TRY(walk_expr_mut(**root, [&](Expr& e) -> VResult<WalkControl> {
      if (e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::InSelect>()) {
        TRY(plan_one(program, e, tables, resolver, out, clause_refusing_correlation,
                     enclosing_aggregates));
      }
      return WalkControl::Continue;
    }));
  }
  return {};
}

VResult<void> plan_subqueries_from_select_plan(vdbe::ProgramBuilder& program, SelectPlan& plan,
                                               emitter::Resolver& resolver,
                                               std::vector<Aggregate>* enclosing_aggregates) {
  auto& refs = plan.table_references;
  auto& out = plan.non_from_clause_subqueries;
  std::vector<ast::Box<Expr>*> exprs;
  for (auto& t : plan.where_clause) exprs.push_back(&t.expr);
  TRY(plan_subqueries_in_exprs(program, exprs, refs, resolver, out, nullptr, nullptr));
  exprs.clear();
  if (plan.group_by) {
    for (auto& g : plan.group_by->exprs) exprs.push_back(&g);
    std::vector<Aggregate> in_keys;
    TRY(plan_subqueries_in_exprs(program, exprs, refs, resolver, out, nullptr, &in_keys));
    if (!in_keys.empty()) {
      return ombry::err(
          VarloError::parse("aggregate functions are not allowed in the GROUP BY clause"));
    }
    exprs.clear();
    if (plan.group_by->having) {
      for (auto& h : *plan.group_by->having) exprs.push_back(&h);
      // Without GROUP BY, HAVING is decided after the loop; the row values
      // it and its subqueries read are kept from the loop.
      TRY(plan_subqueries_in_exprs(program, exprs, refs, resolver, out, nullptr,
                                   enclosing_aggregates));
      exprs.clear();
    }
  }
  // A result column whose subquery holds an aggregate of this query is an
  // aggregate column itself.
  for (auto& c : plan.result_columns) {
    const std::size_t before = enclosing_aggregates ? enclosing_aggregates->size() : 0;
    TRY(plan_subqueries_in_exprs(program, {&c.expr}, refs, resolver, out, nullptr,
                                 enclosing_aggregates));
    if (enclosing_aggregates && enclosing_aggregates->size() > before) {
      c.contains_aggregates = true;
    }
  }
  for (auto& o : plan.order_by) exprs.push_back(&o.expr);
  TRY(plan_subqueries_in_exprs(program, exprs, refs, resolver, out, nullptr, enclosing_aggregates));
  exprs.clear();
  for (auto& row : plan.values) {
    for (auto& cell : row) exprs.push_back(&cell);
  }
  TRY(plan_subqueries_in_exprs(program, exprs, refs, resolver, out, nullptr, nullptr));
  exprs.clear();
  if (plan.limit) exprs.push_back(&*plan.limit);
  if (plan.offset) exprs.push_back(&*plan.offset);
  return plan_subqueries_in_exprs(program, exprs, refs, resolver, out, "LIMIT/OFFSET", nullptr);
}

VResult<SubqueryColumns> emit_subquery_at(vdbe::ProgramBuilder& program,
                                          emitter::Resolver& resolver, const TableReferences* outer,
                                          ast::TableInternalId id) {
  auto it = resolver.pending_subqueries().find(id);
  if (it == resolver.pending_subqueries().end()) {
    return ombry::err(VarloError::internal("subquery has no plan"));
  }
  // A copy: planning the body registers its own nested subqueries.
  const emitter::PendingSubquery pending = it->second;
  TableReferences none;
  TableReferences scope = scope_for_subquery(outer ? *outer : none);
  QueryDestination dest;
  BranchOffset body = BranchOffset::placeholder();
  if (auto* x = pending.query_type.get_if<ast::SubqueryType::Exists>()) {
    dest.v = QueryDestination::ExistsSubqueryResult{x->result_reg};
  } else if (auto* rv = pending.query_type.get_if<ast::SubqueryType::RowValue>()) {
    dest.v = QueryDestination::RowValueSubqueryResult{rv->result_reg_start, rv->num_regs};
  } else {
    body = program.allocate_label();
    dest.v = QueryDestination::CoroutineYield{pending.yield_reg, body};
  }
  Plan plan = TRY(prepare_select_plan(pending.select, resolver, program, scope, std::move(dest),
                                      TranslateOptions{}));
  if (!pending.query_type.is<ast::SubqueryType::In>()) limit_to_first_row(plan);
  SubqueryColumns cols;
  if (const SelectPlan* sp = first_select(plan)) {
    for (const auto& rc : sp->result_columns) {
      cols.affinities.push_back(get_expr_affinity(*rc.expr, &sp->table_references));
      cols.collations.push_back(get_expr_collation(*rc.expr, &sp->table_references));
    }
  }
  // The subquery's program must not take over the statement's result row.
  auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  auto restore = [&] {
    program.result_columns = std::move(saved_columns);
    program.result_cols_start_reg = saved_start;
  };
  // EXPLAIN QUERY PLAN shows the subquery's own rows under one that names it.
  const bool eqp = program.query_mode == vdbe::QueryMode::ExplainQueryPlan;
  auto explain_open = [&] {
    if (!eqp) return;
    std::string label = pending.correlated ? "CORRELATED " : "";
    label += pending.query_type.is<ast::SubqueryType::In>() ? "LIST SUBQUERY" : "SCALAR SUBQUERY";
    if (auto n = resolver.subquery_numbers().take(pending.select)) {
      label += " " + std::to_string(*n);
    }
    program.emit_explain(true, std::move(label));
  };
  auto explain_close = [&]() -> VResult<void> {
    if (eqp) TRY(program.pop_current_parent_explain());
    return {};
  };
  if (pending.query_type.is<ast::SubqueryType::In>()) {
    const BranchOffset defined = program.allocate_label();
    program.emit_insn(insn::InitCoroutine{pending.yield_reg, defined, body});
    TRY(program.preassign_label_to_next_insn(body));
    explain_open();
    auto r = emit_select_plan(std::move(plan), resolver, program, resolver.expr_cache_enabled());
    cols.result_start = program.result_cols_start_reg.value_or(0);
    restore();
    TRY(std::move(r));
    TRY(explain_close());
    program.emit_insn(insn::EndCoroutine{pending.yield_reg});
    TRY(program.preassign_label_to_next_insn(defined));
    return cols;
  }
  std::optional<BranchOffset> once;
  if (!pending.correlated) {
    once = program.allocate_label();
    program.emit_insn(insn::Once{*once});
  }
  const std::size_t ret = program.alloc_register();
  program.emit_insn(insn::BeginSubrtn{ret, std::nullopt});
  if (auto* x = pending.query_type.get_if<ast::SubqueryType::Exists>()) {
    program.emit_insn(insn::Integer{0, x->result_reg});
  } else if (auto* rv = pending.query_type.get_if<ast::SubqueryType::RowValue>()) {
    for (std::size_t i = 0; i < rv->num_regs; ++i) {
      program.emit_insn(insn::Null{rv->result_reg_start + i, std::nullopt});
    }
  }
  // Where the enclosing row is held in registers (grouped output), the
  // body reads the outer columns from there, not from the cursors.
  explain_open();
  auto r = emit_select_plan(std::move(plan), resolver, program, resolver.expr_cache_enabled());
  restore();
  TRY(std::move(r));
  TRY(explain_close());
  program.emit_insn(insn::Return{ret, true});
  if (once) TRY(program.preassign_label_to_next_insn(*once));
  return cols;
}

VResult<Plan> plan_pending_subquery(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                    const TableReferences& outer, ast::TableInternalId id) {
  auto it = resolver.pending_subqueries().find(id);
  if (it == resolver.pending_subqueries().end()) {
    return ombry::err(VarloError::internal("subquery has no plan"));
  }
  const ast::Select select = it->second.select;
  return prepare_select_plan(select, resolver, program, scope_for_subquery(outer),
                             QueryDestination{QueryDestination::Unset{}}, TranslateOptions{});
}

}  // namespace qorda_core::translate

namespace qorda_core::translate {

VResult<void> prepare_insert_value_rows(std::vector<ast::ExprList>& rows,
                                        vdbe::ProgramBuilder& program,
                                        emitter::Resolver& resolver) {
  TableReferences none;
  std::vector<NonFromClauseSubquery> planned;
  std::vector<ast::Box<ast::Expr>*> cells;
  for (auto& row : rows) {
    for (auto& cell : row) {
      TRY(bind_and_rewrite_expr(*cell, &none, nullptr, resolver, AliasPolicy::AliasesFirst));
      cells.push_back(&cell);
    }
  }
  return plan_subqueries_in_exprs(program, std::move(cells), none, resolver, planned, nullptr,
                                  nullptr);
}

}  // namespace qorda_core::translate
