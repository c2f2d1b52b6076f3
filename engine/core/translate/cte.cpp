#include "engine/core/translate/cte.h"

#include <algorithm>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/expr.h"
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

const SelectPlan* result_select(const Plan& plan) {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) return s->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) return c->right_most.get();
  return nullptr;
}

std::uint32_t affinity_code(Affinity a) {
  switch (a.kind()) {
    case Affinity::Kind::Integer:
      return 1;
    case Affinity::Kind::Text:
      return 2;
    case Affinity::Kind::Real:
      return 4;
    case Affinity::Kind::Numeric:
      return 5;
    default:
      return 3;
  }
}

// Plans the body once to learn its columns: names (explicit ones first),
// and the affinity and collation each result expression carries, which
// comparisons against the column then apply.
VResult<std::shared_ptr<FromSubqueryTable>> make_subquery_table(
    const ast::Select& select, std::string name, const std::vector<std::string>& explicit_columns,
    const TableReferences& refs, emitter::Resolver& resolver, vdbe::ProgramBuilder& program) {
  auto table = std::make_shared<FromSubqueryTable>();
  table->name = std::move(name);
  table->select = select;
  table->scope = refs.outer_query_refs;
  TableReferences scope;
  scope.outer_query_refs = table->scope;
  Plan plan = TRY(prepare_select_plan(select, resolver, program, scope,
                                      QueryDestination{QueryDestination::CoroutineYield{}},
                                      TranslateOptions{}));
  if (std::holds_alternative<std::unique_ptr<DeletePlan>>(plan.v) ||
      std::holds_alternative<std::unique_ptr<UpdatePlan>>(plan.v)) {
    return ombry::err(VarloError::parse("Only SELECT queries are supported in CTEs"));
  }
  const SelectPlan* sp = result_select(plan);
  if (!sp) return ombry::err(VarloError::internal("internal error: a subquery plan has no SELECT"));
  const auto& rcs = sp->result_columns;
  if (!explicit_columns.empty() && explicit_columns.size() != rcs.size()) {
    return ombry::err(VarloError::parse(
        "table " + table->name + " has " + std::to_string(rcs.size()) + " columns but " +
        std::to_string(explicit_columns.size()) + " column names were provided"));
  }
  for (std::size_t i = 0; i < rcs.size(); ++i) {
    std::string col_name =
        explicit_columns.empty() ? rcs[i].name_or_expr(sp->table_references) : explicit_columns[i];
    std::optional<Affinity> aff = get_expr_affinity(*rcs[i].expr, &sp->table_references);
    std::optional<CollationSeq> coll = get_expr_collation(*rcs[i].expr, &sp->table_references);
    schema::Column col =
        schema::Column::make(std::move(col_name), std::string(), std::nullopt, std::nullopt,
                             schema::Type::Null, coll, schema::ColumnFlags{});
    if (aff) col.set_affinity_override(affinity_code(*aff));
    table->columns.push_back(std::move(col));
  }
  return table;
}

const FromSubqueryTable* subquery_table(const JoinedTable& table) {
  return dynamic_cast<const FromSubqueryTable*>(table.table.subquery());
}

}  // namespace

VResult<void> register_with_clause(const ast::With& with, vdbe::ProgramBuilder& program,
                                   TableReferences& scope) {
  if (with.recursive) return ombry::err(VarloError::parse("Recursive CTEs are not yet supported"));
  const std::size_t first = scope.outer_query_refs.size();
  for (const auto& cte : with.ctes) {
    const std::string lower = schema::normalize_ident(cte.tbl_name.value);
    for (std::size_t i = first; i < scope.outer_query_refs.size(); ++i) {
      if (scope.outer_query_refs[i].identifier == lower) {
        return ombry::err(VarloError::parse("duplicate WITH table name: " + cte.tbl_name.value));
      }
    }
    OuterQueryReference def;
    def.identifier = lower;
    def.internal_id = program.alloc_table_id();
    auto placeholder = std::make_shared<schema::SubqueryTable>();
    placeholder->name = lower;
    def.table = Table::subquery(std::move(placeholder));
    def.cte_select = cte.select;
    for (const auto& c : cte.columns) {
      def.cte_explicit_columns.push_back(schema::normalize_ident(c.col_name.value));
    }
    def.cte_id = program.cte_counter++;
    def.cte_definition_only = true;
    scope.outer_query_refs.push_back(std::move(def));
  }
  return {};
}

