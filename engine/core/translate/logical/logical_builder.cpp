// The logical plan builder: one recursive pass over a SELECT's syntax tree.
// Column references are kept as written; the only lookups are FROM tables
// in the catalogue and CTE names in the builder's scope.
#include <charconv>
#include <cstdlib>

#include "common/utf8.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/logical/logical_plan.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::translate::logical {

namespace {

VarloError refuse(std::string text) { return VarloError::parse(std::move(text)); }

LogicalExpr column(std::string name, std::optional<std::string> table = std::nullopt) {
  return LogicalExpr{LogicalExpr::Column{ColumnRef{std::move(name), std::move(table)}}};
}

template <class T>
PlanRef plan(T n) {
  return std::make_shared<const LogicalPlan>(LogicalPlan{std::move(n)});
}

SchemaRef schema_of(std::vector<ColumnInfo> columns) {
  return std::make_shared<const LogicalSchema>(LogicalSchema{std::move(columns)});
}

const LogicalExpr& unaliased(const LogicalExpr& e) {
  const LogicalExpr* p = &e;
  while (const auto* a = p->get_if<LogicalExpr::Alias>()) p = &*a->expr;
  return *p;
}

std::optional<std::uint64_t> unsigned_literal(const ast::Expr& e) {
  // The parser reads +3 as a unary plus over the literal 3.
  if (const auto* u = e.get_if<ast::Expr::Unary>();
      u && u->op == ast::UnaryOperator::Positive && u->expr->get_if<ast::Expr::Literal>())
    return unsigned_literal(*u->expr);
  const auto* lit = e.get_if<ast::Expr::Literal>();
  if (lit == nullptr || lit->literal.kind != ast::Literal::Kind::Numeric) return std::nullopt;
  std::string_view text = lit->literal.text;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

VResult<types::Value> literal_value(const ast::Literal& lit) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: {
      const std::string& t = lit.text;
      if (t != "+" && t != "-") {
        std::string_view digits = t;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t i = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty())
          return types::Value::integer(i);
      }
      char* end = nullptr;
      const double d = std::strtod(t.c_str(), &end);
      if (!t.empty() && end == t.c_str() + t.size()) return types::Value::from_f64(d);
      return types::Value::text(t);
    }
    case K::String: {
      const std::string& t = lit.text;
      if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'')
        return types::Value::text(sanitize_string(t));
      return types::Value::text(t);
    }
    case K::Blob: {
      return types::Value::blob(decode_blob_literal(lit.text));
    }
    case K::Keyword:
      if (schema::eq_ignore_ascii_case(lit.text, "true")) return types::Value::integer(1);
      if (schema::eq_ignore_ascii_case(lit.text, "false")) return types::Value::integer(0);
      return types::Value::text(lit.text);
    case K::Null:
      return types::Value::null();
    case K::True:
      return types::Value::integer(1);
    case K::False:
      return types::Value::integer(0);
    case K::CurrentDate:
    case K::CurrentTime:
    case K::CurrentTimestamp:
      break;
  }
  return ombry::err(refuse("Temporal literals not yet supported"));
}

std::string output_name(const ast::ResultColumn::Expr& rc) {
  if (rc.as && rc.as->kind != ast::As::Kind::ImplicitColumnName) return rc.as->name.value;
  return expr_to_column_name(*rc.expr);
}

std::optional<std::string> written_alias(const ast::ResultColumn::Expr& rc) {
  if (rc.as && rc.as->kind != ast::As::Kind::ImplicitColumnName) return rc.as->name.value;
  return std::nullopt;
}

}  // namespace

std::optional<AggFunc> parse_aggregate_function(std::string_view name, std::size_t args) {
  const std::string n = schema::normalize_ident(name);
  if (n == "avg") return AggFunc::Avg;
  if (n == "count") return AggFunc::Count;
  if (n == "sum") return AggFunc::Sum;
  if (n == "total") return AggFunc::Total;
  if (n == "group_concat") return AggFunc::GroupConcat;
  if (n == "string_agg") return AggFunc::StringAgg;
  if (n == "array_agg") return AggFunc::ArrayAgg;
  if (n == "min" && args == 1) return AggFunc::Min;
  if (n == "max" && args == 1) return AggFunc::Max;
  return std::nullopt;
}

bool expr_has_aggregate(const ast::Expr& e) {
  if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
    if (parse_aggregate_function(f->name.value, f->args.size())) return true;
    for (const auto& a : f->args)
      if (expr_has_aggregate(*a)) return true;
    return false;
  }
  if (const auto* f = e.get_if<ast::Expr::FunctionCallStar>())
    return parse_aggregate_function(f->name.value, 0).has_value();
  if (const auto* b = e.get_if<ast::Expr::Binary>())
    return expr_has_aggregate(*b->lhs) || expr_has_aggregate(*b->rhs);
  if (const auto* u = e.get_if<ast::Expr::Unary>()) return expr_has_aggregate(*u->expr);
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    for (const auto& x : p->exprs)
      if (expr_has_aggregate(*x)) return true;
    return false;
  }
  if (const auto* c = e.get_if<ast::Expr::Case>()) {
    for (const auto& [w, t] : c->when_then_pairs)
      if (expr_has_aggregate(*w) || expr_has_aggregate(*t)) return true;
    return c->else_expr && expr_has_aggregate(**c->else_expr);
  }
  return false;
}

