// SELECT planning: a SELECT (its FROM clause of tables, joins, subqueries,
// views, CTEs and table-valued functions; compounds; windows) becomes a plan
// with bound result columns, WHERE terms, aggregates, ORDER BY and LIMIT;
// the optimizer and the emitter take it from there.
#include "engine/core/translate/select.h"

#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/functions/functions.h"
#include "engine/core/translate/cte.h"
#include "engine/core/translate/display/plan_text.h"
#include "engine/core/translate/emitter/compound_select.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/emitter/select.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/optimizer/constraints.h"
#include "engine/core/translate/optimizer/optimizer.h"
#include "engine/core/translate/stack_room.h"
#include "engine/core/translate/subquery.h"
#include "engine/core/translate/view.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate {

namespace {

using ast::Expr;

VResult<void> not_supported(std::string what) {
  return ombry::err(VarloError::parse(std::move(what) + " is not supported yet"));
}

// The aggregate a call names, for the aggregates planned so far.
std::optional<AggFunc> aggregate_of(const Expr& e) {
  if (auto* f = e.get_if<Expr::FunctionCallStar>()) {
    if (schema::eq_ignore_ascii_case(f->name.value, "count")) return AggFunc::CountStar;
    return std::nullopt;
  }
  auto* f = e.get_if<Expr::FunctionCall>();
  if (!f) return std::nullopt;
  const std::string& n = f->name.value;
  std::size_t argc = f->args.size();
  if (!f->within_group.empty()) {
    if (schema::eq_ignore_ascii_case(n, "mode")) return AggFunc::Mode;
    if (schema::eq_ignore_ascii_case(n, "percentile_cont")) return AggFunc::PercentileCont;
    if (schema::eq_ignore_ascii_case(n, "percentile_disc")) return AggFunc::PercentileDisc;
    return std::nullopt;
  }
  if (schema::eq_ignore_ascii_case(n, "count") && argc <= 1) {
    return argc == 0 ? AggFunc::CountStar : AggFunc::Count;
  }
  // string_agg(x, sep) is group_concat(x, sep) under another name.
  if ((schema::eq_ignore_ascii_case(n, "group_concat") && (argc == 1 || argc == 2)) ||
      (schema::eq_ignore_ascii_case(n, "string_agg") && argc == 2)) {
    return AggFunc::GroupConcat;
  }
  // The extension set's aggregates (median, stddev, percentile and the
  // plain two-argument percentile_cont and percentile_disc).
  if (!schema::eq_ignore_ascii_case(n, "min") && !schema::eq_ignore_ascii_case(n, "max") &&
      !schema::eq_ignore_ascii_case(n, "sum") && !schema::eq_ignore_ascii_case(n, "avg") &&
      !schema::eq_ignore_ascii_case(n, "total") && functions::aggregate_takes(n, argc)) {
    return AggFunc::External;
  }
  if (argc != 1) return std::nullopt;
  if (schema::eq_ignore_ascii_case(n, "min")) return AggFunc::Min;
  if (schema::eq_ignore_ascii_case(n, "max")) return AggFunc::Max;
  if (schema::eq_ignore_ascii_case(n, "sum")) return AggFunc::Sum;
  if (schema::eq_ignore_ascii_case(n, "avg")) return AggFunc::Avg;
  if (schema::eq_ignore_ascii_case(n, "total")) return AggFunc::Total;
  return std::nullopt;
}

bool is_ordered_set(AggFunc f) {
  return f == AggFunc::Mode || f == AggFunc::PercentileCont || f == AggFunc::PercentileDisc;
}

// The refusals of a WITHIN GROUP call, and of mode() without one; the name
// in the texts is the name as written.
VResult<void> check_ordered_set_call(const Expr::FunctionCall& f, std::optional<AggFunc> func) {
  const std::string& n = f.name.value;
  auto refuse = [](std::string text) -> VResult<void> {
    return ombry::err(VarloError::parse(std::move(text)));
  };
  if (f.within_group.empty()) {
    if (schema::eq_ignore_ascii_case(n, "mode")) {
      return refuse("mode() requires a WITHIN GROUP (ORDER BY ...) clause");
    }
    // An ORDER BY inside the arguments would be ignored: refuse it rather
    // than give the rows in another order.
    if (!f.order_by.empty()) {
      return refuse("ORDER BY clause is not supported yet in aggregate functions");
    }
    return {};
  }
  if (!func || !is_ordered_set(*func)) {
    return refuse("WITHIN GROUP is not supported for function " + n + "()");
  }
  if (f.filter_over.over_clause) {
    return refuse("ordered-set aggregate " + n + "() may not be used as a window function");
  }
  if (f.distinctness == ast::Distinctness::Distinct) {
    return refuse("DISTINCT is not supported for ordered-set aggregate " + n + "()");
  }
  if (!f.order_by.empty()) {
    return refuse(n + "() does not accept an argument ORDER BY together with WITHIN GROUP");
  }
  if (f.within_group.size() != 1) {
    return refuse("WITHIN GROUP for " + n + "() must specify exactly one ORDER BY expression");
  }
  const ast::SortedColumn& term = f.within_group[0];
  if (term.order == ast::SortOrder::Desc || term.nulls) {
    return refuse("DESC and NULLS ordering inside WITHIN GROUP are not supported yet");
  }
  const std::size_t want = *func == AggFunc::Mode ? 0 : 1;
  if (f.args.size() != want) return refuse("wrong number of arguments to function " + n + "()");
  return {};
}

// The name of a call that carries an OVER clause.
const std::string* window_call_name(const Expr& e) {
  if (auto* f = e.get_if<Expr::FunctionCall>(); f && f->filter_over.over_clause) {
    return &f->name.value;
  }
  if (auto* f = e.get_if<Expr::FunctionCallStar>(); f && f->filter_over.over_clause) {
    return &f->name.value;
  }
  return nullptr;
}

// Window functions are computed over the rows a SELECT produces, so they
// may not decide which rows those are.
VResult<void> refuse_window_calls(const Expr& e) {
  return walk_expr(e, [&](const Expr& node) -> VResult<WalkControl> {
    if (const std::string* n = window_call_name(node)) {
      return ombry::err(VarloError::parse("misuse of window function " + *n + "()"));
    }
    return WalkControl::Continue;
  });
}

// Which query an aggregate call belongs to: the innermost one whose tables
// its arguments and FILTER read. A call that reads only tables of enclosing
// queries is computed by the enclosing query and read here as a value; one
// that reads no table at all belongs here. None: this query; n: the
// enclosing query at scope depth n (0 is the query right around this one).
using AggregateLevel = std::optional<std::size_t>;

AggregateLevel aggregate_level(const Expr& call, const TableReferences* refs) {
  if (!refs || refs->outer_query_refs.empty()) return std::nullopt;
  bool here = false;
  std::optional<std::size_t> depth;
  auto visit = [&](const Expr& node) -> VResult<WalkControl> {
    std::optional<ast::TableInternalId> id;
    if (auto* c = node.get_if<Expr::Column>()) id = c->table;
    if (auto* r = node.get_if<Expr::RowId>()) id = r->table;
    if (!id) return WalkControl::Continue;
    if (refs->find_joined_table(*id)) {
      here = true;
    } else if (const OuterQueryReference* o = refs->find_outer_query_ref(*id)) {
      depth = depth ? std::min(*depth, o->scope_depth) : o->scope_depth;
    } else {
      here = true;
    }
    return WalkControl::Continue;
  };
  auto walk_all = [&](const auto& list) {
    for (const auto& a : list) (void)walk_expr(*a, visit);
  };
  if (auto* f = call.get_if<Expr::FunctionCall>()) {
    walk_all(f->args);
    for (const auto& w : f->within_group) (void)walk_expr(*w.expr, visit);
    if (f->filter_over.filter_clause) (void)walk_expr(**f->filter_over.filter_clause, visit);
  } else if (auto* s = call.get_if<Expr::FunctionCallStar>()) {
    if (s->filter_over.filter_clause) (void)walk_expr(**s->filter_over.filter_clause, visit);
  }
  if (here) return std::nullopt;
  return depth;
}

// Appends each aggregate call of `e` (once per equivalent call) that
// belongs to the query `want` names (see aggregate_level) as seen from the
// query of `refs`; true when there is one.
VResult<bool> collect_aggregates(const Expr& e, std::vector<Aggregate>& out,
                                 const TableReferences* refs, AggregateLevel want = std::nullopt) {
  bool found = false;
  TRY(walk_expr(e, [&](const Expr& node) -> VResult<WalkControl> {
    // A call with OVER is a window function, planned with the window.
    if (window_call_name(node)) return WalkControl::SkipChildren;
    auto func = aggregate_of(node);
    if (auto* call = node.get_if<Expr::FunctionCall>()) TRY(check_ordered_set_call(*call, func));
    if (!func) return WalkControl::Continue;
    if (aggregate_level(node, refs) != want) return WalkControl::SkipChildren;
    found = true;
    std::vector<ast::Box<Expr>> args;
    std::optional<ast::Box<Expr>> filter;
    ast::Distinctness distinct = ast::Distinctness::All;
    if (auto* f = node.get_if<Expr::FunctionCall>()) {
      if (f->filter_over.over_clause) {
        return ombry::err(VarloError::parse("window functions are not supported yet"));
      }
      if (f->distinctness == ast::Distinctness::Distinct) distinct = ast::Distinctness::Distinct;
      if (is_ordered_set(*func)) args.push_back(f->within_group[0].expr);
      for (const auto& a : f->args) args.push_back(a);
      filter = f->filter_over.filter_clause;
      // An aggregate inside an aggregate's argument is refused.
      for (const auto& a : args) {
        TRY(walk_expr(*a, [&](const Expr& inner) -> VResult<WalkControl> {
          if (aggregate_of(inner)) {
            return ombry::err(
                VarloError::parse("misuse of aggregate function " + f->name.value + "()"));
          }
          return WalkControl::Continue;
        }));
      }
    } else if (auto* s = node.get_if<Expr::FunctionCallStar>()) {
      if (s->filter_over.over_clause) {
        return ombry::err(VarloError::parse("window functions are not supported yet"));
      }
      filter = s->filter_over.filter_clause;
    }
    for (const auto& a : out) {
      if (exprs_are_equivalent(*a.original_expr, node)) return WalkControl::SkipChildren;
    }
    out.push_back(Aggregate::make(*func, std::move(args), node, distinct, std::move(filter)));
    return WalkControl::SkipChildren;
  }));
  return found;
}

// Splits an expression at its top-level ANDs.
void split_and(ast::Box<Expr> e, std::vector<ast::Box<Expr>>& out) {
  if (auto* b = e->get_if<Expr::Binary>(); b && b->op == ast::Operator::And) {
    ast::Box<Expr> l = std::move(b->lhs), r = std::move(b->rhs);
    split_and(std::move(l), out);
    split_and(std::move(r), out);
    return;
  }
  out.push_back(std::move(e));
}

// A BETWEEN term becomes its two comparisons, so both can serve a seek.
void rewrite_between(ast::Box<Expr>& e) {
  auto* b = e->get_if<Expr::Between>();
  if (!b || b->not_) return;
  ast::Box<Expr> lo = Expr::Binary{b->lhs, ast::Operator::GreaterEquals, std::move(b->start)};
  ast::Box<Expr> hi = Expr::Binary{std::move(b->lhs), ast::Operator::LessEquals, std::move(b->end)};
  e = Expr::Binary{std::move(lo), ast::Operator::And, std::move(hi)};
}

std::uint32_t affinity_code(const std::optional<Affinity>& a) {
  if (!a) return 0;
  switch (a->kind()) {
    case Affinity::Kind::Integer:
      return 1;
    case Affinity::Kind::Text:
      return 2;
    case Affinity::Kind::Blob:
      return 0;
    case Affinity::Kind::Real:
      return 4;
    case Affinity::Kind::Numeric:
      return 5;
  }
  return 0;
}

}  // namespace

