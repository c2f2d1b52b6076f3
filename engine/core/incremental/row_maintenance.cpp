#include "engine/core/incremental/row_maintenance.h"

#include <array>
#include <set>
#include <type_traits>

#include "engine/core/functions/functions.h"
#include "engine/core/incremental/group_maintenance.h"
#include "engine/core/incremental/join_maintenance.h"
#include "engine/core/schema/ident.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;

namespace {

// The built-in scalars that give the same answer for the same arguments:
// a view row made from them is the one a recomputation would make.
const std::set<std::string>& deterministic_scalars() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    std::set<std::string> other;
    for (const auto& f : functions::builtin_function_list()) {
      if (f.type == "s" && f.deterministic) {
        out.insert(f.name);
      } else {
        other.insert(f.name);
      }
    }
    // A name with one nondeterministic or aggregate form is left out whole.
    for (const auto& n : other) out.erase(n);
    return out;
  }();
  return names;
}

// Whether every expression below `v` could be evaluated on one base row
// alone, again and again with the same answer.
struct RowLocalCheck {
  bool ok = true;

  void check(const ast::Expr& e) {
    using E = ast::Expr;
    if (e.is<E::Exists>() || e.is<E::InSelect>() || e.is<E::InTable>() || e.is<E::Subquery>() ||
        e.is<E::FunctionCallStar>() || e.is<E::Variable>() || e.is<E::Raise>()) {
      ok = false;
    } else if (const auto* f = e.get_if<E::FunctionCall>()) {
      const std::string name = schema::normalize_ident(f->name.value);
      if (f->distinctness || !f->order_by.empty() || !f->within_group.empty() ||
          f->filter_over.filter_clause || f->filter_over.over_clause ||
          functions::is_aggregate_name(name) || !deterministic_scalars().contains(name)) {
        ok = false;
      }
    } else if (const auto* l = e.get_if<E::Literal>()) {
      using K = ast::Literal::Kind;
      const K kind = l->literal.kind;
      if (kind == K::CurrentDate || kind == K::CurrentTime || kind == K::CurrentTimestamp) {
        ok = false;
      }
    }
  }

  template <class T>
  void walk(const T& v) {
    if (!ok) return;
    if constexpr (std::is_same_v<T, ast::Expr>) check(v);
    ast::detail::for_each_part(v, [&](const auto& part) { walk(part); });
  }
};

}  // namespace

namespace row_maintenance_detail {

std::optional<BaseTable> sole_base_table(const ast::FromClause& from,
                                         const schema::Schema& catalogue) {
  BaseTable out;
  out.from = from.select->get_if<ast::SelectTable::Table>();
  if (out.from == nullptr) return std::nullopt;
  if (out.from->name.db_name &&
      !schema::eq_ignore_ascii_case(out.from->name.db_name->value, "main")) {
    return std::nullopt;
  }
  out.name = schema::normalize_ident(out.from->name.name.value);
  if (schema::is_system_table(out.name) || catalogue.get_view(out.name)) return std::nullopt;
  out.table = catalogue.get_btree_table(out.name);
  if (!out.table || !out.table->has_rowid) return std::nullopt;
  return out;
}

const ast::OneSelect::Select* plain_one_select(const ast::Select& select) {
  if (select.with || !select.order_by.empty() || select.limit || !select.body.compounds.empty()) {
    return nullptr;
  }
  const auto* one = select.body.select.get_if<ast::OneSelect::Select>();
  if (one == nullptr || !one->window_clause.empty() || !one->from) return nullptr;
  return one;
}

std::optional<std::vector<std::string>> view_column_names(const schema::ViewColumnSchema& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns.columns) {
    const std::string n = c.column.name.value_or("");
    for (const auto& seen : names) {
      if (schema::eq_ignore_ascii_case(seen, n)) return std::nullopt;
    }
    if (n.empty()) return std::nullopt;
    names.push_back(n);
  }
  return names;
}

std::optional<std::string> free_rowid_name(const std::vector<std::string>& names) {
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& n : names) taken = taken || schema::eq_ignore_ascii_case(n, candidate);
    if (!taken) return std::string(candidate);
  }
  return std::nullopt;
}

VResult<std::shared_ptr<const schema::Trigger>> engine_trigger(
    const std::string& view, const std::string& tag, const std::string& time,
    const std::string& event, const std::string& table, const std::string& when,
    const std::string& body) {
  const std::string name = "__qorda_internal_view_" + view + "_" + tag;
  const std::string sql = "CREATE TRIGGER " + ast::Name::bare(name).as_ident() + " " + time + " " +
                          event + " ON " + ast::Name::bare(table).as_ident() +
                          (when.empty() ? "" : " WHEN " + when) + " BEGIN " + body + " END";
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd || !cmd.value() || cmd.value()->kind != ast::Cmd::Kind::Stmt) {
    return ombry::err(VarloError::internal("view maintenance trigger does not parse: " + sql));
  }
  const auto* tr = cmd.value()->stmt.get_if<ast::Stmt::CreateTrigger>();
  if (tr == nullptr) {
    return ombry::err(VarloError::internal("view maintenance trigger is no trigger: " + sql));
  }
  auto t = std::make_shared<schema::Trigger>();
  t->name = name;
  t->sql = sql;
  t->table_name = table;
  t->time = tr->time.value_or(ast::TriggerTime::Before);
  t->event = tr->event;
  t->for_each_row = true;
  t->when_clause = tr->when_clause;
  t->commands = tr->commands;
  t->view_maintenance = true;
  return std::shared_ptr<const schema::Trigger>(std::move(t));
}

}  // namespace row_maintenance_detail