bool contains_aggregate(const LogicalExpr& e) {
  using E = LogicalExpr;
  if (e.get_if<E::AggregateFunction>()) return true;
  if (const auto* b = e.get_if<E::BinaryExpr>())
    return contains_aggregate(*b->left) || contains_aggregate(*b->right);
  if (const auto* u = e.get_if<E::UnaryExpr>()) return contains_aggregate(*u->expr);
  if (const auto* f = e.get_if<E::ScalarFunction>()) {
    for (const auto& a : f->args)
      if (contains_aggregate(a)) return true;
    return false;
  }
  if (const auto* c = e.get_if<E::Case>()) {
    for (const auto& [w, t] : c->when_then)
      if (contains_aggregate(*w) || contains_aggregate(*t)) return true;
    return c->else_expr && contains_aggregate(**c->else_expr);
  }
  if (const auto* a = e.get_if<E::Alias>()) return contains_aggregate(*a->expr);
  return false;
}

schema::Type infer_expr_type(const LogicalExpr& e, const LogicalSchema& s) {
  using E = LogicalExpr;
  using T = schema::Type;
  using Op = ast::Operator;
  if (const auto* c = e.get_if<E::Column>()) {
    auto found = s.find_column(c->column.name, c->column.table);
    return found ? found->second->ty : T::Text;
  }
  if (const auto* l = e.get_if<E::Literal>()) {
    const types::ValueRef v = l->value.as_ref();
    if (v.is_null()) return T::Null;
    if (v.is_integer()) return T::Integer;
    if (v.is_float()) return T::Real;
    if (v.is_text()) return T::Text;
    return T::Blob;
  }
  if (const auto* b = e.get_if<E::BinaryExpr>()) {
    switch (b->op) {
      case Op::Add:
      case Op::Subtract:
      case Op::Multiply: {
        const T l = infer_expr_type(*b->left, s);
        const T r = infer_expr_type(*b->right, s);
        if (l == T::Null || r == T::Null) return T::Null;
        return l == T::Integer && r == T::Integer ? T::Integer : T::Real;
      }
      case Op::Divide:
        return T::Real;
      case Op::Modulus: {
        const T l = infer_expr_type(*b->left, s);
        const T r = infer_expr_type(*b->right, s);
        return l == T::Integer && r == T::Integer ? T::Integer : T::Real;
      }
      case Op::And:
      case Op::Or:
      case Op::Equals:
      case Op::NotEquals:
      case Op::Less:
      case Op::LessEquals:
      case Op::Greater:
      case Op::GreaterEquals:
      case Op::Is:
      case Op::IsNot:
        return T::Integer;
      default:
        return T::Text;
    }
  }
  if (const auto* u = e.get_if<E::UnaryExpr>()) {
    if (u->op == ast::UnaryOperator::Not || u->op == ast::UnaryOperator::BitwiseNot)
      return T::Integer;
    return infer_expr_type(*u->expr, s);
  }
  if (const auto* a = e.get_if<E::AggregateFunction>()) {
    switch (a->fun) {
      case AggFunc::Avg:
      case AggFunc::Sum:
      case AggFunc::Total:
        return T::Real;
      case AggFunc::Count:
        return T::Integer;
      case AggFunc::ArrayAgg:
        return T::Blob;
      default:
        return T::Text;
    }
  }
  if (const auto* a = e.get_if<E::Alias>()) return infer_expr_type(*a->expr, s);
  if (e.get_if<E::InList>() || e.get_if<E::InSubquery>() || e.get_if<E::Exists>() ||
      e.get_if<E::IsNull>() || e.get_if<E::Between>() || e.get_if<E::Like>())
    return T::Integer;
  return T::Text;
}

bool is_constant_expr(const LogicalExpr& e) {
  using E = LogicalExpr;
  if (e.get_if<E::Literal>()) return true;
  if (const auto* b = e.get_if<E::BinaryExpr>())
    return is_constant_expr(*b->left) && is_constant_expr(*b->right);
  if (const auto* u = e.get_if<E::UnaryExpr>()) return is_constant_expr(*u->expr);
  if (const auto* a = e.get_if<E::Alias>()) return is_constant_expr(*a->expr);
  if (const auto* f = e.get_if<E::ScalarFunction>()) {
    for (const auto& x : f->args)
      if (!is_constant_expr(x)) return false;
    return true;
  }
  return false;
}

