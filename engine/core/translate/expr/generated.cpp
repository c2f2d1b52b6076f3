#include "engine/core/translate/expr/generated.h"

#include <string>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate {

namespace {

namespace ast = qorda_parser::ast;
using ast::Expr;

VResult<WalkControl> refuse(const std::string& what) {
  return ombry::err(VarloError::parse(what + " prohibited in generated columns"));
}

bool is_current_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  if (!l) return false;
  const auto k = l->literal.kind;
  return k == ast::Literal::Kind::CurrentDate || k == ast::Literal::Kind::CurrentTime ||
         k == ast::Literal::Kind::CurrentTimestamp;
}

// The text of a string literal without its surrounding single quotes, when
// `e` is one.
std::optional<std::string_view> string_text(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  if (!l || l->literal.kind != ast::Literal::Kind::String) return std::nullopt;
  std::string_view t = l->literal.text;
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  return t;
}

bool is_current_time_value(const Expr& e) {
  if (is_current_literal(e)) return true;
  auto t = string_text(e);
  return t && schema::eq_ignore_ascii_case(*t, "now");
}

bool any_unsafe_from(const ast::ExprList& args, std::size_t first) {
  for (std::size_t i = first; i < args.size(); ++i) {
    if (is_unsafe_datetime_modifier(*args[i])) return true;
  }
  return false;
}

VResult<WalkControl> check_call(const Expr::FunctionCall& f) {
  if (f.filter_over.over_clause) return refuse("window functions");
  const std::string& name = f.name.value;
  const std::size_t argc = f.args.size();
  // The struct, union and array builders compile to instructions of their
  // own, with no catalogue entry; each gives the same value every time.
  const std::string lower = schema::normalize_ident(name);
  for (const char* own : {"struct_pack", "struct_extract", "union_value", "union_tag",
                          "union_extract", "array", "array_element", "array_set_element"}) {
    if (lower != own) continue;
    for (const auto& a : f.args) TRY(validate_generated_expr(*a));
    return WalkControl::SkipChildren;
  }
  if (functions::aggregate_takes(name, argc) && !functions::resolve_scalar(name, argc)) {
    return refuse("aggregate functions");
  }
  auto fn = TRY(functions::lookup_scalar(name, argc));
  if (!fn) return ombry::err(VarloError::parse("could not resolve function " + name));
  if (!is_deterministic_schema_function_call(name, fn->is_deterministic(), f.args)) {
    return refuse("non-deterministic functions");
  }
  for (const auto& a : f.args) TRY(validate_generated_expr(*a));
  // The arguments were examined here; FILTER and ORDER BY are not.
  return WalkControl::SkipChildren;
}

VResult<WalkControl> check_star_call(const Expr::FunctionCallStar& f) {
  if (f.filter_over.over_clause) return refuse("window functions");
  const std::string& name = f.name.value;
  if (functions::aggregate_takes(name, 0) && !functions::resolve_scalar(name, 0)) {
    return refuse("aggregate functions");
  }
  auto fn = TRY(functions::lookup_scalar(name, 0));
  if (!fn) return ombry::err(VarloError::parse("could not resolve function " + name));
  if (!fn->is_deterministic()) return refuse("non-deterministic functions");
  return WalkControl::SkipChildren;
}

}  // namespace

bool is_unsafe_datetime_modifier(const Expr& arg) {
  if (is_current_literal(arg)) return true;
  auto t = string_text(arg);
  if (!t) return false;
  return schema::eq_ignore_ascii_case(*t, "localtime") || schema::eq_ignore_ascii_case(*t, "utc") ||
         schema::eq_ignore_ascii_case(*t, "now");
}

bool is_deterministic_schema_function_call(std::string_view name, bool catalogue_deterministic,
                                           const ast::ExprList& args) {
  const std::string lower = schema::normalize_ident(name);
  const std::size_t n = args.size();
  if (lower == "date" || lower == "time" || lower == "datetime" || lower == "unixepoch" ||
      lower == "julianday") {
    if (n == 0 || is_current_time_value(*args[0])) return false;
    return n == 1 || !any_unsafe_from(args, 1);
  }
  if (lower == "strftime") {
    if (n < 2 || is_current_time_value(*args[1])) return false;
    return n == 2 || !any_unsafe_from(args, 2);
  }
  if (lower == "timediff") {
    for (const auto& a : args) {
      if (is_current_time_value(*a)) return false;
    }
    return true;
  }
  return catalogue_deterministic;
}

VResult<void> validate_generated_expr(const Expr& expr) {
  return walk_expr(expr, [](const Expr& e) -> VResult<WalkControl> {
    if (e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>()) {
      return ombry::err(VarloError::parse("the \".\" operator prohibited in generated columns"));
    }
    if (e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::InTable>() ||
        e.is<Expr::Subquery>()) {
      return refuse("subqueries");
    }
    if (e.is<Expr::Variable>()) return refuse("bind parameters");
    if (is_current_literal(e)) return refuse("non-deterministic functions");
    if (const auto* f = e.get_if<Expr::FunctionCall>()) return check_call(*f);
    if (const auto* f = e.get_if<Expr::FunctionCallStar>()) return check_star_call(*f);
    return WalkControl::Continue;
  });
}

}  // namespace qorda_core::translate