bool row_maintenance_detail::row_local(const ast::Expr& e) {
  RowLocalCheck check;
  check.walk(e);
  return check.ok;
}

namespace {
using row_maintenance_detail::engine_trigger;
using row_maintenance_detail::free_rowid_name;
using row_maintenance_detail::sole_base_table;

VResult<std::optional<RowMaintenance>> plan_per_row(std::string_view view,
                                                    const ast::Select& select,
                                                    const schema::Schema& catalogue,
                                                    const schema::ViewColumnSchema& columns) {
  const std::optional<RowMaintenance> none;
  const auto* one = row_maintenance_detail::plain_one_select(select);
  if (one == nullptr || one->distinctness || one->group_by || !one->from->joins.empty()) {
    return none;
  }
  auto base = sole_base_table(*one->from, catalogue);
  if (!base) return none;
  const auto* from = base->from;
  const std::string& table_name = base->name;
  const std::shared_ptr<const schema::BTreeTable>& table = base->table;
  RowLocalCheck check;
  check.walk(one->columns);
  check.walk(one->where_clause);
  if (!check.ok) return none;

  std::vector<std::string> base_names;
  for (const auto& c : table->columns) {
    if (c.name) base_names.push_back(*c.name);
  }
  const auto names = row_maintenance_detail::view_column_names(columns);
  if (!names) return none;
  const std::vector<std::string>& view_names = *names;
  const auto base_rowid = free_rowid_name(base_names);
  const auto view_rowid = free_rowid_name(view_names);
  if (!base_rowid || !view_rowid) return none;

  const std::string qualifier =
      ast::Name::bare(from->alias ? from->alias->name.value : from->name.name.value).as_ident();
  const std::string base_key = qualifier + "." + *base_rowid;
  std::string result;
  for (const auto& rc : one->columns) result += ast::fmt::to_sql(rc) + ", ";
  result += base_key;
  const std::string from_sql = ast::fmt::to_sql(*one->from);
  const std::string filter =
      one->where_clause ? "(" + ast::fmt::to_sql(**one->where_clause) + ")" : std::string();

  RowMaintenance out;
  out.base_table = table_name;
  {
    const std::string fill =
        "SELECT " + result + " FROM " + from_sql + (filter.empty() ? "" : " WHERE " + filter);
    qorda_parser::parser::Parser parser(fill);
    auto cmd = parser.next_cmd();
    const ast::Select* s = nullptr;
    if (cmd && cmd.value() && cmd.value()->kind == ast::Cmd::Kind::Stmt) {
      s = cmd.value()->stmt.get_if<ast::Select>();
    }
    if (s == nullptr) return none;
    out.fill = *s;
  }
  const std::string view_ident = ast::Name::bare(std::string(view)).as_ident();
  std::string insert = "INSERT INTO " + view_ident + "(";
  for (const auto& n : view_names) insert += ast::Name::bare(n).as_ident() + ", ";
  insert += *view_rowid + ") SELECT " + result + " FROM " + from_sql + " WHERE " +
            (filter.empty() ? "" : filter + " AND ") + base_key + " = NEW." + *base_rowid + ";";
  const std::string remove =
      "DELETE FROM " + view_ident + " WHERE " + *view_rowid + " = OLD." + *base_rowid + ";";
  const std::string v = schema::normalize_ident(view);
  out.triggers.push_back(
      TRY(engine_trigger(v, "INSERT", "AFTER", "INSERT", table_name, "", insert)));
  out.triggers.push_back(
      TRY(engine_trigger(v, "DELETE", "AFTER", "DELETE", table_name, "", remove)));
  out.triggers.push_back(
      TRY(engine_trigger(v, "UPDATE", "AFTER", "UPDATE", table_name, "", remove + " " + insert)));
  return std::optional<RowMaintenance>(std::move(out));
}

}  // namespace

VResult<std::optional<RowMaintenance>> plan_row_maintenance(
    std::string_view view, const ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns) {
  auto per_row = TRY(plan_per_row(view, select, catalogue, columns));
  if (per_row) return per_row;
  auto per_group = TRY(plan_group_maintenance(view, select, catalogue, columns));
  if (per_group) return per_group;
  return plan_join_maintenance(view, select, catalogue, columns);
}

}  // namespace qorda_core::incremental