std::string expr_to_column_name(const ast::Expr& e) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) return id->name.value;
  if (const auto* q = e.get_if<ast::Expr::Qualified>()) return q->column.value;
  if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) return f->name.value;
  if (const auto* f = e.get_if<ast::Expr::FunctionCallStar>()) return f->name.value + "(*)";
  return "expr";
}

VResult<PlanRef> LogicalPlanBuilder::build_select(const ast::Select& select) {
  if (!select.with) return build_select_body(select.body, select.order_by, select.limit);
  LogicalPlan::WithCTE with;
  std::vector<std::string> names;
  auto cleanup = [&] {
    for (const auto& n : names) ctes_.erase(n);
  };
  for (const auto& cte : select.with->ctes) {
    auto built = build_select(cte.select);
    if (!built) {
      cleanup();
      return ombry::err(std::move(built).error());
    }
    with.ctes[cte.tbl_name.value] = built.value();
    ctes_[cte.tbl_name.value] = built.value();
    names.push_back(cte.tbl_name.value);
  }
  auto body = build_select_body(select.body, select.order_by, select.limit);
  cleanup();
  if (!body) return ombry::err(std::move(body).error());
  with.body = std::move(body).value();
  return plan(std::move(with));
}

VResult<PlanRef> LogicalPlanBuilder::build_select_body(
    const ast::SelectBody& body, const std::vector<ast::SortedColumn>& order_by,
    const std::optional<ast::Limit>& limit) {
  PlanRef current = TRY(build_one_select(body.select));
  for (const auto& c : body.compounds) {
    PlanRef member = TRY(build_one_select(c.select));
    if (member->schema().columns.size() != current->schema().columns.size())
      return ombry::err(refuse("UNION/INTERSECT/EXCEPT requires same number of columns"));
    if (c.op != ast::CompoundOperator::Union && c.op != ast::CompoundOperator::UnionAll)
      return ombry::err(refuse("INTERSECT and EXCEPT not yet supported in logical plans"));
    LogicalPlan::Union u;
    u.schema = current->schema_ref();
    u.all = c.op == ast::CompoundOperator::UnionAll;
    u.inputs = {current, member};
    current = plan(std::move(u));
  }
  if (!order_by.empty()) {
    LogicalPlan::Sort sort;
    for (const auto& term : order_by) {
      SortExpr s{TRY(build_expr(*term.expr, current->schema())), true, false};
      s.asc = term.order != ast::SortOrder::Desc;
      s.nulls_first = term.nulls == ast::NullsOrder::First;
      sort.exprs.push_back(std::move(s));
    }
    sort.input = current;
    current = plan(std::move(sort));
  }
  if (limit) {
    LogicalPlan::Limit l;
    l.fetch = unsigned_literal(*limit->expr);
    if (!l.fetch) return ombry::err(refuse("LIMIT must be a literal integer"));
    if (limit->offset) {
      l.skip = unsigned_literal(**limit->offset);
      if (!l.skip) return ombry::err(refuse("OFFSET must be a literal integer"));
    }
    l.input = current;
    current = plan(std::move(l));
  }
  return current;
}

VResult<PlanRef> LogicalPlanBuilder::build_one_select(const ast::OneSelect& one) {
  if (const auto* values = one.get_if<ast::OneSelect::Values>()) {
    if (values->rows.empty()) return ombry::err(refuse("Empty VALUES clause"));
    std::vector<ColumnInfo> cols;
    for (std::size_t i = 0; i < values->rows.front().size(); ++i)
      cols.push_back(ColumnInfo{"column" + std::to_string(i + 1), schema::Type::Text, {}, {}, {}});
    const LogicalSchema empty;
    LogicalPlan::Values v;
    for (const auto& row : values->rows) {
      if (row.size() != cols.size())
        return ombry::err(refuse("All rows in VALUES must have the same number of columns"));
      std::vector<LogicalExpr> built;
      for (const auto& e : row) built.push_back(TRY(build_expr(*e, empty)));
      v.rows.push_back(std::move(built));
    }
    v.schema = schema_of(std::move(cols));
    return plan(std::move(v));
  }
  const auto& core = *one.get_if<ast::OneSelect::Select>();
  PlanRef current;
  if (!core.from) {
    current = plan(LogicalPlan::EmptyRelation{true, schema_of({})});
  } else {
    current = TRY(build_select_table(*core.from->select));
    for (const auto& j : core.from->joins) current = TRY(build_join(current, j));
  }
  if (core.where_clause) {
    LogicalExpr predicate = TRY(build_expr(**core.where_clause, current->schema()));
    current = plan(LogicalPlan::Filter{current, std::move(predicate)});
  }
  if (core.group_by) {
    std::vector<LogicalExpr> groups;
    for (const auto& g : core.group_by->exprs)
      groups.push_back(TRY(build_expr(*g, current->schema())));
    current = TRY(build_aggregate_internal(current, std::move(groups), core.columns));
    if (core.group_by->having) {
      LogicalExpr having = TRY(build_expr(**core.group_by->having, current->schema()));
      current = plan(LogicalPlan::Filter{current, std::move(having)});
    }
  } else {
    bool aggregates = false;
    for (const auto& rc : core.columns) {
      if (const auto* e = rc.get_if<ast::ResultColumn::Expr>(); e && expr_has_aggregate(*e->expr))
        aggregates = true;
    }
    if (aggregates) {
      current = TRY(build_aggregate_internal(current, {}, core.columns));
    } else {
      const LogicalSchema& in = current->schema();
      LogicalPlan::Projection p;
      std::vector<ColumnInfo> cols;
      for (const auto& rc : core.columns) {
        if (const auto* e = rc.get_if<ast::ResultColumn::Expr>()) {
          LogicalExpr built = TRY(build_expr(*e->expr, in));
          cols.push_back(ColumnInfo{output_name(*e), infer_expr_type(built, in), {}, {}, {}});
          if (auto alias = written_alias(*e)) {
            p.exprs.push_back(LogicalExpr{LogicalExpr::Alias{std::move(built), *alias}});
          } else {
            p.exprs.push_back(std::move(built));
          }
        } else {
          std::optional<std::string> qualifier;
          if (const auto* ts = rc.get_if<ast::ResultColumn::TableStar>())
            qualifier = ts->name.value;
          for (const auto& c : in.columns) {
            p.exprs.push_back(column(c.name, qualifier));
            cols.push_back(c);
          }
        }
      }
      p.input = current;
      p.schema = schema_of(std::move(cols));
      current = plan(std::move(p));
    }
  }
  if (core.distinctness == ast::Distinctness::Distinct)
    current = plan(LogicalPlan::Distinct{current});
  return current;
}

