#include "engine/core/translate/cte.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/compound_select.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/emitter/select.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/select.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate {

namespace insn = vdbe::insn;

namespace {

// The names of the CTE bodies being planned, innermost last: a FROM item
// naming one of them is a circular reference. Compilation runs on one
// thread, and every push is popped on the way out.
thread_local std::vector<std::string> cte_planning_stack;

struct StackEntry {
  explicit StackEntry(std::string name) { cte_planning_stack.push_back(std::move(name)); }
  ~StackEntry() { cte_planning_stack.pop_back(); }
  StackEntry(const StackEntry&) = delete;
  StackEntry& operator=(const StackEntry&) = delete;
};

// How often a statement names each of some tables in a FROM clause: its
// arms, FROM subqueries, subqueries in expressions and CTE bodies all
// count. Shadowing by an inner WITH is not followed, so a count may be high,
// which only makes a CTE computed once where it could have been run twice.
// One walk counts every name of a clause, so a long clause is walked once.
struct NameCounter {
  // Normalized name -> count; only the names put here are counted.
  std::unordered_map<std::string, std::size_t> counts;

  void expr(const ast::Expr& e) {
    (void)walk_expr(e, [&](const ast::Expr& node) -> VResult<WalkControl> {
      if (const auto* q = node.get_if<ast::Expr::Subquery>()) select(q->select);
      if (const auto* x = node.get_if<ast::Expr::Exists>()) select(x->select);
      if (const auto* in = node.get_if<ast::Expr::InSelect>()) select(in->rhs);
      return WalkControl::Continue;
    });
  }
  void table(const ast::SelectTable& st) {
    if (const auto* t = st.get_if<ast::SelectTable::Table>()) {
      if (!t->name.db_name) {
        auto it = counts.find(schema::normalize_ident(t->name.name.value));
        if (it != counts.end()) ++it->second;
      }
    } else if (const auto* c = st.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& a : c->args) expr(*a);
    } else if (const auto* sub = st.get_if<ast::SelectTable::Select>()) {
      select(sub->select);
    } else if (const auto* j = st.get_if<ast::SelectTable::Sub>()) {
      from(j->from);
    }
  }
  void from(const ast::FromClause& f) {
    table(*f.select);
    for (const auto& j : f.joins) {
      table(*j.table);
      if (j.constraint) {
        if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) expr(*on->expr);
      }
    }
  }
  void one(const ast::OneSelect& o) {
    if (const auto* v = o.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : v->rows) {
        for (const auto& cell : row) expr(*cell);
      }
      return;
    }
    const auto* core = o.get_if<ast::OneSelect::Select>();
    if (!core) return;
    for (const auto& rc : core->columns) {
      if (const auto* e = rc.get_if<ast::ResultColumn::Expr>()) expr(*e->expr);
    }
    if (core->from) from(*core->from);
    if (core->where_clause) expr(**core->where_clause);
    if (core->group_by) {
      for (const auto& g : core->group_by->exprs) expr(*g);
      if (core->group_by->having) expr(**core->group_by->having);
    }
  }
  void select(const ast::Select& s) {
    if (s.with) {
      for (const auto& c : s.with->ctes) select(c.select);
    }
    one(s.body.select);
    for (const auto& c : s.body.compounds) one(c.select);
    for (const auto& o : s.order_by) expr(*o.expr);
    if (s.limit) {
      expr(*s.limit->expr);
      if (s.limit->offset) expr(**s.limit->offset);
    }
  }
};

const FromClauseSubquery* from_subquery(const JoinedTable& t) {
  return dynamic_cast<const FromClauseSubquery*>(t.table.subquery());
}

// The planner made each FROM item's subquery record for this plan alone,
// and nothing else holds it while the plan is marked or emitted.
FromClauseSubquery& owned(const FromClauseSubquery& fs) {
  return const_cast<FromClauseSubquery&>(fs);  // NOLINT: see above
}

void count_cte_references(const SelectPlan& plan, std::map<std::size_t, std::size_t>& counts);

void count_cte_references(const Plan& plan, std::map<std::size_t, std::size_t>& counts) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
    if (*s) count_cte_references(**s, counts);
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    for (const auto& arm : c->left) count_cte_references(arm.plan, counts);
    if (c->right_most) count_cte_references(*c->right_most, counts);
  }
}