// A SELECT in FROM or a CTE reference: planned now as a coroutine that
// yields its rows into a block of registers reserved here; its columns
// carry the names (the CTE's explicit list first), affinities and
// collations of its result columns.
VResult<void> plan_select_source(const ast::Select& select, std::string identifier,
                                 const std::vector<std::string>& explicit_columns,
                                 std::optional<FromClauseSubquery::CteMetadata> cte,
                                 emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                 TableReferences& refs, std::optional<JoinInfo> join_info) {
  TableReferences scope;
  scope.outer_query_refs = refs.outer_query_refs;
  scope.ctes = refs.ctes;
  const std::size_t yield_reg = program.alloc_register();
  QueryDestination dest;
  dest.v = QueryDestination::CoroutineYield{yield_reg, program.allocate_label()};
  Plan inner = TRY(prepare_select_plan(select, resolver, program, scope, dest, TranslateOptions{}));
  const SelectPlan* first = nullptr;
  if (auto* sp = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) first = sp->get();
  if (auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) first = &c->left.front().plan;
  if (!first) return ombry::err(VarloError::internal("a FROM subquery is a SELECT"));
  // What the body reads of enclosing queries is read by this query too, so
  // a subquery around it counts as correlated and runs again per row.
  auto propagate = [&](const SelectPlan& p) {
    for (const auto& r : p.table_references.outer_query_refs) {
      if (!r.is_used()) continue;
      OuterQueryReference* o = refs.find_outer_query_ref_mut(r.internal_id);
      if (!o) continue;
      for (std::size_t c : r.col_used_mask.members()) o->mark_column_used(c);
      o->rowid_referenced = o->rowid_referenced || r.rowid_referenced;
    }
  };
  if (auto* sp = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) propagate(**sp);
  if (auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) {
    for (const auto& arm : c->left) propagate(arm.plan);
    if (c->right_most) propagate(*c->right_most);
  }
  auto fs = std::make_shared<FromClauseSubquery>();
  const std::size_t n = first->result_columns.size();
  if (!explicit_columns.empty() && explicit_columns.size() != n) {
    return ombry::err(VarloError::parse("table " + identifier + " has " + std::to_string(n) +
                                        " columns but " + std::to_string(explicit_columns.size()) +
                                        " column names were provided"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& rc = first->result_columns[i];
    schema::Column col = schema::Column::make(
        explicit_columns.empty() ? rc.name_or_expr(first->table_references) : explicit_columns[i],
        "", std::nullopt, std::nullopt, schema::Type::Null,
        get_expr_collation(*rc.expr, &first->table_references), schema::ColumnFlags{});
    std::optional<Affinity> aff = get_expr_affinity(*rc.expr, &first->table_references);
    // A scalar subquery brings the affinity of its own result column.
    if (const auto* sq = rc.expr->get_if<Expr::SubqueryResult>();
        sq && sq->query_type.is<ast::SubqueryType::RowValue>()) {
      auto it = resolver.subquery_affinities().find(sq->subquery_id);
      if (it != resolver.subquery_affinities().end() && it->second.has_affinity) {
        aff = it->second.affinity;
      }
    }
    col.set_affinity_override(affinity_code(aff));
    fs->columns.push_back(std::move(col));
    fs->without_affinity.push_back(!aff.has_value());
  }
  fs->name = identifier;
  fs->result_columns_start_reg = program.alloc_registers(n);
  fs->plan = std::make_shared<Plan>(std::move(inner));
  fs->cte = cte;
  JoinedTable jt;
  jt.table = Table::subquery(fs);
  jt.identifier = std::move(identifier);
  jt.internal_id = program.alloc_table_id();
  jt.database_id = 0;
  jt.join_info = std::move(join_info);
  jt.op = Operation{Scan{Scan::Subquery{}}};
  refs.joined_tables.push_back(std::move(jt));
  return {};
}

VResult<void> collect_enclosing_aggregates(
    const Plan& inner, std::vector<Aggregate>& here,
    std::vector<std::pair<std::size_t, Aggregate>>& further) {
  auto one = [&](const SelectPlan& p) -> VResult<void> {
    const TableReferences* refs = &p.table_references;
    std::size_t deepest = 0;
    for (const auto& o : refs->outer_query_refs) deepest = std::max(deepest, o.scope_depth);
    // Depth 0 of the subquery's scope is the query around it; depth d is
    // depth d - 1 as that query sees it.
    for (std::size_t d = 0; d <= deepest && !refs->outer_query_refs.empty(); ++d) {
      std::vector<Aggregate> found;
      for (const auto& rc : p.result_columns) TRY(collect_aggregates(*rc.expr, found, refs, d));
      // A WHERE term may read an enclosing query's aggregate only where
      // this query groups its rows too.
      const bool grouped = !p.aggregates.empty() || p.group_by;
      for (const auto& w : p.where_clause) {
        std::vector<Aggregate> in_where;
        if (TRY(collect_aggregates(*w.expr, in_where, refs, d)) && !grouped) {
          return ombry::err(VarloError::parse("misuse of aggregate function " +
                                              std::string(agg_func_name(in_where[0].func)) + "()"));
        }
        TRY(collect_aggregates(*w.expr, found, refs, d));
      }
      if (p.group_by) {
        for (const auto& g : p.group_by->exprs) TRY(collect_aggregates(*g, found, refs, d));
        if (p.group_by->having) {
          for (const auto& h : *p.group_by->having) TRY(collect_aggregates(*h, found, refs, d));
        }
      }
      for (const auto& o : p.order_by) TRY(collect_aggregates(*o.expr, found, refs, d));
      for (const auto& row : p.values) {
        for (const auto& cell : row) TRY(collect_aggregates(*cell, found, refs, d));
      }
      for (auto& a : found) {
        if (d == 0) {
          here.push_back(std::move(a));
        } else {
          further.emplace_back(d - 1, std::move(a));
        }
      }
    }
    for (const auto& [d, a] : refs->further_aggregates) {
      if (d == 0) {
        here.push_back(a);
      } else {
        further.emplace_back(d - 1, a);
      }
    }
    return {};
  };
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&inner.v)) {
    if (*s) TRY(one(**s));
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&inner.v)) {
    for (const auto& arm : c->left) TRY(one(arm.plan));
    if (c->right_most) TRY(one(*c->right_most));
  }
  return {};
}