VResult<PlanRef> LogicalPlanBuilder::build_select_table(const ast::SelectTable& table) {
  if (table.get_if<ast::SelectTable::TableCall>())
    return ombry::err(refuse("Table-valued functions are not supported in logical plans"));
  if (const auto* sub = table.get_if<ast::SelectTable::Select>()) return build_select(sub->select);
  if (table.get_if<ast::SelectTable::Sub>())
    return ombry::err(refuse("Subquery in FROM clause not yet supported"));
  const auto& named = *table.get_if<ast::SelectTable::Table>();
  const std::string& name = named.name.name.value;
  if (auto it = ctes_.find(name); it != ctes_.end())
    return plan(LogicalPlan::CTERef{name, it->second->schema_ref()});
  auto found = schema_.get_table(schema::Schema::normalize_table_lookup_name(name));
  if (!found) return ombry::err(refuse("Table '" + name + "' not found"));
  std::optional<std::string> alias;
  if (named.alias) alias = named.alias->name.value;
  std::optional<std::string> database;
  std::string table_part = name;
  if (auto dot = name.find('.'); dot != std::string::npos) {
    database = name.substr(0, dot);
    table_part = name.substr(dot + 1);
    if (auto next = table_part.find('.'); next != std::string::npos)
      table_part = table_part.substr(0, next);
  }
  std::vector<ColumnInfo> cols;
  for (const auto& c : found->columns()) {
    if (!c.name) continue;
    cols.push_back(ColumnInfo{*c.name, c.base_type(), database, table_part, alias});
  }
  return plan(LogicalPlan::TableScan{name, alias, schema_of(std::move(cols)), std::nullopt});
}

