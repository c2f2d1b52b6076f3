#include "engine/core/incremental/view_tables.h"

#include <algorithm>

#include "engine/parser/ast/fmt.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;

namespace {

using Aliases = std::map<std::string, std::string>;

// The table a column qualifier `q` stands for: the aliased table, the
// part after a database prefix, or the qualifier itself.
std::string resolve_qualifier(const std::string& q, const Aliases& aliases) {
  if (auto it = aliases.find(q); it != aliases.end()) return it->second;
  if (auto dot = q.rfind('.'); dot != std::string::npos) return q.substr(dot + 1);
  return q;
}

struct Walk {
  const schema::Schema& catalogue;
  ViewTables& out;
};

void collect_tables_in_expr(const ast::Expr& e, const ViewTables& parts,
                            const schema::Schema& catalogue, std::vector<std::string>& found) {
  auto sub = [&](const ast::Expr& x) { collect_tables_in_expr(x, parts, catalogue, found); };
  if (const auto* b = e.get_if<ast::Expr::Between>()) {
    sub(*b->lhs);
    sub(*b->start);
    sub(*b->end);
  } else if (const auto* bin = e.get_if<ast::Expr::Binary>()) {
    sub(*bin->lhs);
    sub(*bin->rhs);
  } else if (const auto* u = e.get_if<ast::Expr::Unary>()) {
    sub(*u->expr);
  } else if (const auto* in = e.get_if<ast::Expr::InSelect>()) {
    // The subquery reads tables of its own.
    sub(*in->lhs);
  } else if (const auto* list = e.get_if<ast::Expr::InList>()) {
    sub(*list->lhs);
    for (const auto& x : list->rhs) sub(*x);
  } else if (const auto* call = e.get_if<ast::Expr::FunctionCall>()) {
    for (const auto& x : call->args) sub(*x);
  } else if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
    found.push_back(resolve_qualifier(q->table.value, parts.table_aliases));
  } else if (const auto* dq = e.get_if<ast::Expr::DoublyQualified>()) {
    found.push_back(dq->table.as_ident());
  } else if (const auto* id = e.get_if<ast::Expr::Id>()) {
    if (parts.tables.size() == 1) {
      found.push_back(parts.tables.begin()->first);
      return;
    }
    for (const auto& [name, table] : parts.tables) {
      (void)table;
      auto t = catalogue.get_btree_table(schema::Schema::normalize_table_lookup_name(name));
      if (!t) continue;
      const bool has = std::any_of(t->columns.begin(), t->columns.end(), [&](const auto& c) {
        return c.name && *c.name == id->name.value;
      });
      if (has) {
        found.push_back(name);
        return;
      }
    }
  }
}