namespace {

VResult<void> plan_from_subquery(const ast::SelectTable::Select& sub, emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program, TableReferences& refs,
                                 std::optional<JoinInfo> join_info) {
  std::string identifier = sub.alias
                               ? schema::normalize_ident(sub.alias->name.value)
                               : "(subquery-" + std::to_string(refs.joined_tables.size()) + ")";
  return plan_select_source(sub.select, std::move(identifier), {}, std::nullopt, resolver, program,
                            refs, std::move(join_info));
}

// A join's ON terms, or the equalities its USING / NATURAL columns imply, as
// still unbound terms; the left side of a USING column is the first table
// before the join that has it.
struct PendingJoinTerms {
  std::size_t right_idx = 0;
  bool outer = false;
  std::vector<ast::Box<Expr>> on_terms;
};

// The arguments of a table-valued function as equalities on its hidden
// columns, the k-th argument on the k-th hidden column (IS NULL for a NULL
// literal). Too many arguments is an error.
VResult<std::vector<ast::Box<Expr>>> transform_args_into_where_terms(
    const std::vector<ast::Box<Expr>>& args, ast::TableInternalId table_id,
    const schema::VirtualTable& vt) {
  std::vector<ast::Box<Expr>> out;
  std::size_t hidden = 0;
  for (const auto& c : vt.columns) hidden += c.hidden() ? 1 : 0;
  std::size_t next = 0;
  for (const auto& arg : args) {
    while (next < vt.columns.size() && !vt.columns[next].hidden()) ++next;
    if (next >= vt.columns.size()) {
      return ombry::err(VarloError::parse("Too many arguments for " + vt.name +
                                          ": expected at most " + std::to_string(hidden) +
                                          ", got " + std::to_string(args.size())));
    }
    Expr col = Expr::Column{std::nullopt, table_id, next, vt.columns[next].is_rowid_alias()};
    const auto* lit = arg->get_if<Expr::Literal>();
    if (lit && lit->literal.kind == ast::Literal::Kind::Null) {
      out.emplace_back(Expr::IsNull{ast::Box<Expr>(std::move(col))});
    } else {
      out.emplace_back(Expr::Binary{std::move(col), ast::Operator::Equals, *arg});
    }
    ++next;
  }
  return out;
}

// Whether a view of database `db` reading `name` reads that database's
// object: always, unless only main holds the name, as a table-valued
// function of the engine's own that every database can call.
VResult<bool> names_no_builtin_table_function(const emitter::Resolver& resolver, std::size_t db,
                                              const ast::QualifiedName& name) {
  const bool there = TRY(resolver.with_schema(db, [&](const schema::Schema& s) {
    return emitter::Resolver::schema_has_table_like_object(s, name.name.value);
  }));
  if (there || db == emitter::MAIN_DB_ID) return true;
  auto in_main = resolver.schema().get_table(name.name.value);
  return !(in_main && in_main->virtual_table());
}

// One table of FROM from the schema, appended to the references. A
// table-valued function's arguments join the pending terms.
VResult<void> plan_table(const ast::SelectTable& st, emitter::Resolver& resolver,
                         vdbe::ProgramBuilder& program, TableReferences& refs,
                         std::optional<JoinInfo> join_info,
                         std::vector<PendingJoinTerms>& pending) {
  if (const auto* sub = st.get_if<ast::SelectTable::Select>()) {
    return plan_from_subquery(*sub, resolver, program, refs, std::move(join_info));
  }
  const auto* call = st.get_if<ast::SelectTable::TableCall>();
  const auto* plain = st.get_if<ast::SelectTable::Table>();
  if (!plain && !call) return not_supported("parenthesized joins in FROM");
  ast::SelectTable::Table as_table;
  if (call) {
    as_table.name = call->name;
    as_table.alias = call->alias;
  }
  const auto* t = plain ? plain : &as_table;
  if (TRY(plan_cte_reference(*t, resolver, program, refs, join_info))) return {};
  // An unqualified name reads the first database that holds it; inside a
  // view of a database other than temp, that database's.
  std::size_t db = TRY(resolver.resolve_table_database_id(t->name));
  if (!t->name.db_name && resolver.view_database() &&
      TRY(names_no_builtin_table_function(resolver, *resolver.view_database(), t->name))) {
    db = *resolver.view_database();
  } else if (!t->name.db_name && db == emitter::MAIN_DB_ID &&
             resolver.resolve_existing_table_database_id(t->name.name.value) ==
                 emitter::MAIN_DB_ID) {
    db = TRY(resolver.resolve_unqualified_existing_database_id(
        t->name.name.value, emitter::Resolver::schema_has_table_like_object));
  }
  std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
  if (db != emitter::MAIN_DB_ID) held = TRY(resolver.cached_non_main_schema(db));
  const schema::Schema& schema = *held;
  auto table = schema.get_table(t->name.name.value);
  // The custom-types listing exists only where custom types are on.
  if (table && !resolver.custom_types_enabled() &&
      schema::normalize_ident(t->name.name.value) == "sqlite_qorda_types") {
    table.reset();
  }
  if (!table) {
    if (auto view = schema.get_view(t->name.name.value)) {
      return plan_view(*view, db, t->alias, resolver, program, refs, std::move(join_info));
    }
    const std::string lowered = schema::normalize_ident(t->name.name.value);
    if (schema.incompatible_materialized_views().contains(lowered)) {
      return ombry::err(VarloError::parse(
          "Materialized view '" + lowered +
          "' has an incompatible version. \nThe view was created with a different DBSP version "
          "than the current version (" +
          std::to_string(schema::kDbspStateVersion) +
          "). \nPlease DROP and recreate the view to use it."));
    }
    TRY(refuse_unloaded_view(schema, t->name.name.value));
    return ombry::err(VarloError::parse("no such table: " + t->name.name.value));
  }
  if (const auto* vt = table->virtual_table();
      vt && vt->external() && !vt->external()->implementation) {
    return ombry::err(VarloError::parse("no such module for virtual table " + vt->name));
  }
  JoinedTable jt;
  jt.table = *table;
  jt.identifier = t->alias ? schema::normalize_ident(t->alias->name.value)
                           : schema::normalize_ident(t->name.name.value);
  jt.internal_id = program.alloc_table_id();
  jt.database_id = db;
  jt.indexed = t->indexed;
  jt.join_info = std::move(join_info);
  if (const auto* vt = table->virtual_table()) {
    jt.op = Operation{Scan{Scan::VirtualTable{}}};
    if (call) {
      PendingJoinTerms terms;
      terms.right_idx = refs.joined_tables.size();
      terms.outer = jt.join_info && jt.join_info->join_type == JoinType::LeftOuter;
      terms.on_terms = TRY(transform_args_into_where_terms(call->args, jt.internal_id, *vt));
      pending.push_back(std::move(terms));
    }
  }
  refs.joined_tables.push_back(std::move(jt));
  return {};
}

std::optional<std::size_t> column_named(const JoinedTable& t, std::string_view n) {
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!cols[i].hidden() && cols[i].name && schema::eq_ignore_ascii_case(*cols[i].name, n))
      return i;
  }
  return std::nullopt;
}

VResult<void> plan_join(const ast::JoinedSelectTable& join, emitter::Resolver& resolver,
                        vdbe::ProgramBuilder& program, TableReferences& refs,
                        std::vector<PendingJoinTerms>& pending) {
  JoinInfo info;
  bool natural = false;
  bool right = false;
  if (join.op.kind == ast::JoinOperator::Kind::TypedJoin && join.op.join_type) {
    const ast::JoinType jt = *join.op.join_type;
    const bool full = (jt.bits & ast::JoinType::RIGHT) && (jt.bits & ast::JoinType::LEFT);
    if ((jt.bits & ast::JoinType::RIGHT) && !full) {
      if (refs.joined_tables.size() != 1) {
        return ombry::err(VarloError::parse(
            "RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT "
            "JOIN or using a subquery."));
      }
      right = true;
    }
    if (full) {
      info.join_type = JoinType::FullOuter;
    } else if (jt.bits & (ast::JoinType::LEFT | ast::JoinType::RIGHT)) {
      info.join_type = JoinType::LeftOuter;
    }
    if (jt.bits & ast::JoinType::CROSS) info.no_reorder = true;
    natural = (jt.bits & ast::JoinType::NATURAL) != 0;
  }
  if (natural && join.constraint) {
    return ombry::err(VarloError::parse("a NATURAL join may not have an ON or USING clause"));
  }
  const bool outer = info.join_type == JoinType::LeftOuter || info.join_type == JoinType::FullOuter;
  const bool typed = join.op.kind == ast::JoinOperator::Kind::TypedJoin;
  std::optional<JoinInfo> stored;
  if (typed || join.constraint) stored = info;
  const std::size_t pending_before = pending.size();
  TRY(plan_table(*join.table, resolver, program, refs, std::move(stored), pending));
  if (right) {
    // a RIGHT JOIN b is b LEFT JOIN a: the two tables exchange places (each
    // keeps its internal id) and the join's properties go with the table
    // written first, now the right side.
    auto& tables = refs.joined_tables;
    std::swap(tables[0], tables[1]);
    std::swap(tables[0].join_info, tables[1].join_info);
    refs.right_join_swapped = true;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      pending[k].right_idx = k < pending_before ? 1 : 0;
      pending[k].outer = k < pending_before;
    }
  }
  const std::size_t right_idx = refs.joined_tables.size() - 1;
  PendingJoinTerms terms{right_idx, outer, {}};

  std::vector<ast::Name> using_names;
  if (natural) {
    const JoinedTable& right = refs.joined_tables[right_idx];
    for (const auto& col : right.columns()) {
      if (col.hidden() || !col.name) continue;
      for (std::size_t i = 0; i < right_idx; ++i) {
        if (column_named(refs.joined_tables[i], *col.name)) {
          using_names.push_back(ast::Name{std::nullopt, *col.name});
          break;
        }
      }
    }
  } else if (join.constraint) {
    if (const auto* u = join.constraint->get_if<ast::JoinConstraint::Using>()) {
      using_names = u->names;
    } else if (const auto* on = join.constraint->get_if<ast::JoinConstraint::On>()) {
      split_and(on->expr, terms.on_terms);
    }
  }
  for (const auto& name : using_names) {
    const std::string n = name.value;
    const JoinedTable& right = refs.joined_tables[right_idx];
    auto rcol = column_named(right, n);
    std::optional<std::pair<std::size_t, std::size_t>> left;
    for (std::size_t i = 0; i < right_idx && !left; ++i) {
      if (auto c = column_named(refs.joined_tables[i], n)) left = std::make_pair(i, *c);
    }
    if (!rcol || !left) {
      return ombry::err(VarloError::parse("cannot join using column " + n +
                                          " - column not present in both tables"));
    }
    bool listed = false;
    for (const auto& u : refs.joined_tables[right_idx].join_info->using_) {
      listed = listed || schema::eq_ignore_ascii_case(u.value, n);
    }
    if (!listed)
      refs.joined_tables[right_idx].join_info->using_.push_back(ast::Name{std::nullopt, n});
    const JoinedTable& l = refs.joined_tables[left->first];
    const auto& lc = l.columns()[left->second];
    const auto& rc = right.columns()[*rcol];
    ast::Box<Expr> eq =
        Expr::Binary{Expr::Column{std::nullopt, l.internal_id, left->second, lc.is_rowid_alias()},
                     ast::Operator::Equals,
                     Expr::Column{std::nullopt, right.internal_id, *rcol, rc.is_rowid_alias()}};
    refs.joined_tables[left->first].mark_column_used(left->second);
    refs.joined_tables[right_idx].mark_column_used(*rcol);
    terms.on_terms.push_back(std::move(eq));
  }
  pending.push_back(std::move(terms));
  return {};
}

// Whether a join operator is a comma or an inner (possibly CROSS) join.
bool is_inner_join_op(const ast::JoinOperator& op) {
  if (op.kind == ast::JoinOperator::Kind::Comma || !op.join_type) return true;
  return (op.join_type->bits &
          (ast::JoinType::NATURAL | ast::JoinType::LEFT | ast::JoinType::RIGHT)) == 0;
}