VResult<PlanRef> LogicalPlanBuilder::build_join(PlanRef left, const ast::JoinedSelectTable& j) {
  PlanRef right = TRY(build_select_table(*j.table));
  const LogicalSchema& ls = left->schema();
  const LogicalSchema& rs = right->schema();
  LogicalPlan::Join join;
  std::vector<ColumnInfo> cols = ls.columns;
  cols.insert(cols.end(), rs.columns.begin(), rs.columns.end());
  join.schema = schema_of(std::move(cols));
  auto using_keys = [&](const std::vector<std::string>& names) -> VResult<void> {
    auto has = [](const LogicalSchema& s, const std::string& n) {
      for (const auto& c : s.columns)
        if (c.name == n) return true;
      return false;
    };
    for (const auto& n : names) {
      if (!has(ls, n)) return ombry::err(refuse("Column " + n + " not found in left table"));
      if (!has(rs, n)) return ombry::err(refuse("Column " + n + " not found in right table"));
      join.on.emplace_back(column(n), column(n));
    }
    return {};
  };
  using JT = ast::JoinType;
  const bool comma = j.op.kind == ast::JoinOperator::Kind::Comma;
  const std::uint8_t bits = j.op.join_type ? j.op.join_type->bits : 0;
  auto has = [&](std::uint8_t f) { return (bits & f) == f; };
  if (comma) {
    join.join_type = JoinType::Cross;
  } else if (bits == 0) {
    join.join_type = JoinType::Inner;
  } else if (has(JT::NATURAL)) {
    std::vector<std::string> common;
    for (const auto& c : ls.columns)
      for (const auto& r : rs.columns)
        if (c.name == r.name) {
          common.push_back(c.name);
          break;
        }
    join.join_type = common.empty() ? JoinType::Cross : JoinType::Inner;
    TRY(using_keys(common));
  } else if (has(JT::LEFT | JT::RIGHT | JT::OUTER)) {
    join.join_type = JoinType::Full;
  } else if (has(JT::LEFT | JT::OUTER)) {
    join.join_type = JoinType::Left;
  } else if (has(JT::RIGHT | JT::OUTER)) {
    join.join_type = JoinType::Right;
  } else if (has(JT::OUTER)) {
    join.join_type = JoinType::Full;
  } else if (has(JT::LEFT)) {
    join.join_type = JoinType::Left;
  } else if (has(JT::RIGHT)) {
    join.join_type = JoinType::Right;
  } else if (has(JT::CROSS)) {
    join.join_type = JoinType::Cross;
  } else {
    join.join_type = JoinType::Inner;
  }
  if (!has(JT::NATURAL) || comma) {
    if (j.constraint) {
      if (const auto* u = j.constraint->get_if<ast::JoinConstraint::Using>()) {
        std::vector<std::string> names;
        for (const auto& n : u->names) names.push_back(n.value);
        TRY(using_keys(names));
      } else if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) {
        std::vector<LogicalExpr> residual;
        TRY(extract_equijoin_conditions(*on->expr, ls, rs, join.on, residual));
        for (auto& r : residual) {
          if (!join.filter) {
            join.filter = std::move(r);
          } else {
            join.filter = LogicalExpr{
                LogicalExpr::BinaryExpr{std::move(*join.filter), ast::Operator::And, std::move(r)}};
          }
        }
      }
    }
  }
  join.left = std::move(left);
  join.right = std::move(right);
  return plan(std::move(join));
}

VResult<void> LogicalPlanBuilder::extract_equijoin_conditions(
    const ast::Expr& on, const LogicalSchema& left, const LogicalSchema& right,
    std::vector<std::pair<LogicalExpr, LogicalExpr>>& keys, std::vector<LogicalExpr>& residual) {
  if (const auto* b = on.get_if<ast::Expr::Binary>()) {
    if (b->op == ast::Operator::And) {
      TRY(extract_equijoin_conditions(*b->lhs, left, right, keys, residual));
      return extract_equijoin_conditions(*b->rhs, left, right, keys, residual);
    }
    if (b->op == ast::Operator::Equals) {
      LogicalExpr l = TRY(build_expr(*b->lhs, left));
      LogicalExpr r = TRY(build_expr(*b->rhs, right));
      keys.emplace_back(std::move(l), std::move(r));
      return {};
    }
  }
  LogicalSchema both = left;
  both.columns.insert(both.columns.end(), right.columns.begin(), right.columns.end());
  residual.push_back(TRY(build_expr(on, both)));
  return {};
}