std::vector<std::string> get_tables_in_expr(const ast::Expr& e, const ViewTables& parts,
                                            const schema::Schema& catalogue) {
  std::vector<std::string> found;
  collect_tables_in_expr(e, parts, catalogue, found);
  std::stable_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool only_table(const ast::Expr& e, const std::string& table, const ViewTables& parts,
                const schema::Schema& catalogue) {
  const auto tables = get_tables_in_expr(e, parts, catalogue);
  return tables.size() == 1 && tables.front() == table;
}

std::optional<ast::Expr> extract_conditions_for_table(const ast::Expr& e, const std::string& table,
                                                      const ViewTables& parts,
                                                      const schema::Schema& catalogue) {
  if (const auto* bin = e.get_if<ast::Expr::Binary>()) {
    if (bin->op == ast::Operator::And) {
      auto l = extract_conditions_for_table(*bin->lhs, table, parts, catalogue);
      auto r = extract_conditions_for_table(*bin->rhs, table, parts, catalogue);
      if (l && r)
        return ast::Expr(ast::Expr::Binary{std::move(*l), ast::Operator::And, std::move(*r)});
      if (l) return l;
      return r;
    }
    if (bin->op == ast::Operator::Or) {
      if (only_table(*bin->lhs, table, parts, catalogue) &&
          only_table(*bin->rhs, table, parts, catalogue) &&
          view_tables_detail::is_simple_comparison(e)) {
        return e;
      }
      return std::nullopt;
    }
  }
  if (only_table(e, table, parts, catalogue) && view_tables_detail::is_simple_comparison(e)) {
    return e;
  }
  return std::nullopt;
}

VResult<void> process_table_reference(const ast::SelectTable::Table& item, Walk& w,
                                      const std::set<std::string>& ctes) {
  const std::string& name = item.name.name.value;
  if (ctes.contains(name)) return {};
  auto table = w.catalogue.get_btree_table(schema::Schema::normalize_table_lookup_name(name));
  if (!table) return ombry::err(VarloError::parse("Table '" + name + "' not found in schema"));
  // Quoted where needed, so a population query over an unusual name still
  // parses; an ordinary name reads as written.
  std::string qualified = item.name.name.as_ident();
  if (item.name.db_name) qualified = item.name.db_name->as_ident() + "." + qualified;
  w.out.tables[name] = std::move(table);
  w.out.qualified_table_names[name] = std::move(qualified);
  if (item.alias) w.out.table_aliases[item.alias->name.value] = name;
  return {};
}

VResult<void> extract_one_statement(const ast::OneSelect& one, Walk& w,
                                    const std::set<std::string>& ctes) {
  const ast::Expr* where = nullptr;
  if (const auto* s = one.get_if<ast::OneSelect::Select>()) {
    if (s->from) {
      auto visit = [&](const ast::SelectTable& item) -> VResult<void> {
        // Table-valued calls and parenthesised subqueries or joins are not
        // base tables of the view's own.
        if (const auto* t = item.get_if<ast::SelectTable::Table>()) {
          TRY(process_table_reference(*t, w, ctes));
        }
        return {};
      };
      TRY(visit(*s->from->select));
      for (const auto& j : s->from->joins) TRY(visit(*j.table));
    }
    if (s->where_clause) where = s->where_clause->get();
  }
  for (const auto& [name, table] : w.out.tables) {
    (void)table;
    auto& list = w.out.table_conditions[name];
    if (where == nullptr) {
      list.emplace_back(std::nullopt);
    } else {
      list.push_back(extract_conditions_for_table(*where, name, w.out, w.catalogue));
    }
  }
  return {};
}

VResult<void> extract_all_tables_inner(const ast::Select& select, Walk& w,
                                       const std::set<std::string>& incoming) {
  std::set<std::string> ctes = incoming;
  if (select.with) {
    for (const auto& cte : select.with->ctes) ctes.insert(cte.tbl_name.value);
    for (const auto& cte : select.with->ctes) TRY(extract_all_tables_inner(cte.select, w, ctes));
  }
  TRY(extract_one_statement(select.body.select, w, ctes));
  for (const auto& arm : select.body.compounds) TRY(extract_one_statement(arm.select, w, ctes));
  return {};
}

void unqualify_in_place(ast::Expr& e, const std::string& table, const Aliases& aliases) {
  auto sub = [&](ast::Expr& x) { unqualify_in_place(x, table, aliases); };
  if (auto* q = e.get_if<ast::Expr::Qualified>()) {
    if (resolve_qualifier(q->table.value, aliases) == table) {
      ast::Name column = std::move(q->column);
      e = ast::Expr::Id{std::move(column)};
    }
  } else if (auto* dq = e.get_if<ast::Expr::DoublyQualified>()) {
    if (dq->table.value == table) {
      ast::Name column = std::move(dq->column);
      e = ast::Expr::Id{std::move(column)};
    }
  } else if (auto* b = e.get_if<ast::Expr::Between>()) {
    sub(*b->lhs);
    sub(*b->start);
    sub(*b->end);
  } else if (auto* bin = e.get_if<ast::Expr::Binary>()) {
    sub(*bin->lhs);
    sub(*bin->rhs);
  } else if (auto* u = e.get_if<ast::Expr::Unary>()) {
    sub(*u->expr);
  } else if (auto* list = e.get_if<ast::Expr::InList>()) {
    sub(*list->lhs);
    for (auto& x : list->rhs) sub(*x);
  } else if (auto* call = e.get_if<ast::Expr::FunctionCall>()) {
    for (auto& x : call->args) sub(*x);
  }
}

}  // namespace

