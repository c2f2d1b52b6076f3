#include "engine/core/vdbe/constant_default.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/core/numeric/text_to_numeric.h"

namespace qorda_core::vdbe {

namespace ast = qorda_parser::ast;

namespace {

VarloError non_constant() { return VarloError::parse(std::string(kNonConstantDefault)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

VResult<types::Value> numeric_value(std::string_view written) {
  std::string text;
  for (char c : written)
    if (c != '_') text += c;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t v = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
      const int d = hex_digit(text[i]);
      if (d < 0 || v > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        return ombry::err(VarloError::parse("malformed hexadecimal literal: " + text));
      }
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return types::Value::integer(static_cast<std::int64_t>(v));
  }
  auto n = numeric::checked_cast_text_to_numeric(text, numeric::TextToNumericMode::Whole);
  if (!n) return ombry::err(VarloError::parse("malformed numeric literal: " + text));
  return types::Value::numeric(*n);
}

std::string unquoted(std::string_view t) {
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    const char q = t.front();
    t = t.substr(1, t.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      out += t[i];
      if (t[i] == q && i + 1 < t.size() && t[i + 1] == q) ++i;
    }
    return out;
  }
  return std::string(t);
}

VResult<types::Value> blob_value(std::string_view t) {
  if (t.size() >= 3 && (t[0] == 'x' || t[0] == 'X') && t[1] == '\'' && t.back() == '\'') {
    t = t.substr(2, t.size() - 3);
  }
  if (t.size() % 2 != 0) return ombry::err(VarloError::parse("malformed blob literal"));
  types::Blob bytes;
  bytes.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return ombry::err(VarloError::parse("malformed blob literal"));
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return types::Value::blob(std::move(bytes));
}

const ast::Expr& through_parentheses(const ast::Expr& e) {
  const ast::Expr* cur = &e;
  while (const auto* p = cur->get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &*p->exprs[0];
  }
  return *cur;
}

}  // namespace

VResult<types::Value> literal_default_value(const ast::Literal& lit) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric:
      return numeric_value(lit.text);
    case K::String:
      return types::Value::text(unquoted(lit.text));
    case K::Blob:
      return blob_value(lit.text);
    case K::Keyword:
      return ombry::err(non_constant());
    case K::Null:
      return types::Value::null();
    case K::True:
      return types::Value::integer(1);
    case K::False:
      return types::Value::integer(0);
    case K::CurrentDate:
      return types::Value::text(std::string("CURRENT_DATE"));
    case K::CurrentTime:
      return types::Value::text(std::string("CURRENT_TIME"));
    case K::CurrentTimestamp:
      return types::Value::text(std::string("CURRENT_TIMESTAMP"));
  }
  return ombry::err(non_constant());
}

VResult<types::Value> eval_constant_default_value(const ast::Expr& e) {
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return ombry::err(non_constant());
    return eval_constant_default_value(*p->exprs[0]);
  }
  if (const auto* id = e.get_if<ast::Expr::Id>()) return types::Value::text(id->name.value);
  if (const auto* l = e.get_if<ast::Expr::Literal>()) return literal_default_value(l->literal);
  if (const auto* u = e.get_if<ast::Expr::Unary>()) {
    // NOT and ~ would need the engine's arithmetic; such a default is
    // taken as not constant rather than given the operand's value.
    if (u->op != ast::UnaryOperator::Negative && u->op != ast::UnaryOperator::Positive) {
      return ombry::err(non_constant());
    }
    types::Value v = TRY(eval_constant_default_value(*u->expr));
    if (u->op == ast::UnaryOperator::Positive || !v.is_numeric()) return v;
    if (auto i = v.as_integer()) {
      // Two's complement: the smallest integer stays itself.
      return types::Value::integer(
          static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(*i)));
    }
    return types::Value::from_f64(-*v.as_float());
  }
  return ombry::err(non_constant());
}

bool has_constant_default_shape(const ast::Expr& e) {
  const ast::Expr& x = through_parentheses(e);
  if (x.is<ast::Expr::Id>() || x.is<ast::Expr::Literal>()) return true;
  if (const auto* u = x.get_if<ast::Expr::Unary>()) {
    return (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) &&
           u->expr->is<ast::Expr::Literal>();
  }
  return false;
}

bool is_constant_default(const ast::Expr& e) {
  if (!has_constant_default_shape(e)) return false;
  if (const auto* l = through_parentheses(e).get_if<ast::Expr::Literal>()) {
    using K = ast::Literal::Kind;
    const K k = l->literal.kind;
    return k != K::CurrentDate && k != K::CurrentTime && k != K::CurrentTimestamp;
  }
  return true;
}

}  // namespace qorda_core::vdbe