VResult<LogicalExpr> LogicalPlanBuilder::build_expr(const ast::Expr& expr,
                                                    const LogicalSchema& schema) {
  using E = LogicalExpr;
  auto sub = [&](const ast::Expr& e) -> VResult<ExprBox> {
    return ExprBox(TRY(build_expr(e, schema)));
  };
  auto all = [&](const ast::ExprList& list) -> VResult<std::vector<LogicalExpr>> {
    std::vector<LogicalExpr> out;
    for (const auto& e : list) out.push_back(TRY(build_expr(*e, schema)));
    return out;
  };
  if (const auto* b = expr.get_if<ast::Expr::Between>()) {
    // Operands are built one statement each: a failing one must not leave
    // the earlier ones half-owned.
    ExprBox lhs = TRY(sub(*b->lhs));
    ExprBox low = TRY(sub(*b->start));
    ExprBox high = TRY(sub(*b->end));
    return E{E::Between{std::move(lhs), std::move(low), std::move(high), b->not_}};
  }
  if (const auto* b = expr.get_if<ast::Expr::Binary>()) {
    const auto* rl = b->rhs->get_if<ast::Expr::Literal>();
    if ((b->op == ast::Operator::Is || b->op == ast::Operator::IsNot) && rl != nullptr &&
        rl->literal.kind == ast::Literal::Kind::Null)
      return E{E::IsNull{TRY(sub(*b->lhs)), b->op == ast::Operator::IsNot}};
    ExprBox lhs = TRY(sub(*b->lhs));
    ExprBox rhs = TRY(sub(*b->rhs));
    return E{E::BinaryExpr{std::move(lhs), b->op, std::move(rhs)}};
  }
  if (const auto* c = expr.get_if<ast::Expr::Case>()) {
    E::Case out;
    if (c->base) out.expr = TRY(sub(**c->base));
    for (const auto& [w, t] : c->when_then_pairs) {
      LogicalExpr when = TRY(build_expr(*w, schema));
      LogicalExpr then = TRY(build_expr(*t, schema));
      out.when_then.emplace_back(ExprBox(std::move(when)), ExprBox(std::move(then)));
    }
    if (c->else_expr) out.else_expr = TRY(sub(**c->else_expr));
    return E{std::move(out)};
  }
  if (const auto* c = expr.get_if<ast::Expr::Cast>())
    return E{E::Cast{TRY(sub(*c->expr)), c->type_name}};
  if (const auto* d = expr.get_if<ast::Expr::DoublyQualified>())
    return column(d->column.value, d->schema.value + "." + d->table.value);
  if (const auto* ex = expr.get_if<ast::Expr::Exists>())
    return E{E::Exists{TRY(build_select(ex->select)), false}};
  if (const auto* f = expr.get_if<ast::Expr::FunctionCall>()) {
    if (f->filter_over.over_clause)
      return ombry::err(
          refuse("Unsupported expression type: window functions are not yet supported"));
    std::vector<LogicalExpr> args = TRY(all(f->args));
    if (auto agg = parse_aggregate_function(f->name.value, f->args.size()))
      return E{E::AggregateFunction{*agg, std::move(args),
                                    f->distinctness == ast::Distinctness::Distinct}};
    return E{E::ScalarFunction{f->name.value, std::move(args)}};
  }
  if (const auto* f = expr.get_if<ast::Expr::FunctionCallStar>()) {
    if (f->filter_over.over_clause)
      return ombry::err(
          refuse("Unsupported expression type: window functions are not yet supported"));
    if (auto agg = parse_aggregate_function(f->name.value, 0))
      return E{E::AggregateFunction{*agg, {}, false}};
    const std::string n = schema::normalize_ident(f->name.value);
    if (n == "json_object" || n == "jsonb_object") {
      std::vector<LogicalExpr> args;
      for (const auto& c : schema.columns) {
        args.push_back(E{E::Literal{types::Value::text(c.name)}});
        args.push_back(column(c.name));
      }
      return E{E::ScalarFunction{f->name.value, std::move(args)}};
    }
    return ombry::err(refuse("Function " + f->name.value + "(*) is not supported"));
  }
  if (const auto* id = expr.get_if<ast::Expr::Id>()) return column(id->name.value);
  if (const auto* in = expr.get_if<ast::Expr::InList>()) {
    ExprBox lhs = TRY(sub(*in->lhs));
    std::vector<LogicalExpr> list = TRY(all(in->rhs));
    return E{E::InList{std::move(lhs), std::move(list), in->not_}};
  }
  if (const auto* in = expr.get_if<ast::Expr::InSelect>()) {
    ExprBox lhs = TRY(sub(*in->lhs));
    PlanRef subquery = TRY(build_select(in->rhs));
    return E{E::InSubquery{std::move(lhs), std::move(subquery), in->not_}};
  }
  if (const auto* n = expr.get_if<ast::Expr::IsNull>())
    return E{E::IsNull{TRY(sub(*n->expr)), false}};
  if (const auto* n = expr.get_if<ast::Expr::NotNull>())
    return E{E::IsNull{TRY(sub(*n->expr)), true}};
  if (const auto* l = expr.get_if<ast::Expr::Like>()) {
    std::optional<char32_t> escape;
    if (l->escape) {
      if (const auto* lit = (*l->escape)->get_if<ast::Expr::Literal>();
          lit && lit->literal.kind == ast::Literal::Kind::String) {
        const std::string t = sanitize_string(lit->literal.text);
        if (auto d = ombry::utf8::decode(t, 0)) escape = d->cp;
      }
    }
    ExprBox lhs = TRY(sub(*l->lhs));
    ExprBox pattern = TRY(sub(*l->rhs));
    return E{E::Like{std::move(lhs), std::move(pattern), escape, l->not_}};
  }
  if (const auto* l = expr.get_if<ast::Expr::Literal>())
    return E{E::Literal{TRY(literal_value(l->literal))}};
  if (const auto* p = expr.get_if<ast::Expr::Parenthesized>(); p && !p->exprs.empty())
    return build_expr(*p->exprs.front(), schema);
  if (const auto* q = expr.get_if<ast::Expr::Qualified>())
    return column(q->column.value, q->table.value);
  if (const auto* s = expr.get_if<ast::Expr::Subquery>())
    return E{E::ScalarSubquery{TRY(build_select(s->select))}};
  if (const auto* u = expr.get_if<ast::Expr::Unary>())
    return E{E::UnaryExpr{u->op, TRY(sub(*u->expr))}};
  return ombry::err(
      refuse("Unsupported expression type in logical plan: " + ast::debug_string(expr)));
}