void set_source_alias(ast::SelectTable& st, std::optional<ast::As> alias) {
  if (auto* t = st.get_if<ast::SelectTable::Table>()) {
    t->alias = std::move(alias);
  } else if (auto* c = st.get_if<ast::SelectTable::TableCall>()) {
    c->alias = std::move(alias);
  } else if (auto* q = st.get_if<ast::SelectTable::Select>()) {
    q->alias = std::move(alias);
  } else if (auto* j = st.get_if<ast::SelectTable::Sub>()) {
    j->alias = std::move(alias);
  }
}

void flatten_from_item(ast::JoinedSelectTable item, std::vector<ast::JoinedSelectTable>& out);

// The items of a FROM clause with its parenthesized joins taken apart: the
// first item's operator and constraint are not read.
std::vector<ast::JoinedSelectTable> flatten_from_clause(const ast::FromClause& from) {
  std::vector<ast::JoinedSelectTable> out;
  flatten_from_item(ast::JoinedSelectTable{{}, from.select, std::nullopt}, out);
  for (const auto& j : from.joins) flatten_from_item(j, out);
  return out;
}

// A parenthesized join in FROM. One source in parentheses is that source
// (under the alias given outside, if any). A join of several joins the
// enclosing list in place when that keeps the meaning: it stands first, or
// is joined by a comma or an inner join with at most an ON clause, and has
// no alias; its first table then takes the enclosing join's operator and ON
// terms, which an inner join treats as filters wherever they stand. Any
// other (an outer, NATURAL or USING join of it, or an alias) reads it as a
// subquery selecting all of its columns.
void flatten_from_item(ast::JoinedSelectTable item, std::vector<ast::JoinedSelectTable>& out) {
  auto* sub = item.table->get_if<ast::SelectTable::Sub>();
  if (!sub) {
    out.push_back(std::move(item));
    return;
  }
  if (sub->from.joins.empty()) {
    ast::Box<ast::SelectTable> inner = sub->from.select;
    if (sub->alias) set_source_alias(*inner, sub->alias);
    item.table = std::move(inner);
    flatten_from_item(std::move(item), out);
    return;
  }
  const bool on_or_none = !item.constraint || item.constraint->is<ast::JoinConstraint::On>();
  if (!sub->alias && (out.empty() || (on_or_none && is_inner_join_op(item.op)))) {
    std::vector<ast::JoinedSelectTable> group = flatten_from_clause(sub->from);
    group[0].op = item.op;
    group[0].constraint = std::move(item.constraint);
    for (auto& g : group) out.push_back(std::move(g));
    return;
  }
  ast::OneSelect::Select core;
  core.columns.emplace_back(ast::ResultColumn::Star{});
  core.from = std::move(sub->from);
  ast::Select select;
  select.body.select = ast::OneSelect{std::move(core)};
  std::optional<ast::As> alias = std::move(sub->alias);
  item.table = ast::Box<ast::SelectTable>(
      ast::SelectTable{ast::SelectTable::Select{std::move(select), std::move(alias)}});
  out.push_back(std::move(item));
}

VResult<void> plan_from(const ast::FromClause& from, emitter::Resolver& resolver,
                        vdbe::ProgramBuilder& program, TableReferences& refs,
                        std::vector<PendingJoinTerms>& pending) {
  const bool nested = from.select->is<ast::SelectTable::Sub>() ||
                      std::any_of(from.joins.begin(), from.joins.end(), [](const auto& j) {
                        return j.table->template is<ast::SelectTable::Sub>();
                      });
  if (nested) {
    std::vector<ast::JoinedSelectTable> items = flatten_from_clause(from);
    TRY(plan_table(*items[0].table, resolver, program, refs, std::nullopt, pending));
    for (std::size_t k = 1; k < items.size(); ++k) {
      TRY(plan_join(items[k], resolver, program, refs, pending));
    }
    return {};
  }
  TRY(plan_table(*from.select, resolver, program, refs, std::nullopt, pending));
  for (const auto& join : from.joins) TRY(plan_join(join, resolver, program, refs, pending));
  return {};
}

// Binds the ON terms once every table is known; an outer join's ON term may
// read the tables up to its own join, never one joined after it.
VResult<void> plan_join_terms(std::vector<PendingJoinTerms>& pending, emitter::Resolver& resolver,
                              SelectPlan& plan) {
  for (auto& p : pending) {
    for (auto& t : p.on_terms) {
      rewrite_between(t);
      std::vector<ast::Box<Expr>> parts;
      split_and(std::move(t), parts);
      for (auto& part : parts) {
        TRY(bind_and_rewrite_expr(*part, &plan.table_references, nullptr, resolver,
                                  AliasPolicy::NoAliases));
        TRY(refuse_window_calls(*part));
        std::vector<Aggregate> none;
        if (TRY(collect_aggregates(*part, none, &plan.table_references))) {
          return ombry::err(VarloError::parse(
              "misuse of aggregate: " + std::string(none[0].display_name()) + "()"));
        }
        // Which tables the term reads is known only once its subqueries are
        // planned: refuse_on_terms_reading_rightwards checks it then.
        std::optional<ast::TableInternalId> from_outer;
        if (p.outer) from_outer = plan.table_references.joined_tables[p.right_idx].internal_id;
        plan.where_clause.push_back(WhereTerm{std::move(part), from_outer, false});
      }
    }
  }
  return {};
}

// An outer join's ON term may not read a table joined after it, neither
// directly nor through a correlated subquery.
VResult<void> refuse_on_terms_reading_rightwards(const SelectPlan& plan) {
  const auto& tables = plan.table_references.joined_tables;
  for (const auto& term : plan.where_clause) {
    if (!term.from_outer_join) continue;
    std::size_t right_idx = 0;
    while (right_idx < tables.size() && tables[right_idx].internal_id != *term.from_outer_join) {
      ++right_idx;
    }
    const BitSet mask = TRY(optimizer::table_mask_of_expr(*term.expr, plan.table_references));
    for (std::size_t m : mask.members()) {
      if (m > right_idx) {
        return ombry::err(VarloError::parse("ON clause references tables to its right"));
      }
    }
  }
  return {};
}

// Two FROM items of one name make their columns ambiguous under * (unless
// USING joins them) and under name.*.
VResult<void> refuse_ambiguous_star(const TableReferences& refs, const JoinedTable& t,
                                    const ast::ResultColumn::TableStar* ts) {
  std::vector<const JoinedTable*> same;
  for (const auto& other : refs.joined_tables) {
    if (other.identifier == t.identifier) same.push_back(&other);
  }
  if (same.size() < 2) return {};
  auto ambiguous = [](const std::string& table, const std::string& column) -> VResult<void> {
    return ombry::err(VarloError::parse("ambiguous column name: " + table + "." + column));
  };
  if (ts) {
    for (const auto& c : same[0]->columns()) {
      if (!c.hidden()) return ambiguous(ts->name.value, c.name ? *c.name : "?");
    }
    return ambiguous(ts->name.value, "?");
  }
  std::vector<std::string> using_names;
  for (const JoinedTable* o : same) {
    if (!o->join_info) continue;
    for (const auto& u : o->join_info->using_) using_names.push_back(u.value);
  }
  for (const auto& c : t.columns()) {
    if (c.hidden() || !c.name) continue;
    bool listed = false;
    for (const auto& u : using_names) listed = listed || schema::eq_ignore_ascii_case(u, *c.name);
    if (!listed) return ambiguous(t.identifier, *c.name);
  }
  return {};
}