// A CTE reference counts once; its body is not entered. Other FROM
// subqueries are searched for references.
void count_cte_references(const SelectPlan& plan, std::map<std::size_t, std::size_t>& counts) {
  for (const auto& t : plan.table_references.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs) continue;
    if (fs->cte) {
      ++counts[fs->cte->id];
    } else if (fs->plan) {
      count_cte_references(*fs->plan, counts);
    }
  }
}

const SelectPlan* result_select(const Plan& plan) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) return s->get();
  if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) return c->right_most.get();
  return nullptr;
}

// Runs a copy of the CTE body of `fs` into the ephemeral table behind
// `cursor`; the reference keeps its own plan, whose coroutine its loop
// still resumes.
VResult<void> fill_cte_table(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                             const FromClauseSubquery& fs, std::size_t cursor,
                             const std::shared_ptr<const schema::BTreeTable>& table) {
  const QueryDestination into{
      QueryDestination::EphemeralTable{cursor, table, QueryDestination::EphemeralRowidMode::Auto}};
  // The body's program must not take over the statement's result row.
  const auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  VResult<void> r = {};
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&fs.plan->v); s && *s) {
    SelectPlan body = **s;
    body.query_destination = into;
    auto ctx = std::make_unique<emitter::TranslateCtx>(
        emitter::TranslateCtx::make(program, t_ctx.resolver.fork_with_expr_cache(),
                                    body.table_references.joined_tables.size(), false));
    ctx->result_start_reg = fs.result_columns_start_reg;
    auto q = emitter::emit_query(program, body, *ctx);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&fs.plan->v); c && c->right_most) {
    CompoundSelectPlan copy;
    copy.left = c->left;
    copy.right_most = std::make_unique<SelectPlan>(*c->right_most);
    copy.right_most->query_destination = into;
    copy.limit = c->limit;
    copy.offset = c->offset;
    copy.order_by = c->order_by;
    auto q = emitter::emit_program_for_compound_select(program, t_ctx.resolver, std::move(copy),
                                                       fs.result_columns_start_reg);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else {
    r = ombry::err(VarloError::internal("internal error: a CTE body is a SELECT"));
  }
  program.result_columns = saved_columns;
  program.result_cols_start_reg = saved_start;
  return r;
}

}  // namespace

void mark_shared_cte_references(SelectPlan& plan) {
  std::map<std::size_t, std::size_t> counts;
  count_cte_references(plan, counts);
  for (const auto& t : plan.table_references.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs || !fs->cte) continue;
    const bool reads_outer = fs->plan && !fs->plan->used_outer_query_ref_ids().empty();
    const bool shared = counts[fs->cte->id] >= 2 || fs->cte->materialize_hint;
    owned(*fs).cte->shared_materialization = shared && !reads_outer;
  }
}

VResult<void> materialize_shared_ctes(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                                      const TableReferences& tables) {
  // One table per CTE for the whole program, whichever level reaches it
  // first at run time fills it: every level that reads it emits the fill,
  // guarded by the register that records it was done.
  auto& shared = t_ctx.resolver.shared_cte_tables();
  std::map<std::size_t, bool> emitted_here;
  for (const auto& t : tables.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs || !fs->cte || !fs->cte->shared_materialization || !fs->plan) continue;
    const std::size_t id = fs->cte->id;
    auto it = shared.find(id);
    auto known = program.materialized_ctes.find(id);
    if (it == shared.end() || known == program.materialized_ctes.end() ||
        known->second.cursor_id != it->second.cursor) {
      auto table = std::make_shared<const schema::BTreeTable>(schema::BTreeTable::make(
          0, "", {}, fs->columns, schema::TableFlags{}, {}, {}, {}, std::nullopt));
      const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
      it = shared.insert_or_assign(id, emitter::SharedCteTable{cursor, program.alloc_register()})
               .first;
      program.register_materialized_cte(
          id, vdbe::MaterializedCteInfo{table, cursor, fs->columns.size()});
      known = program.materialized_ctes.find(id);
    }
    if (!emitted_here[id]) {
      emitted_here[id] = true;
      const emitter::SharedCteTable slot = it->second;
      const BranchOffset done = program.allocate_label();
      program.emit_insn(insn::If{slot.filled_reg, done, false});
      program.emit_insn(insn::OpenEphemeral{slot.cursor, true});
      TRY(fill_cte_table(program, t_ctx, *fs, slot.cursor, known->second.table));
      program.emit_insn(insn::Integer{1, slot.filled_reg});
      TRY(program.preassign_label_to_next_insn(done));
    }
    owned(*fs).materialized_cursor_id = it->second.cursor;
  }
  return {};
}