namespace view_tables_detail {

bool is_simple_comparison(const ast::Expr& e) {
  if (e.is<ast::Expr::Literal>() || e.is<ast::Expr::Id>() || e.is<ast::Expr::Name>() ||
      e.is<ast::Expr::Qualified>() || e.is<ast::Expr::DoublyQualified>() ||
      e.is<ast::Expr::Column>() || e.is<ast::Expr::NotNull>()) {
    return true;
  }
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    return p->exprs.size() == 1 && is_simple_comparison(*p->exprs.front());
  }
  if (const auto* u = e.get_if<ast::Expr::Unary>()) {
    return u->op != ast::UnaryOperator::BitwiseNot && is_simple_comparison(*u->expr);
  }
  if (const auto* bin = e.get_if<ast::Expr::Binary>()) {
    switch (bin->op) {
      case ast::Operator::Equals:
      case ast::Operator::NotEquals:
      case ast::Operator::Less:
      case ast::Operator::LessEquals:
      case ast::Operator::Greater:
      case ast::Operator::GreaterEquals:
      case ast::Operator::Is:
      case ast::Operator::IsNot:
      case ast::Operator::Add:
      case ast::Operator::Subtract:
      case ast::Operator::Multiply:
      case ast::Operator::Divide:
      case ast::Operator::Modulus:
      case ast::Operator::And:
      case ast::Operator::Or:
        return is_simple_comparison(*bin->lhs) && is_simple_comparison(*bin->rhs);
      default:
        return false;
    }
  }
  return false;
}

}  // namespace view_tables_detail

VResult<ViewTables> extract_view_tables(const ast::Select& select,
                                        const schema::Schema& catalogue) {
  ViewTables out;
  Walk w{catalogue, out};
  TRY(extract_all_tables_inner(select, w, {}));
  return out;
}

ast::Expr unqualify_expression(const ast::Expr& expr, const std::string& table,
                               const Aliases& aliases) {
  ast::Expr out = expr;
  unqualify_in_place(out, table, aliases);
  return out;
}

VResult<std::vector<std::string>> generate_populate_queries(
    const std::vector<std::shared_ptr<const schema::BTreeTable>>& referenced,
    const ViewTables& parts) {
  if (referenced.empty()) return ombry::err(VarloError::parse("No tables to populate from"));
  std::vector<std::string> queries;
  for (const auto& table : referenced) {
    const std::string select_list = table->rowid_alias_column() ? "*" : "*, rowid";
    std::string from = ast::Name::bare(table->name).as_ident();
    if (auto it = parts.qualified_table_names.find(table->name);
        it != parts.qualified_table_names.end()) {
      from = it->second;
    }
    std::string condition;
    if (auto it = parts.table_conditions.find(table->name); it != parts.table_conditions.end()) {
      const auto& list = it->second;
      const bool usable = !list.empty() && std::all_of(list.begin(), list.end(),
                                                       [](const auto& c) { return c.has_value(); });
      if (usable && list.size() == 1) {
        condition =
            ast::fmt::to_sql(unqualify_expression(*list.front(), table->name, parts.table_aliases));
      } else if (usable) {
        for (const auto& c : list) {
          if (!condition.empty()) condition += " OR ";
          condition +=
              "(" + ast::fmt::to_sql(unqualify_expression(*c, table->name, parts.table_aliases)) +
              ")";
        }
      }
    }
    std::string q = "SELECT " + select_list + " FROM " + from;
    if (!condition.empty()) q += " WHERE " + condition;
    queries.push_back(std::move(q));
  }
  return queries;
}

}  // namespace qorda_core::incremental