// Expands the result columns and binds them.
VResult<void> plan_result_columns(const std::vector<ast::ResultColumn>& columns,
                                  emitter::Resolver& resolver, SelectPlan& plan) {
  auto& refs = plan.table_references;
  for (const auto& rc : columns) {
    if (rc.is<ast::ResultColumn::Star>() || rc.is<ast::ResultColumn::TableStar>()) {
      const auto* ts = rc.get_if<ast::ResultColumn::TableStar>();
      if (refs.joined_tables.empty()) {
        return ombry::err(VarloError::parse("no tables specified"));
      }
      bool matched = false;
      // A RIGHT JOIN exchanged its two tables; * lists them as written.
      std::vector<std::size_t> order(refs.joined_tables.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      if (refs.right_join_swapped && order.size() >= 2) std::swap(order[0], order[1]);
      for (std::size_t k : order) {
        auto& jt = refs.joined_tables[k];
        if (ts && jt.identifier != schema::normalize_ident(ts->name.value)) continue;
        matched = true;
        TRY(refuse_ambiguous_star(refs, jt, ts));
        const auto& cols = jt.columns();
        for (std::size_t i = 0; i < cols.size(); ++i) {
          if (cols[i].hidden()) continue;
          // A USING column appears once under *, from its left table.
          if (!ts && jt.join_info && cols[i].name) {
            bool dedup = false;
            for (const auto& u : jt.join_info->using_) {
              dedup = dedup || schema::eq_ignore_ascii_case(u.value, *cols[i].name);
            }
            if (dedup) continue;
          }
          jt.mark_column_used(i);
          plan.result_columns.push_back(ResultSetColumn{
              Expr::Column{std::nullopt, jt.internal_id, i, cols[i].is_rowid_alias()}, std::nullopt,
              std::nullopt, false, nullptr});
        }
      }
      if (ts && !matched) return ombry::err(VarloError::parse("no such table: " + ts->name.value));
      continue;
    }
    const auto& e = *rc.get_if<ast::ResultColumn::Expr>();
    Expr bound = *e.expr;
    TRY(bind_and_rewrite_expr(bound, &refs, nullptr, resolver, AliasPolicy::NoAliases));
    std::optional<std::string> alias, implicit;
    if (e.as) {
      if (e.as->kind == ast::As::Kind::ImplicitColumnName) {
        implicit = e.as->name.value;
      } else {
        alias = e.as->name.value;
      }
    }
    bool has_agg = TRY(collect_aggregates(bound, plan.aggregates, &refs));
    plan.result_columns.push_back(
        ResultSetColumn{std::move(bound), alias, implicit, has_agg, nullptr});
  }
  return {};
}

std::string ordinal(std::size_t n) {
  std::string suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

// A positional GROUP BY or ORDER BY term (an unsigned integer literal, also
// under unary plus, parentheses or COLLATE) becomes a copy of that result
// column's expression; other terms stay as written.
VResult<void> replace_column_number_with_copy_of_column_expr(
    Expr& e, const std::vector<ResultSetColumn>& result_columns, std::string_view clause,
    std::size_t position) {
  Expr* target = &e;
  while (true) {
    if (auto* c = target->get_if<Expr::Collate>()) {
      target = &*c->expr;
    } else if (auto* p = target->get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      target = &*p->exprs[0];
    } else {
      break;
    }
  }
  const std::size_t n = result_columns.size();
  auto out_of_range = [&] {
    return ombry::err(VarloError::parse(ordinal(position) + " " + std::string(clause) +
                                        " term out of range - should be between 1 and " +
                                        std::to_string(n)));
  };
  auto unsigned_value = [](const std::string& text) -> std::optional<std::uint64_t> {
    std::string_view t = text;
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  const Expr* lit_expr = target;
  if (auto* u = target->get_if<Expr::Unary>()) {
    auto* lit = u->expr->get_if<Expr::Literal>();
    if (!lit || lit->literal.kind != ast::Literal::Kind::Numeric) return {};
    if (u->op == ast::UnaryOperator::Negative) {
      if (unsigned_value(lit->literal.text)) return out_of_range();
      return {};
    }
    if (u->op != ast::UnaryOperator::Positive) return {};
    lit_expr = &*u->expr;
  }
  auto* lit = lit_expr->get_if<Expr::Literal>();
  if (!lit || lit->literal.kind != ast::Literal::Kind::Numeric) return {};
  auto k = unsigned_value(lit->literal.text);
  if (!k) return {};
  if (*k < 1 || *k > n) return out_of_range();
  *target = *result_columns[static_cast<std::size_t>(*k) - 1].expr;
  return {};
}

bool is_grouped(const SelectPlan& plan) { return plan.group_by && !plan.group_by->exprs.empty(); }

VResult<void> plan_order_by(const std::vector<ast::SortedColumn>& order_by,
                            emitter::Resolver& resolver, SelectPlan& plan) {
  const bool aggregate_query = !plan.aggregates.empty() || is_grouped(plan);
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    const auto& sc = order_by[i];
    Expr e = *sc.expr;
    TRY(replace_column_number_with_copy_of_column_expr(e, plan.result_columns, "ORDER BY", i + 1));
    TRY(bind_and_rewrite_expr(e, &plan.table_references, &plan.result_columns, resolver,
                              AliasPolicy::AliasesFirst));
    std::vector<Aggregate> found;
    if (TRY(collect_aggregates(e, found, &plan.table_references)) && !aggregate_query &&
        !plan.table_references.joined_tables.empty()) {
      return ombry::err(
          VarloError::parse("misuse of aggregate: " + std::string(found[0].display_name()) + "()"));
    }
    TRY(collect_aggregates(e, plan.aggregates, &plan.table_references));
    bool duplicate = false;
    for (const auto& t : plan.order_by) duplicate = duplicate || exprs_are_equivalent(*t.expr, e);
    if (!duplicate) {
      plan.order_by.push_back(
          OrderTerm{std::move(e), sc.order.value_or(ast::SortOrder::Asc), sc.nulls});
    }
  }
  // One row comes out of an aggregate without GROUP BY: its order is moot.
  if (!plan.aggregates.empty() && !is_grouped(plan)) plan.order_by.clear();
  // The rowid is unique, so terms after it never decide anything.
  if (plan.table_references.joined_tables.size() == 1 && plan.order_by.size() >= 2) {
    const auto& jt = plan.table_references.joined_tables[0];
    const Expr& first = *plan.order_by[0].expr;
    bool by_rowid = false;
    if (auto* r = first.get_if<Expr::RowId>()) by_rowid = r->table == jt.internal_id;
    if (auto* c = first.get_if<Expr::Column>(); c && c->table == jt.internal_id && jt.btree()) {
      by_rowid = jt.btree()->rowid_alias_column() == c->column;
    }
    if (by_rowid) plan.order_by.erase(plan.order_by.begin() + 1, plan.order_by.end());
  }
  return {};
}

// An aggregate's argument may not name, by a bare identifier, a result
// column alias whose column holds an aggregate itself.
VResult<void> check_aliased_aggregates(const Expr& having,
                                       const std::vector<ResultSetColumn>& result_columns) {
  return walk_expr(having, [&](const Expr& node) -> VResult<WalkControl> {
    if (node.is<Expr::FunctionCallStar>() && aggregate_of(node)) return WalkControl::SkipChildren;
    auto* f = node.get_if<Expr::FunctionCall>();
    if (!f || !aggregate_of(node)) return WalkControl::Continue;
    for (const auto& arg : f->args) {
      TRY(walk_expr(*arg, [&](const Expr& inner) -> VResult<WalkControl> {
        auto* id = inner.get_if<Expr::Id>();
        if (!id) return WalkControl::Continue;
        const std::string lower = schema::normalize_ident(id->name.value);
        for (const auto& rc : result_columns) {
          if (rc.alias && schema::eq_ignore_ascii_case(*rc.alias, lower) &&
              rc.contains_aggregates) {
            return ombry::err(VarloError::parse("misuse of aliased aggregate " + lower));
          }
        }
        return WalkControl::Continue;
      }));
    }
    return WalkControl::SkipChildren;
  });
}

// Every expression of the plan that must give one value gives one: a row
// value or a subquery of several columns there is refused, naming the
// clause.
VResult<void> validate_expr_correct_column_counts(const SelectPlan& plan) {
  auto check = [](const Expr& e, const char* what) -> VResult<void> {
    const std::size_t n = TRY(checked_expr_vector_size(e));
    if (n == 1) return {};
    return ombry::err(
        VarloError::parse(std::string(what) + " must return 1 value, got " + std::to_string(n)));
  };
  for (const auto& rc : plan.result_columns) TRY(check(*rc.expr, "result column"));
  for (const auto& o : plan.order_by) TRY(check(*o.expr, "order by expression"));
  if (plan.group_by) {
    for (const auto& g : plan.group_by->exprs) TRY(check(*g, "group by expression"));
    if (plan.group_by->having) {
      for (const auto& h : *plan.group_by->having) TRY(check(*h, "having expression"));
    }
  }
  for (const auto& a : plan.aggregates) {
    for (const auto& arg : a.args) TRY(check(*arg, "aggregate argument"));
  }
  for (const auto& w : plan.where_clause) TRY(check(*w.expr, "where clause expression"));
  for (const auto& row : plan.values) {
    for (const auto& cell : row) TRY(check(*cell, "value"));
  }
  if (plan.limit) TRY(check(**plan.limit, "limit expression"));
  if (plan.offset) TRY(check(**plan.offset, "offset expression"));
  return {};
}

// No GROUP BY expression may read a table of an enclosing query.
VResult<void> validate_group_by_outer_scope_refs(const SelectPlan& plan) {
  if (plan.table_references.outer_query_refs.empty() || !is_grouped(plan)) return {};
  for (const auto& g : plan.group_by->exprs) {
    TRY(walk_expr(*g, [&](const Expr& e) -> VResult<WalkControl> {
      const OuterQueryReference* o = nullptr;
      if (auto* c = e.get_if<Expr::Column>()) {
        o = plan.table_references.find_outer_query_ref(c->table);
        if (o) {
          const auto& cols = o->table.columns();
          const std::string name =
              c->column < cols.size() && cols[c->column].name ? *cols[c->column].name : "?";
          return ombry::err(VarloError::parse("no such column: " + o->identifier + "." + name));
        }
      } else if (auto* r = e.get_if<Expr::RowId>()) {
        o = plan.table_references.find_outer_query_ref(r->table);
        if (o) return ombry::err(VarloError::parse("no such column: " + o->identifier + ".rowid"));
      } else if (auto* q = e.get_if<Expr::SubqueryResult>()) {
        // A subquery in a GROUP BY key may not read an enclosing query
        // either; it is named by the lowest column read of that table.
        const auto& reads = plan.table_references.subquery_reads;
        auto it = reads.find(q->subquery_id);
        if (it == reads.end()) return WalkControl::Continue;
        for (const auto& id : it->second) {
          o = plan.table_references.find_outer_query_ref(id);
          if (!o) continue;
          const auto used = o->col_used_mask.members();
          if (used.empty()) {
            return ombry::err(VarloError::parse("no such column: " + o->identifier + ".rowid"));
          }
          const auto& cols = o->table.columns();
          const std::string name =
              used[0] < cols.size() && cols[used[0]].name ? *cols[used[0]].name : "?";
          return ombry::err(VarloError::parse("no such column: " + o->identifier + "." + name));
        }
      }
      return WalkControl::Continue;
    }));
  }
  return {};
}

// HAVING terms (bound, aliases first, their aggregates collected), then the
// GROUP BY expressions (positional terms replaced, table columns first).
VResult<void> plan_group_by(const ast::GroupBy& group_by, emitter::Resolver& resolver,
                            SelectPlan& plan) {
  GroupBy g;
  if (group_by.having) {
    TRY(check_aliased_aggregates(**group_by.having, plan.result_columns));
    std::vector<ast::Box<Expr>> terms;
    split_and(*group_by.having, terms);
    for (auto& t : terms) {
      TRY(bind_and_rewrite_expr(*t, &plan.table_references, &plan.result_columns, resolver,
                                AliasPolicy::AliasesFirst));
      TRY(refuse_window_calls(*t));
      TRY(collect_aggregates(*t, plan.aggregates, &plan.table_references));
    }
    g.having = std::move(terms);
  }
  for (std::size_t i = 0; i < group_by.exprs.size(); ++i) {
    ast::Box<Expr> e = group_by.exprs[i];
    TRY(replace_column_number_with_copy_of_column_expr(*e, plan.result_columns, "GROUP BY", i + 1));
    TRY(bind_and_rewrite_expr(*e, &plan.table_references, &plan.result_columns, resolver,
                              AliasPolicy::AliasesLast));
    TRY(refuse_window_calls(*e));
    std::vector<Aggregate> none;
    if (TRY(collect_aggregates(*e, none, &plan.table_references))) {
      return ombry::err(
          VarloError::parse("aggregate functions are not allowed in the GROUP BY clause"));
    }
    g.exprs.push_back(std::move(e));
  }
  const bool having_alone = g.exprs.empty() && g.having.has_value();
  plan.group_by = std::move(g);
  if (having_alone && plan.aggregates.empty()) {
    return ombry::err(VarloError::parse("HAVING clause on a non-aggregate query"));
  }
  return {};
}

VResult<std::optional<ast::Box<Expr>>> bind_limit_expr(const std::optional<ast::Box<Expr>>& e,
                                                       emitter::Resolver& resolver) {
  if (!e) return std::optional<ast::Box<Expr>>();
  ast::Box<Expr> copy = *e;
  TRY(bind_and_rewrite_expr(*copy, nullptr, nullptr, resolver, AliasPolicy::AliasesFirst));
  return std::optional<ast::Box<Expr>>(std::move(copy));
}

constexpr std::size_t kMaxResultColumns = 2000;

// A VALUES list: no tables, one result column per value (column1, ...), each
// cell bound against the enclosing queries only.
VResult<std::unique_ptr<SelectPlan>> prepare_values_plan(
    const ast::OneSelect::Values& values, const std::vector<ast::SortedColumn>& order_by,
    const std::optional<ast::Limit>& limit, emitter::Resolver& resolver,
    vdbe::ProgramBuilder& program, const TableReferences& outer, QueryDestination destination) {
  if (!order_by.empty()) {
    return ombry::err(VarloError::parse("ORDER BY clause is not allowed with VALUES clause"));
  }
  if (values.rows.empty() || values.rows[0].empty()) {
    return ombry::err(VarloError::internal("a VALUES list has at least one row and one column"));
  }
  const std::size_t n = values.rows[0].size();
  if (n > kMaxResultColumns) {
    return ombry::err(VarloError::parse("too many columns in result set"));
  }
  auto plan = std::make_unique<SelectPlan>();
  plan->query_destination = std::move(destination);
  for (const auto& o : outer.outer_query_refs) plan->table_references.outer_query_refs.push_back(o);
  plan->table_references.ctes = outer.ctes;
  for (std::size_t i = 0; i < n; ++i) {
    plan->result_columns.push_back(
        ResultSetColumn{Expr::Literal{ast::Literal{ast::Literal::Kind::Numeric, std::to_string(i)}},
                        "column" + std::to_string(i + 1), std::nullopt, false, nullptr});
  }
  for (const auto& row : values.rows) {
    if (row.size() != n) {
      return ombry::err(VarloError::parse("all VALUES must have the same number of terms"));
    }
    std::vector<ast::Box<Expr>> bound;
    bound.reserve(n);
    for (const auto& cell : row) {
      ast::Box<Expr> e = cell;
      TRY(bind_and_rewrite_expr(*e, &plan->table_references, nullptr, resolver,
                                AliasPolicy::AliasesFirst));
      TRY(refuse_window_calls(*e));
      std::vector<Aggregate> none;
      if (TRY(collect_aggregates(*e, none, &plan->table_references))) {
        return ombry::err(VarloError::parse(
            "misuse of aggregate: " + std::string(none[0].display_name()) + "()"));
      }
      bound.push_back(std::move(e));
    }
    plan->values.push_back(std::move(bound));
  }
  if (limit) return ombry::err(VarloError::parse("LIMIT clause is not allowed with VALUES clause"));
  TRY(plan_subqueries_from_select_plan(program, *plan, resolver));
  TRY(validate_expr_correct_column_counts(*plan));
  return plan;
}

// The window a call's OVER clause names, its base window folded in.
VResult<ast::Window> resolve_over(const ast::Over& over,
                                  const std::vector<ast::WindowDef>& definitions) {
  auto named = [&](const ast::Name& n) -> VResult<ast::Window> {
    for (const auto& d : definitions) {
      if (schema::eq_ignore_ascii_case(d.name.value, n.value)) return d.window;
    }
    return ombry::err(VarloError::parse("no such window: " + n.value));
  };
  if (auto* n = std::get_if<ast::Name>(&over)) return named(*n);
  ast::Window w = std::get<ast::Window>(over);
  if (w.base) {
    ast::Window base = TRY(named(*w.base));
    if (!w.partition_by.empty()) {
      return ombry::err(
          VarloError::parse("cannot override PARTITION clause of window: " + w.base->value));
    }
    if (!w.order_by.empty() && !base.order_by.empty()) {
      return ombry::err(
          VarloError::parse("cannot override ORDER BY clause of window: " + w.base->value));
    }
    if (base.frame_clause) {
      return ombry::err(VarloError::parse("cannot override the frame of window: " + w.base->value));
    }
    w.partition_by = base.partition_by;
    if (w.order_by.empty()) w.order_by = base.order_by;
    w.base.reset();
  }
  return w;
}

// The frame of a window: the three frames an aggregate can follow row by
// row, or any other frame for the in-memory partition. Frames that end
// before they start are refused as the stock engine refuses them.
VResult<void> window_frame(const std::optional<ast::FrameClause>& frame, std::size_t order_terms,
                           emitter::Resolver& resolver, WindowPass& pass) {
  using K = ast::FrameBound::Kind;
  if (!frame) return {};
  pass.mode = frame->mode;
  pass.start = frame->start;
  pass.end = frame->end ? *frame->end : ast::FrameBound{K::CurrentRow, std::nullopt};
  pass.exclude = frame->exclude.value_or(ast::FrameExclude::NoOthers);
  auto rank = [](K k) {
    switch (k) {
      case K::UnboundedPreceding:
        return 0;
      case K::Preceding:
        return 1;
      case K::CurrentRow:
        return 2;
      case K::Following:
        return 3;
      case K::UnboundedFollowing:
        return 4;
    }
    return 0;
  };
  const K start = pass.start.kind;
  const K end = pass.end.kind;
  if (start == K::UnboundedFollowing || end == K::UnboundedPreceding || rank(start) > rank(end)) {
    return ombry::err(VarloError::parse("unsupported window frame"));
  }
  const bool offsets =
      start == K::Preceding || start == K::Following || end == K::Preceding || end == K::Following;
  if (offsets && pass.mode == ast::FrameMode::Range && order_terms != 1) {
    return ombry::err(VarloError::parse(
        "RANGE with offset PRECEDING/FOLLOWING requires one ORDER BY expression"));
  }
  // An offset is computed once per run: it may read parameters, never a row.
  for (ast::FrameBound* b : {&pass.start, &pass.end}) {
    if (!b->expr) continue;
    TRY(bind_and_rewrite_expr(**b->expr, nullptr, nullptr, resolver, AliasPolicy::NoAliases));
    bool reads_row = false;
    TRY(walk_expr(**b->expr, [&](const Expr& e) -> VResult<WalkControl> {
      if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Subquery>() ||
          e.is<Expr::Exists>() || e.is<Expr::InSelect>() || window_call_name(e) ||
          aggregate_of(e)) {
        reads_row = true;
      }
      return WalkControl::Continue;
    }));
    if (reads_row) {
      const bool starting = b == &pass.start;
      return ombry::err(VarloError::parse(
          std::string("frame ") + (starting ? "starting" : "ending") + " offset must be a " +
          (pass.mode == ast::FrameMode::Range ? "non-negative number" : "non-negative integer")));
    }
  }
  if (pass.exclude != ast::FrameExclude::NoOthers) {
    pass.in_memory = true;
  } else if (start == K::UnboundedPreceding && end == K::UnboundedFollowing) {
    pass.frame = WindowPass::Frame::Partition;
  } else if (start == K::UnboundedPreceding && end == K::CurrentRow) {
    pass.frame = pass.mode == ast::FrameMode::Rows ? WindowPass::Frame::UpToRow
                                                   : WindowPass::Frame::UpToPeers;
  } else {
    pass.in_memory = true;
  }
  return {};
}

// The window-only functions beside the ranking numbers: their names, kinds
// and how many arguments each takes.
struct WindowOnlyFunction {
  const char* name;
  WindowFunction::Kind kind;
  std::size_t min_args;
  std::size_t max_args;
};
constexpr WindowOnlyFunction kWindowOnly[] = {
    {"row_number", WindowFunction::Kind::RowNumber, 0, 0},
    {"rank", WindowFunction::Kind::Rank, 0, 0},
    {"dense_rank", WindowFunction::Kind::DenseRank, 0, 0},
    {"percent_rank", WindowFunction::Kind::PercentRank, 0, 0},
    {"cume_dist", WindowFunction::Kind::CumeDist, 0, 0},
    {"ntile", WindowFunction::Kind::Ntile, 1, 1},
    {"lag", WindowFunction::Kind::Lag, 1, 3},
    {"lead", WindowFunction::Kind::Lead, 1, 3},
    {"first_value", WindowFunction::Kind::FirstValue, 1, 1},
    {"last_value", WindowFunction::Kind::LastValue, 1, 1},
    {"nth_value", WindowFunction::Kind::NthValue, 2, 2},
};

// The window functions of the result columns and ORDER BY: each call once,
// grouped by the window they name, whose keys are bound to the FROM tables.
VResult<void> plan_window(const std::vector<ast::WindowDef>& definitions,
                          emitter::Resolver& resolver, SelectPlan& plan) {
  std::vector<const Expr*> calls;
  auto collect = [&](const Expr& root) -> VResult<void> {
    return walk_expr(root, [&](const Expr& node) -> VResult<WalkControl> {
      if (!window_call_name(node)) {
        // A window-only function cannot be called as a scalar.
        const Expr::FunctionCall* plain = node.get_if<Expr::FunctionCall>();
        if (plain) {
          for (const auto& w_only : kWindowOnly) {
            if (schema::eq_ignore_ascii_case(plain->name.value, w_only.name)) {
              return ombry::err(
                  VarloError::parse("misuse of window function " + plain->name.value + "()"));
            }
          }
        }
        return WalkControl::Continue;
      }
      // A window call may not read another window call.
      if (auto* f = node.get_if<Expr::FunctionCall>()) {
        for (const auto& a : f->args) TRY(refuse_window_calls(*a));
      }
      for (const Expr* c : calls) {
        if (exprs_are_equivalent(*c, node)) return WalkControl::SkipChildren;
      }
      calls.push_back(&node);
      return WalkControl::SkipChildren;
    });
  };
  for (const auto& rc : plan.result_columns) TRY(collect(*rc.expr));
  for (const auto& o : plan.order_by) TRY(collect(*o.expr));
  if (calls.empty()) return {};
  // Beside aggregates or GROUP BY the windows run over the groups: an
  // aggregate in a window's keys or arguments is one more aggregate of the
  // SELECT, read from the group like the others.
  const bool aggregated = !plan.aggregates.empty() || plan.group_by.has_value();
  auto take_aggregates = [&](const Expr& e) -> VResult<void> {
    if (aggregated) {
      TRY(collect_aggregates(e, plan.aggregates, &plan.table_references));
      return {};
    }
    std::vector<Aggregate> none;
    if (TRY(collect_aggregates(e, none, &plan.table_references)))
      return not_supported("an aggregate in a window");
    return {};
  };
  if (aggregated && !plan.group_by) {
    // The one row of an ungrouped aggregate: a window column is computed
    // from it, never from a table row.
    for (auto& rc : plan.result_columns) {
      bool windowed = false;
      TRY(walk_expr(*rc.expr, [&](const Expr& node) -> VResult<WalkControl> {
        if (window_call_name(node)) windowed = true;
        return WalkControl::Continue;
      }));
      if (windowed) rc.contains_aggregates = true;
    }
  }
  WindowPlan w;
  std::vector<ast::Window> windows;
  for (const Expr* call : calls) {
    const ast::FunctionTail* tail = nullptr;
    const std::string* name = window_call_name(*call);
    const Expr::FunctionCall* f = call->get_if<Expr::FunctionCall>();
    if (f) tail = &f->filter_over;
    if (auto* st = call->get_if<Expr::FunctionCallStar>()) tail = &st->filter_over;
    ast::Window win = TRY(resolve_over(*tail->over_clause, definitions));
    WindowFunction::Kind kind = WindowFunction::Kind::Aggregate;
    std::optional<Aggregate> aggregate;
    std::string lower = ombry::ascii::lower(*name);
    const std::size_t argc = f ? f->args.size() : 0;
    const WindowOnlyFunction* only = nullptr;
    for (const auto& w_only : kWindowOnly) {
      if (lower == w_only.name) only = &w_only;
    }
    std::vector<ast::Box<Expr>> only_args;
    if (only) {
      if (argc < only->min_args || argc > only->max_args || (!f && only->min_args > 0)) {
        return ombry::err(
            VarloError::parse("wrong number of arguments to function " + *name + "()"));
      }
      if (tail->filter_clause) {
        return ombry::err(
            VarloError::parse("FILTER clause may only be used with aggregate window functions"));
      }
      kind = only->kind;
      if (f) {
        for (const auto& a : f->args) {
          TRY(take_aggregates(*a));
          only_args.push_back(a);
        }
      }
    } else if (auto func = aggregate_of(*call)) {
      if (f && f->distinctness == ast::Distinctness::Distinct) {
        return ombry::err(VarloError::parse("DISTINCT is not supported for window functions"));
      }
      if (f && !f->order_by.empty()) {
        return ombry::err(VarloError::parse("ORDER BY in window functions is not supported"));
      }
      std::vector<ast::Box<Expr>> args;
      if (f) {
        for (const auto& a : f->args) {
          TRY(take_aggregates(*a));
          args.push_back(a);
        }
      }
      if (tail->filter_clause) TRY(take_aggregates(**tail->filter_clause));
      aggregate = Aggregate::make(*func, std::move(args), *call, ast::Distinctness::All,
                                  tail->filter_clause);
    } else {
      return ombry::err(VarloError::parse("no such function: " + *name));
    }
    std::size_t at = windows.size();
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i] == win) at = i;
    }
    if (at == windows.size()) {
      WindowPass pass;
      TRY(window_frame(win.frame_clause, win.order_by.size(), resolver, pass));
      for (const auto& p : win.partition_by) {
        ast::Box<Expr> e = p;
        TRY(bind_and_rewrite_expr(*e, &plan.table_references, nullptr, resolver,
                                  AliasPolicy::NoAliases));
        TRY(refuse_window_calls(*e));
        TRY(take_aggregates(*e));
        pass.partition_by.push_back(std::move(e));
      }
      for (const auto& o : win.order_by) {
        ast::Box<Expr> e = o.expr;
        TRY(bind_and_rewrite_expr(*e, &plan.table_references, nullptr, resolver,
                                  AliasPolicy::NoAliases));
        TRY(refuse_window_calls(*e));
        TRY(take_aggregates(*e));
        pass.order_by.push_back(
            OrderTerm{std::move(e), o.order.value_or(ast::SortOrder::Asc), o.nulls});
      }
      windows.push_back(std::move(win));
      w.passes.push_back(std::move(pass));
    }
    // Functions that read other rows of the partition than the current
    // one need all of it at hand.
    if (kind != WindowFunction::Kind::Aggregate && kind != WindowFunction::Kind::RowNumber &&
        kind != WindowFunction::Kind::Rank && kind != WindowFunction::Kind::DenseRank) {
      w.passes[at].in_memory = true;
    }
    w.passes[at].functions.push_back(
        WindowFunction{kind, *call, std::move(aggregate), std::move(only_args)});
  }
  plan.window = std::move(w);
  return {};
}