VResult<bool> emit_materialized_cte_reference(vdbe::ProgramBuilder& program,
                                              const FromClauseSubquery& fs) {
  if (!fs.materialized_cursor_id || !fs.plan) return false;
  if (!fs.result_columns_start_reg) {
    return ombry::err(VarloError::internal("Subquery result_columns_start_reg must be set"));
  }
  const SelectPlan* last = result_select(*fs.plan);
  const auto* y =
      last ? std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v) : nullptr;
  if (!y)
    return ombry::err(VarloError::internal("internal error: a CTE reference has no coroutine"));
  const std::size_t start = *fs.result_columns_start_reg;
  const std::size_t n = fs.columns.size();
  const auto& info = program.materialized_ctes.at(fs.cte->id);
  // A cursor of its own: two references may be read in nested loops.
  const std::size_t reader = program.alloc_cursor_id(vdbe::CursorType::btree_table(info.table));
  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, after, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(y->coroutine_implementation_start));
  program.emit_insn(insn::OpenDup{reader, *fs.materialized_cursor_id});
  const BranchOffset done = program.allocate_label();
  const BranchOffset next_row = program.allocate_label();
  program.emit_insn(insn::Rewind{reader, done});
  TRY(program.preassign_label_to_next_insn(next_row));
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{reader, i, start + i, std::nullopt});
  }
  program.emit_insn(insn::Yield{y->yield_reg, BranchOffset::offset(0), start, n});
  program.emit_insn(insn::Next{reader, next_row});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::EndCoroutine{y->yield_reg});
  TRY(program.preassign_label_to_next_insn(after));
  return true;
}

VResult<void> register_with_clause(const ast::With& with, const ast::Select& statement,
                                   vdbe::ProgramBuilder& program, TableReferences& scope) {
  if (with.recursive) return ombry::err(VarloError::parse("Recursive CTEs are not yet supported"));
  auto clause = std::make_shared<CteScope>();
  clause->enclosing = scope.ctes;
  // Named twice anywhere in the statement (FROM items of subqueries in
  // expressions included): computed once, so every reference sees the
  // same rows, as the materialized form does.
  NameCounter uses;
  for (const auto& cte : with.ctes)
    uses.counts.emplace(schema::normalize_ident(cte.tbl_name.value), 0);
  uses.select(statement);
  for (const auto& cte : with.ctes) {
    const std::string lower = schema::normalize_ident(cte.tbl_name.value);
    for (const CteDefinition& d : clause->definitions) {
      if (d.identifier == lower) {
        return ombry::err(VarloError::parse("duplicate WITH table name: " + cte.tbl_name.value));
      }
    }
    CteDefinition def;
    def.identifier = lower;
    def.internal_id = program.alloc_table_id();
    def.select = std::make_shared<const ast::Select>(cte.select);
    for (const auto& c : cte.columns) {
      def.explicit_columns.push_back(schema::normalize_ident(c.col_name.value));
    }
    def.id = program.cte_counter++;
    def.materialize_hint = cte.materialized == ast::Materialized::Yes || uses.counts[lower] >= 2;
    clause->definitions.push_back(std::move(def));
  }
  scope.ctes = std::move(clause);
  return {};
}

VResult<bool> plan_cte_reference(const ast::SelectTable::Table& item, emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program, TableReferences& refs,
                                 const std::optional<JoinInfo>& join_info) {
  if (item.name.db_name) return false;
  const std::string lower = schema::normalize_ident(item.name.name.value);
  const CteDefinition* def = refs.ctes ? refs.ctes->find(lower) : nullptr;
  if (!def || !def->select) return false;
  if (std::find(cte_planning_stack.begin(), cte_planning_stack.end(), lower) !=
      cte_planning_stack.end()) {
    return ombry::err(VarloError::parse("circular reference: " + item.name.name.value));
  }
  if (item.indexed) return ombry::err(VarloError::parse("no such index: " + lower));
  // The definitions are held here: planning may replace `refs.ctes`.
  const std::shared_ptr<const CteScope> held = refs.ctes;
  const std::shared_ptr<const ast::Select> body = def->select;
  const std::vector<std::string>& columns = def->explicit_columns;
  FromClauseSubquery::CteMetadata meta;
  meta.id = def->id;
  meta.materialize_hint = def->materialize_hint;
  std::string identifier = item.alias ? schema::normalize_ident(item.alias->name.value) : lower;
  StackEntry entry(lower);
  TRY(plan_select_source(*body, std::move(identifier), columns, meta, resolver, program, refs,
                         join_info));
  return true;
}

}  // namespace qorda_core::translate
