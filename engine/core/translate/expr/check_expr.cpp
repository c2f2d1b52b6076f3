#include "engine/core/translate/expr/check_expr.h"

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate {

namespace {

namespace ast = qorda_parser::ast;
using Expr = ast::Expr;
using schema::eq_ignore_ascii_case;

VResult<WalkControl> check_refusal(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

bool is_check_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") ||
         eq_ignore_ascii_case(n, "oid");
}

// The functions that exist only over a window.
bool is_check_window_only(std::string_view name) {
  for (const char* w : {"row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile",
                        "lag", "lead", "first_value", "last_value", "nth_value"}) {
    if (eq_ignore_ascii_case(name, w)) return true;
  }
  return false;
}

// The struct, union and array builders compile to instructions of their
// own and have no catalogue entry.
bool is_check_builder_call(std::string_view name) {
  for (const char* b : {"struct_pack", "struct_extract", "union_value", "union_tag",
                        "union_extract", "array", "array_element", "array_set_element"}) {
    if (eq_ignore_ascii_case(name, b)) return true;
  }
  return false;
}

VResult<WalkControl> check_check_call(const std::string& name, std::size_t argc, bool over) {
  if (over) return check_refusal("misuse of window function " + name + "()");
  if (is_check_builder_call(name)) return WalkControl::Continue;
  if (functions::aggregate_takes(name, argc) && !functions::resolve_scalar(name, argc)) {
    return check_refusal("misuse of aggregate function " + name + "()");
  }
  if (is_check_window_only(name)) return check_refusal("misuse of window function " + name + "()");
  auto fn = TRY(functions::lookup_scalar(name, argc));
  if (!fn) {
    // A known aggregate called with a count it does not take.
    if (functions::is_aggregate_name(name)) {
      return check_refusal("misuse of aggregate function " + name + "()");
    }
    return check_refusal("no such function: " + name);
  }
  return WalkControl::Continue;
}

}  // namespace

VResult<void> validate_check_expr(const ast::Expr& expr, std::string_view table_name,
                                  const std::vector<std::string>& column_names) {
  auto is_column = [&](std::string_view n) {
    for (const auto& c : column_names) {
      if (eq_ignore_ascii_case(c, n)) return true;
    }
    return is_check_rowid_name(n);
  };
  return walk_expr(expr, [&](const Expr& e) -> VResult<WalkControl> {
    if (const auto* id = e.get_if<Expr::Id>()) {
      // A double-quoted name that is no column is a string, as when the
      // constraint runs.
      if (!is_column(id->name.value) && id->name.quote != '"') {
        return check_refusal("no such column: " + id->name.value);
      }
    } else if (const auto* nm = e.get_if<Expr::Name>()) {
      if (!is_column(nm->name.value)) return check_refusal("no such column: " + nm->name.value);
    } else if (const auto* q = e.get_if<Expr::Qualified>()) {
      if (!eq_ignore_ascii_case(q->table.value, table_name)) {
        return check_refusal("no such column: " + q->table.value + "." + q->column.value);
      }
      if (!is_column(q->column.value)) return check_refusal("no such column: " + q->column.value);
    } else if (const auto* d = e.get_if<Expr::DoublyQualified>()) {
      return check_refusal("no such column: " + d->schema.value + "." + d->table.value + "." +
                           d->column.value);
    } else if (e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::Subquery>()) {
      return check_refusal("subqueries prohibited in CHECK constraints");
    } else if (e.is<Expr::Variable>()) {
      return check_refusal("parameters prohibited in CHECK constraints");
    } else if (const auto* f = e.get_if<Expr::FunctionCall>()) {
      return check_check_call(f->name.value, f->args.size(),
                              f->filter_over.over_clause.has_value());
    } else if (const auto* f = e.get_if<Expr::FunctionCallStar>()) {
      return check_check_call(f->name.value, 0, f->filter_over.over_clause.has_value());
    }
    return WalkControl::Continue;
  });
}

}  // namespace qorda_core::translate