// The window calls of the result columns and ORDER BY, every occurrence,
// in the order a walk meets them.
std::vector<Expr*> window_call_nodes(SelectPlan& plan) {
  std::vector<Expr*> out;
  auto visit = [&](Expr& root) {
    (void)walk_expr_mut(root, [&](Expr& n) -> VResult<WalkControl> {
      if (!window_call_name(n)) return WalkControl::Continue;
      out.push_back(&n);
      return WalkControl::SkipChildren;
    });
  };
  for (auto& rc : plan.result_columns) visit(*rc.expr);
  for (auto& o : plan.order_by) visit(*o.expr);
  return out;
}

// Subquery planning rewrote the window calls where they are written (their
// arguments and FILTER); the windows take the rewritten calls, so that the
// values they compute are the ones the columns read. The windows' keys were
// bound apart from the columns: their subqueries are planned here.
VResult<void> plan_window_subqueries(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                     SelectPlan& plan, const std::vector<Expr>& calls_before) {
  std::vector<Expr*> nodes = window_call_nodes(plan);
  if (nodes.size() != calls_before.size())
    return ombry::err(VarloError::internal("window calls changed while subqueries were planned"));
  for (WindowPass& w : plan.window->passes) {
    std::vector<ast::Box<Expr>*> keys;
    for (auto& p : w.partition_by) keys.push_back(&p);
    for (auto& o : w.order_by) keys.push_back(&o.expr);
    TRY(plan_subqueries_in_exprs(program, keys, plan.table_references, resolver,
                                 plan.non_from_clause_subqueries, nullptr, nullptr));
    for (WindowFunction& f : w.functions) {
      std::size_t first = nodes.size();
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!exprs_are_equivalent(calls_before[i], *f.call)) continue;
        // Copies of one call are one computation: they read one value.
        if (first == nodes.size()) {
          first = i;
        } else {
          *nodes[i] = *nodes[first];
        }
      }
      if (first == nodes.size()) continue;
      f.call = ast::Box<Expr>(*nodes[first]);
      const auto* call = f.call->get_if<Expr::FunctionCall>();
      if (f.aggregate) {
        f.aggregate->original_expr = f.call;
        if (call) f.aggregate->args = call->args;
        if (call) f.aggregate->filter_expr = call->filter_over.filter_clause;
        if (const auto* star = f.call->get_if<Expr::FunctionCallStar>())
          f.aggregate->filter_expr = star->filter_over.filter_clause;
      } else if (call) {
        f.args = call->args;
      }
    }
  }
  return {};
}