VResult<std::optional<JoinedTable>> plan_from_subquery_item(const ast::SelectTable& item,
                                                            emitter::Resolver& resolver,
                                                            vdbe::ProgramBuilder& program,
                                                            const TableReferences& refs) {
  std::shared_ptr<FromSubqueryTable> table;
  std::string identifier;
  if (const auto* t = item.get_if<ast::SelectTable::Table>()) {
    if (t->name.db_name) return std::optional<JoinedTable>();
    const std::string lower = schema::normalize_ident(t->name.name.value);
    const OuterQueryReference* def = nullptr;
    for (auto it = refs.outer_query_refs.rbegin(); it != refs.outer_query_refs.rend(); ++it) {
      if (it->cte_definition_only && it->identifier == lower) {
        def = &*it;
        break;
      }
    }
    if (!def) return std::optional<JoinedTable>();
    if (std::find(cte_planning_stack.begin(), cte_planning_stack.end(), lower) !=
        cte_planning_stack.end()) {
      return ombry::err(VarloError::parse("circular reference: " + t->name.name.value));
    }
    if (t->indexed) {
      return ombry::err(VarloError::parse("no such index: " + lower));
    }
    StackEntry entry(lower);
    table = TRY(make_subquery_table(*def->cte_select, lower, def->cte_explicit_columns, refs,
                                    resolver, program));
    identifier = t->alias ? schema::normalize_ident(t->alias->name.value) : lower;
  } else if (const auto* s = item.get_if<ast::SelectTable::Select>()) {
    const std::string name = s->alias
                                 ? schema::normalize_ident(s->alias->name.value)
                                 : "(subquery-" + std::to_string(program.subquery_counter++) + ")";
    table = TRY(make_subquery_table(s->select, name, {}, refs, resolver, program));
    identifier = name;
  } else {
    return std::optional<JoinedTable>();
  }
  JoinedTable jt;
  jt.op = Operation{Scan{Scan::Subquery{}}};
  jt.table = Table::subquery(table);
  jt.identifier = std::move(identifier);
  jt.internal_id = program.alloc_table_id();
  return std::optional<JoinedTable>(std::move(jt));
}

bool is_from_subquery(const JoinedTable& table) { return subquery_table(table) != nullptr; }

VResult<void> emit_from_subquery_coroutine(vdbe::ProgramBuilder& program,
                                           emitter::Resolver& resolver, const JoinedTable& table) {
  const FromSubqueryTable* t = subquery_table(table);
  if (!t) return ombry::err(VarloError::internal("internal error: not a subquery table"));
  TableReferences scope;
  scope.outer_query_refs = t->scope;
  const std::size_t y = program.alloc_register();
  const BranchOffset body = program.allocate_label();
  const BranchOffset defined = program.allocate_label();
  Plan plan = TRY(prepare_select_plan(t->select, resolver, program, scope,
                                      QueryDestination{QueryDestination::CoroutineYield{y, body}},
                                      TranslateOptions{}));
  // The body's program must not take over the statement's result row.
  auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  program.emit_insn(insn::InitCoroutine{y, defined, body});
  TRY(program.preassign_label_to_next_insn(body));
  auto r = emit_select_plan(std::move(plan), resolver, program);
  const std::size_t start = program.result_cols_start_reg.value_or(0);
  program.result_columns = std::move(saved_columns);
  program.result_cols_start_reg = saved_start;
  TRY(std::move(r));
  program.emit_insn(insn::EndCoroutine{y});
  TRY(program.preassign_label_to_next_insn(defined));
  program.set_subquery_result_reg(table.internal_id.value, start);
  t->yield_reg = y;
  t->body = body;
  return {};
}

VResult<void> emit_from_subquery_loop_open(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                           BranchOffset loop_start, BranchOffset loop_end) {
  const FromSubqueryTable* t = subquery_table(table);
  if (!t || !t->yield_reg) {
    return ombry::err(VarloError::internal("internal error: subquery coroutine not defined"));
  }
  // Each pass of an inner loop starts the body again from its first row.
  const BranchOffset restarted = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{*t->yield_reg, restarted, t->body});
  TRY(program.preassign_label_to_next_insn(restarted));
  TRY(program.preassign_label_to_next_insn(loop_start));
  program.emit_insn(insn::Yield{*t->yield_reg, loop_end, 0, 0});
  return {};
}

VResult<void> emit_from_subquery_loop_close(vdbe::ProgramBuilder& program, const JoinedTable& table,
                                            BranchOffset loop_start) {
  if (!subquery_table(table)) {
    return ombry::err(VarloError::internal("internal error: not a subquery table"));
  }
  program.emit_insn(insn::Goto{loop_start});
  return {};
}

}  // namespace qorda_core::translate