namespace {

bool is_valid_in_group_by(const LogicalExpr& e, const std::vector<LogicalExpr>& groups) {
  using E = LogicalExpr;
  for (const auto& g : groups)
    if (unaliased(e) == unaliased(g)) return true;
  if (const auto* c = e.get_if<E::Column>()) {
    for (const auto& g : groups)
      if (const auto* gc = g.get_if<E::Column>(); gc && gc->column.name == c->column.name)
        return true;
    return false;
  }
  if (e.get_if<E::Literal>() || e.get_if<E::AggregateFunction>()) return true;
  if (const auto* b = e.get_if<E::BinaryExpr>())
    return is_valid_in_group_by(*b->left, groups) && is_valid_in_group_by(*b->right, groups);
  if (const auto* u = e.get_if<E::UnaryExpr>()) return is_valid_in_group_by(*u->expr, groups);
  if (const auto* f = e.get_if<E::ScalarFunction>()) {
    for (const auto& a : f->args)
      if (!is_valid_in_group_by(a, groups)) return false;
    return true;
  }
  if (const auto* a = e.get_if<E::Alias>()) return is_valid_in_group_by(*a->expr, groups);
  return false;
}

LogicalExpr replace_aggregates_with_columns_dedup(
    const LogicalExpr& e, std::vector<std::pair<LogicalExpr, std::string>>& added,
    std::map<std::string, std::string>& seen, std::size_t& counter) {
  using E = LogicalExpr;
  auto again = [&](const LogicalExpr& x) {
    return replace_aggregates_with_columns_dedup(x, added, seen, counter);
  };
  if (e.get_if<E::AggregateFunction>()) {
    const std::string key = to_string(e);
    if (auto it = seen.find(key); it != seen.end()) return column(it->second);
    std::string name = "__agg_" + std::to_string(counter++);
    seen[key] = name;
    added.emplace_back(e, name);
    return column(name);
  }
  if (const auto* b = e.get_if<E::BinaryExpr>())
    return E{E::BinaryExpr{again(*b->left), b->op, again(*b->right)}};
  if (const auto* u = e.get_if<E::UnaryExpr>()) return E{E::UnaryExpr{u->op, again(*u->expr)}};
  if (const auto* f = e.get_if<E::ScalarFunction>()) {
    E::ScalarFunction out{f->fun, {}};
    for (const auto& a : f->args) out.args.push_back(again(a));
    return E{std::move(out)};
  }
  if (const auto* c = e.get_if<E::Case>()) {
    E::Case out;
    if (c->expr) out.expr = again(**c->expr);
    for (const auto& [w, t] : c->when_then)
      out.when_then.emplace_back(ExprBox(again(*w)), ExprBox(again(*t)));
    if (c->else_expr) out.else_expr = again(**c->else_expr);
    return E{std::move(out)};
  }
  if (const auto* a = e.get_if<E::Alias>()) return E{E::Alias{again(*a->expr), a->alias}};
  return e;
}

}  // namespace