// `one` gives up its WHERE clause: the plan takes the terms instead of a
// copy (an IN list of many literals would otherwise be held twice).
VResult<std::unique_ptr<SelectPlan>> prepare_one_select_plan(
    ast::OneSelect& one, const std::vector<ast::SortedColumn>& order_by,
    const std::optional<ast::Limit>& limit, emitter::Resolver& resolver,
    vdbe::ProgramBuilder& program, const TableReferences& outer, QueryDestination destination) {
  if (const auto* v = one.get_if<ast::OneSelect::Values>()) {
    return prepare_values_plan(*v, order_by, limit, resolver, program, outer,
                               std::move(destination));
  }
  auto* s = one.get_if<ast::OneSelect::Select>();
  if (!s) return ombry::err(VarloError::internal("a SELECT core is a select or a VALUES list"));
  auto plan = std::make_unique<SelectPlan>();
  plan->query_destination = std::move(destination);
  for (const auto& o : outer.outer_query_refs) plan->table_references.outer_query_refs.push_back(o);
  plan->table_references.ctes = outer.ctes;
  std::vector<PendingJoinTerms> pending_join_terms;
  if (s->from) {
    TRY(plan_from(*s->from, resolver, program, plan->table_references, pending_join_terms));
  }
  TRY(plan_result_columns(s->columns, resolver, *plan));
  TRY(plan_join_terms(pending_join_terms, resolver, *plan));
  if (s->where_clause) {
    std::vector<ast::Box<Expr>> terms;
    split_and(std::move(*s->where_clause), terms);
    s->where_clause.reset();
    for (auto& t : terms) {
      rewrite_between(t);
      std::vector<ast::Box<Expr>> parts;
      split_and(std::move(t), parts);
      for (auto& part : parts) {
        TRY(bind_and_rewrite_expr(*part, &plan->table_references, &plan->result_columns, resolver,
                                  AliasPolicy::AliasesLast));
        TRY(refuse_window_calls(*part));
        std::vector<Aggregate> none;
        if (TRY(collect_aggregates(*part, none, &plan->table_references))) {
          return ombry::err(VarloError::parse(
              "misuse of aggregate: " + std::string(none[0].display_name()) + "()"));
        }
        plan->where_clause.push_back(WhereTerm{std::move(part), std::nullopt, false});
      }
    }
  }
  if (s->group_by) TRY(plan_group_by(*s->group_by, resolver, *plan));
  TRY(plan_order_by(order_by, resolver, *plan));
  if (limit) {
    plan->limit = TRY(bind_limit_expr(limit->expr, resolver));
    plan->offset = TRY(bind_limit_expr(limit->offset, resolver));
  }
  if (s->distinctness == ast::Distinctness::Distinct) {
    plan->distinctness.v = Distinctness::Distinct{};
  }
  TRY(plan_window(s->window_clause, resolver, *plan));
  std::vector<Expr> window_calls;
  if (plan->window) {
    for (const Expr* e : window_call_nodes(*plan)) window_calls.push_back(*e);
  }
  std::vector<Aggregate> from_subqueries;
  TRY(plan_subqueries_from_select_plan(program, *plan, resolver, &from_subqueries));
  TRY(refuse_on_terms_reading_rightwards(*plan));
  if (plan->window) TRY(plan_window_subqueries(program, resolver, *plan, window_calls));
  if (!plan->aggregates.empty() && !plan->non_from_clause_subqueries.empty()) {
    // Subquery planning rewrote the expressions the aggregates were taken
    // from: collect them again so both agree.
    std::vector<Aggregate> rebuilt;
    for (const auto& rc : plan->result_columns)
      TRY(collect_aggregates(*rc.expr, rebuilt, &plan->table_references));
    if (plan->group_by && plan->group_by->having) {
      for (const auto& h : *plan->group_by->having)
        TRY(collect_aggregates(*h, rebuilt, &plan->table_references));
    }
    for (const auto& o : plan->order_by)
      TRY(collect_aggregates(*o.expr, rebuilt, &plan->table_references));
    // The aggregates the windows read over the groups, in their keys,
    // arguments and FILTER.
    if (plan->window) {
      for (const WindowPass& w : plan->window->passes) {
        for (const auto& p : w.partition_by)
          TRY(collect_aggregates(*p, rebuilt, &plan->table_references));
        for (const auto& o : w.order_by)
          TRY(collect_aggregates(*o.expr, rebuilt, &plan->table_references));
        for (const WindowFunction& f : w.functions) {
          const auto& args = f.aggregate ? f.aggregate->args : f.args;
          for (const auto& a : args) TRY(collect_aggregates(*a, rebuilt, &plan->table_references));
          if (f.aggregate && f.aggregate->filter_expr)
            TRY(collect_aggregates(**f.aggregate->filter_expr, rebuilt, &plan->table_references));
        }
      }
    }
    plan->aggregates = std::move(rebuilt);
  }
  // Aggregates of this query written inside its subqueries: computed here,
  // read there as values.
  for (auto& a : from_subqueries) {
    bool known = false;
    for (const auto& b : plan->aggregates) {
      known = known || exprs_are_equivalent(*a.original_expr, *b.original_expr);
    }
    if (!known) plan->aggregates.push_back(std::move(a));
  }
  TRY(validate_group_by_outer_scope_refs(*plan));
  TRY(validate_expr_correct_column_counts(*plan));
  return plan;
}

// A compound's ORDER BY term names a result column: by number, or by the
// alias or name a column of the first select has.
VResult<std::size_t> compound_order_position(const ast::SortedColumn& term, std::size_t index,
                                             const SelectPlan& first) {
  const std::size_t n = first.result_columns.size();
  const Expr* e = &*term.expr;
  while (auto* c = e->get_if<Expr::Collate>()) e = &*c->expr;
  if (auto* lit = e->get_if<Expr::Literal>();
      lit && lit->literal.kind == ast::Literal::Kind::Numeric) {
    std::size_t k = 0;
    bool digits = !lit->literal.text.empty();
    for (char ch : lit->literal.text) {
      if (ch < '0' || ch > '9' || k > n) {
        digits = false;
        break;
      }
      k = k * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (digits) {
      if (k < 1 || k > n) {
        return ombry::err(VarloError::parse(
            ordinal(index + 1) + " ORDER BY term out of range - should be between 1 and " +
            std::to_string(n)));
      }
      return k - 1;
    }
  }
  const ast::Name* name = nullptr;
  if (auto* id = e->get_if<Expr::Id>()) name = &id->name;
  if (auto* q = e->get_if<Expr::Qualified>()) name = &q->column;
  if (name) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& rc = first.result_columns[i];
      if (rc.alias && schema::eq_ignore_ascii_case(*rc.alias, name->value)) return i;
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto col_name = first.result_columns[i].name(first.table_references);
      if (col_name && schema::eq_ignore_ascii_case(*col_name, name->value)) return i;
    }
  }
  return ombry::err(VarloError::parse(
      ordinal(index + 1) + " ORDER BY term does not match any column in the result set"));
}

VResult<Plan> prepare_compound_plan(ast::Select& select, emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const TableReferences& outer_query_refs,
                                    const QueryDestination& destination) {
  // The emitter nests one level per term; past this many a long chain of
  // UNIONs would exhaust the stack, so it is refused before any planning.
  constexpr std::size_t kMaxCompoundTerms = 500;
  if (select.body.compounds.size() + 1 > kMaxCompoundTerms) {
    return ombry::err(VarloError::parse("too many terms in compound SELECT"));
  }
  const std::vector<ast::SortedColumn> no_order;
  const std::optional<ast::Limit> no_limit;
  CompoundSelectPlan compound;
  auto first = TRY(prepare_one_select_plan(select.body.select, no_order, no_limit, resolver,
                                           program, outer_query_refs, destination));
  const std::size_t width = first->result_columns.size();
  std::vector<std::unique_ptr<SelectPlan>> selects;
  selects.push_back(std::move(first));
  for (auto& arm : select.body.compounds) {
    auto plan = TRY(prepare_one_select_plan(arm.select, no_order, no_limit, resolver, program,
                                            outer_query_refs, destination));
    if (plan->result_columns.size() != width) {
      return ombry::err(VarloError::parse(std::string("SELECTs to the left and right of ") +
                                          display::compound_operator_text(arm.op) +
                                          " do not have the same number of result columns"));
    }
    selects.push_back(std::move(plan));
  }
  if (!select.order_by.empty()) {
    std::vector<CompoundSelectPlan::OrderKey> keys;
    for (std::size_t i = 0; i < select.order_by.size(); ++i) {
      const auto& term = select.order_by[i];
      const std::size_t pos = TRY(compound_order_position(term, i, *selects.front()));
      keys.push_back({pos, term.order.value_or(ast::SortOrder::Asc), term.nulls});
    }
    compound.order_by = std::move(keys);
  }
  if (select.limit) {
    compound.limit = TRY(bind_limit_expr(select.limit->expr, resolver));
    compound.offset = TRY(bind_limit_expr(select.limit->offset, resolver));
  }
  for (std::size_t i = 0; i + 1 < selects.size(); ++i) {
    compound.left.push_back(CompoundArm{std::move(*selects[i]), select.body.compounds[i].op});
  }
  compound.right_most = std::move(selects.back());
  Plan out;
  out.v = std::move(compound);
  return out;
}

}  // namespace

VResult<Plan> prepare_select_plan(ast::Select select, emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program,
                                  const TableReferences& outer_query_refs,
                                  QueryDestination destination, const TranslateOptions&) {
  TRY(check_stack_room());
  TableReferences with_scope;
  const TableReferences* scope = &outer_query_refs;
  if (select.with) {
    with_scope.outer_query_refs = outer_query_refs.outer_query_refs;
    with_scope.ctes = outer_query_refs.ctes;
    TRY(register_with_clause(*select.with, select, program, with_scope));
    scope = &with_scope;
  }
  if (!select.body.compounds.empty()) {
    Plan out = TRY(prepare_compound_plan(select, resolver, program, *scope, destination));
    if (auto* c = std::get_if<CompoundSelectPlan>(&out.v)) {
      for (auto& arm : c->left) mark_shared_cte_references(arm.plan);
      if (c->right_most) mark_shared_cte_references(*c->right_most);
    }
    return out;
  }
  auto plan = TRY(prepare_one_select_plan(select.body.select, select.order_by, select.limit,
                                          resolver, program, *scope, std::move(destination)));
  mark_shared_cte_references(*plan);
  Plan out;
  out.v = std::move(plan);
  return out;
}

VResult<void> emit_select_plan(Plan plan, emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program, bool keep_expr_cache) {
  TRY(optimizer::optimize_plan(program, plan, resolver));
  return emit_optimized_select_plan(std::move(plan), resolver, program, keep_expr_cache);
}

VResult<void> emit_optimized_select_plan(Plan plan, emitter::Resolver& resolver,
                                         vdbe::ProgramBuilder& program, bool keep_expr_cache) {
  OMBRY_LOG(trace, "engine::translate::optimizer", display::plan_text(plan));
  if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    CompoundSelectPlan owned = std::move(*c);
    TRY(emitter::emit_program_for_compound_select(program, resolver, std::move(owned)));
    return {};
  }
  auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v);
  if (!s || !*s) return ombry::err(VarloError::internal("a SELECT plan is a select or a compound"));
  const SelectPlan& sp = **s;
  std::size_t tables = sp.table_references.joined_tables.size();
  program.extend(vdbe::BuilderCapacityHints{
      tables + 2 * (sp.order_by.empty() ? 0 : 1),
      20 + 10 * tables + 3 * sp.where_clause.size() + 10 * (sp.order_by.empty() ? 0 : 1),
      3 + 3 * tables + 2 * sp.where_clause.size() + 10 * (sp.order_by.empty() ? 0 : 1)});
  SelectPlan owned = std::move(**s);
  if (keep_expr_cache) {
    return emitter::emit_program_for_select_with_resolver(program, resolver.fork_with_expr_cache(),
                                                          std::move(owned));
  }
  return emitter::emit_program_for_select(program, resolver, std::move(owned));
}

VResult<std::size_t> translate_select(ast::Select select, emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program, QueryDestination destination,
                                      const TranslateOptions& options, bool* reads_tables) {
  TableReferences none;
  auto plan = TRY(prepare_select_plan(std::move(select), resolver, program, none,
                                      std::move(destination), options));
  std::size_t n = plan.select_result_columns().size();
  if (reads_tables) {
    *reads_tables = false;
    if (auto* sp = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
      *reads_tables = !(*sp)->table_references.empty();
    } else if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
      *reads_tables = !c->right_most->table_references.empty();
      for (const auto& arm : c->left) {
        *reads_tables = *reads_tables || !arm.plan.table_references.empty();
      }
    }
  }
  // The emitter extends the builder's table references with the plan's.
  TRY(emit_select_plan(std::move(plan), resolver, program));
  return n;
}

}  // namespace qorda_core::translate