VResult<PlanRef> LogicalPlanBuilder::build_aggregate_internal(
    PlanRef input, std::vector<LogicalExpr> groups, const std::vector<ast::ResultColumn>& columns) {
  using E = LogicalExpr;
  const LogicalSchema& in = input->schema();
  std::vector<LogicalExpr> select_exprs;
  std::map<std::string, LogicalExpr> aliases;
  for (const auto& rc : columns) {
    const auto* e = rc.get_if<ast::ResultColumn::Expr>();
    if (e == nullptr) continue;
    LogicalExpr built = TRY(build_expr(*e->expr, in));
    if (auto alias = written_alias(*e)) aliases.insert_or_assign(*alias, built);
    select_exprs.push_back(std::move(built));
  }
  for (auto& g : groups) {
    if (const auto* l = g.get_if<E::Literal>()) {
      if (auto n = l->value.as_ref().as_integer();
          n && *n >= 1 && static_cast<std::size_t>(*n) <= select_exprs.size()) {
        g = select_exprs[static_cast<std::size_t>(*n - 1)];
        continue;
      }
    }
    if (const auto* c = g.get_if<E::Column>(); c && !c->column.table) {
      if (auto it = aliases.find(c->column.name); it != aliases.end()) g = it->second;
    }
  }
  std::vector<ColumnInfo> agg_cols;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const LogicalExpr& g = groups[i];
    if (const auto* c = g.get_if<E::Column>()) {
      if (auto found = in.find_column(c->column.name, c->column.table)) {
        agg_cols.push_back(*found->second);
      } else {
        agg_cols.push_back(
            ColumnInfo{c->column.name, infer_expr_type(g, in), {}, c->column.table, {}});
      }
    } else {
      agg_cols.push_back(
          ColumnInfo{"__group_" + std::to_string(i), infer_expr_type(g, in), {}, {}, {}});
    }
  }
  std::vector<LogicalExpr> aggregates;
  std::map<std::string, std::string> seen;
  std::vector<LogicalExpr> outputs;
  std::vector<std::string> output_names;
  for (const auto& rc : columns) {
    const auto* e = rc.get_if<ast::ResultColumn::Expr>();
    if (e == nullptr) {
      return ombry::err(refuse(groups.empty() ? "* not supported with aggregate functions"
                                              : "* not supported with GROUP BY"));
    }
    LogicalExpr built = TRY(build_expr(*e->expr, in));
    const std::string name = output_name(*e);
    const LogicalExpr& bare = unaliased(built);
    if (bare.get_if<E::AggregateFunction>()) {
      const std::string key = to_string(bare);
      if (auto it = seen.find(key); it != seen.end()) {
        outputs.push_back(column(it->second));
      } else {
        agg_cols.push_back(ColumnInfo{name, infer_expr_type(bare, in), {}, {}, {}});
        aggregates.push_back(bare);
        seen[key] = name;
        outputs.push_back(column(name));
      }
    } else if (contains_aggregate(bare)) {
      std::vector<std::pair<LogicalExpr, std::string>> added;
      std::size_t counter = seen.size();
      LogicalExpr rewritten = replace_aggregates_with_columns_dedup(built, added, seen, counter);
      for (auto& [call, agg_name] : added) {
        agg_cols.push_back(ColumnInfo{agg_name, infer_expr_type(call, in), {}, {}, {}});
        aggregates.push_back(std::move(call));
      }
      outputs.push_back(std::move(rewritten));
    } else if (!groups.empty()) {
      if (!is_constant_expr(built) && !is_valid_in_group_by(built, groups))
        return ombry::err(refuse("Column '" + name +
                                 "' must appear in the GROUP BY clause or be used in an aggregate "
                                 "function"));
      std::optional<std::size_t> match;
      for (std::size_t i = 0; i < groups.size() && !match; ++i)
        if (unaliased(groups[i]) == bare) match = i;
      outputs.push_back(match ? column(agg_cols[*match].name) : built);
    } else {
      if (!is_constant_expr(built))
        return ombry::err(refuse("Column '" + name +
                                 "' must be used in an aggregate function when using aggregates "
                                 "without GROUP BY"));
      outputs.push_back(built);
    }
    output_names.push_back(name);
  }
  const LogicalSchema agg_schema{agg_cols};
  std::vector<ColumnInfo> out_cols;
  for (std::size_t i = 0; i < outputs.size(); ++i)
    out_cols.push_back(
        ColumnInfo{output_names[i], infer_expr_type(outputs[i], agg_schema), {}, {}, {}});

  // Keys and arguments that are not plain columns are computed below.
  std::size_t counter = 0;
  bool computed = false;
  std::vector<LogicalExpr> pre;
  std::vector<ColumnInfo> pre_cols;
  auto add_pre = [&](const LogicalExpr& e) {
    for (const auto& p : pre)
      if (p == e) return;
    const auto* c = e.get_if<E::Column>();
    pre.push_back(e);
    pre_cols.push_back(ColumnInfo{c->column.name, infer_expr_type(e, in), {}, c->column.table, {}});
  };
  std::vector<LogicalExpr> agg_groups;
  for (const auto& g : groups) {
    if (g.get_if<E::Column>()) {
      add_pre(g);
      agg_groups.push_back(g);
    } else {
      const std::string n = "__group_proj_" + std::to_string(counter++);
      pre.push_back(g);
      pre_cols.push_back(ColumnInfo{n, infer_expr_type(g, in), {}, {}, {}});
      agg_groups.push_back(column(n));
      computed = true;
    }
  }
  std::vector<LogicalExpr> agg_calls;
  for (const auto& a : aggregates) {
    const auto& call = *a.get_if<E::AggregateFunction>();
    E::AggregateFunction rebuilt{call.fun, {}, call.distinct};
    for (const auto& arg : call.args) {
      if (arg.get_if<E::Column>()) {
        add_pre(arg);
        rebuilt.args.push_back(arg);
      } else {
        const std::string n = "__agg_arg_proj_" + std::to_string(counter++);
        pre.push_back(arg);
        pre_cols.push_back(ColumnInfo{n, infer_expr_type(arg, in), {}, {}, {}});
        rebuilt.args.push_back(column(n));
        computed = true;
      }
    }
    agg_calls.push_back(E{std::move(rebuilt)});
  }
  LogicalPlan::Aggregate agg;
  if (computed) {
    agg.input =
        plan(LogicalPlan::Projection{input, std::move(pre), schema_of(std::move(pre_cols))});
    agg.group_expr = std::move(agg_groups);
    agg.aggr_expr = std::move(agg_calls);
  } else {
    agg.input = input;
    agg.group_expr = std::move(groups);
    agg.aggr_expr = std::move(aggregates);
  }
  agg.schema = schema_of(agg_cols);
  PlanRef result = plan(std::move(agg));
  bool identity = outputs.size() == agg_cols.size();
  for (std::size_t i = 0; identity && i < outputs.size(); ++i) {
    const auto* c = outputs[i].get_if<E::Column>();
    identity = c != nullptr && c->column.name == agg_cols[i].name;
  }
  if (identity) return result;
  return plan(LogicalPlan::Projection{result, std::move(outputs), schema_of(std::move(out_cols))});
}

}  // namespace qorda_core::translate::logical
