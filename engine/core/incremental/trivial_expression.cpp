#include "engine/core/incremental/trivial_expression.h"

#include <charconv>
#include <cmath>

#include "engine/core/numeric/numeric.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;
using types::Value;

namespace {

std::optional<std::size_t> input_index(const std::string& name,
                                       std::span<const std::string> input_columns) {
  for (std::size_t k = 0; k < input_columns.size(); ++k) {
    if (input_columns[k] == name) return k;
  }
  return std::nullopt;
}

// A numeric literal as an integer when it is one in range, else as a real;
// none for what neither reads whole (a hexadecimal literal).
std::optional<Value> numeric_literal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t i = 0;
  const auto ir = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ir.ec == std::errc() && ir.ptr == digits.data() + digits.size()) return Value::integer(i);
  for (char c : digits) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double d = 0;
  const auto dr =
      std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::general);
  if (dr.ptr != digits.data() + digits.size()) return std::nullopt;
  if (dr.ec == std::errc::result_out_of_range)
    d = std::strtod(std::string(digits).c_str(), nullptr);
  else if (dr.ec != std::errc())
    return std::nullopt;
  return Value::from_f64(d);  // NaN gives NULL
}

// The value of a string literal as written: quotes off, '' as one.
Value string_literal(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    const char q = text.front();
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == q && i + 1 < text.size() && text[i + 1] == q) ++i;
    }
    return Value::text(std::move(out));
  }
  return Value::text(std::string(text));
}

bool arithmetic(ast::Operator op) {
  return op == ast::Operator::Add || op == ast::Operator::Subtract ||
         op == ast::Operator::Multiply || op == ast::Operator::Divide;
}

}  // namespace

TrivialExpression TrivialExpression::column(std::size_t index) {
  TrivialExpression t;
  t.kind_ = Kind::Column;
  t.index_ = index;
  return t;
}

TrivialExpression TrivialExpression::immediate(Value value) {
  TrivialExpression t;
  t.kind_ = Kind::Immediate;
  t.value_ = std::move(value);
  return t;
}

TrivialExpression TrivialExpression::binary(TrivialExpression left, ast::Operator op,
                                            TrivialExpression right) {
  TrivialExpression t;
  t.kind_ = Kind::Binary;
  t.op_ = op;
  t.left_ = std::make_shared<const TrivialExpression>(std::move(left));
  t.right_ = std::make_shared<const TrivialExpression>(std::move(right));
  return t;
}

std::optional<TrivialExpression> TrivialExpression::from_expr(
    const ast::Expr& expr, std::span<const std::string> input_columns) {
  using E = ast::Expr;
  if (const auto* b = expr.get_if<E::Binary>()) {
    if (!arithmetic(b->op)) return std::nullopt;
    auto l = from_expr(*b->lhs, input_columns);
    if (!l) return std::nullopt;
    auto r = from_expr(*b->rhs, input_columns);
    if (!r) return std::nullopt;
    const Type lt = l->result_type();
    const Type rt = r->result_type();
    // A side known to be text leaves the arithmetic to the program, which
    // converts it as the rest of the engine does.
    if (lt == Type::Text || rt == Type::Text) return std::nullopt;
    return binary(std::move(*l), b->op, std::move(*r));
  }
  if (const auto* reg = expr.get_if<E::Register>()) return column(reg->reg);
  if (const auto* id = expr.get_if<E::Id>()) {
    if (auto k = input_index(id->name.value, input_columns)) return column(*k);
    return std::nullopt;
  }
  if (const auto* lit = expr.get_if<E::Literal>()) {
    switch (lit->literal.kind) {
      case ast::Literal::Kind::Numeric: {
        auto v = numeric_literal(lit->literal.text);
        if (!v) return std::nullopt;
        return immediate(std::move(*v));
      }
      case ast::Literal::Kind::String:
        return immediate(string_literal(lit->literal.text));
      case ast::Literal::Kind::Null:
        return immediate(Value::null());
      default:
        return std::nullopt;
    }
  }
  if (const auto* p = expr.get_if<E::Parenthesized>()) {
    if (p->exprs.size() != 1) return std::nullopt;
    return from_expr(*p->exprs[0], input_columns);
  }
  return std::nullopt;
}

TrivialExpression::Type TrivialExpression::result_type() const {
  switch (kind_) {
    case Kind::Column:
      return Type::Undetermined;
    case Kind::Immediate:
      if (value_.is_null()) return Type::Null;
      if (value_.is_integer()) return Type::Integer;
      if (value_.is_float()) return Type::Float;
      if (value_.is_text()) return Type::Text;
      return Type::Undetermined;
    case Kind::Binary: {
      const Type l = left_->result_type();
      const Type r = right_->result_type();
      if (l == Type::Undetermined || r == Type::Undetermined || l != r) return Type::Undetermined;
      return l;
    }
  }
  return Type::Undetermined;
}

Value TrivialExpression::evaluate(std::span<const Value> values) const {
  switch (kind_) {
    case Kind::Column:
      return index_ < values.size() ? values[index_] : Value::null();
    case Kind::Immediate:
      return value_;
    case Kind::Binary:
      break;
  }
  const auto l = numeric::Numeric::from_value(left_->evaluate(values));
  const auto r = numeric::Numeric::from_value(right_->evaluate(values));
  if (!l || !r) return Value::null();
  std::optional<numeric::Numeric> out;
  switch (op_) {
    case ast::Operator::Add:
      out = l->checked_add(*r);
      break;
    case ast::Operator::Subtract:
      out = l->checked_sub(*r);
      break;
    case ast::Operator::Multiply:
      out = l->checked_mul(*r);
      break;
    default:  // Divide: recognition admits nothing else
      out = l->checked_div(*r);
      break;
  }
  return out ? Value::numeric(*out) : Value::null();
}

std::string TrivialExpression::debug() const {
  switch (kind_) {
    case Kind::Column:
      return "Column(" + std::to_string(index_) + ")";
    case Kind::Immediate:
      return "Immediate(" + value_.debug() + ")";
    case Kind::Binary:
      break;
  }
  const char* op = op_ == ast::Operator::Add        ? "Add"
                   : op_ == ast::Operator::Subtract ? "Subtract"
                   : op_ == ast::Operator::Multiply ? "Multiply"
                                                    : "Divide";
  return "Binary { left: " + left_->debug() + ", op: " + op + ", right: " + right_->debug() + " }";
}

ast::Expr transform_expr_for_dbsp(const ast::Expr& expr,
                                  std::span<const std::string> input_columns) {
  using E = ast::Expr;
  if (const auto* b = expr.get_if<E::Binary>()) {
    return E::Binary{transform_expr_for_dbsp(*b->lhs, input_columns), b->op,
                     transform_expr_for_dbsp(*b->rhs, input_columns)};
  }
  if (const auto* f = expr.get_if<E::FunctionCall>()) {
    E::FunctionCall out = *f;
    for (auto& a : out.args) a = transform_expr_for_dbsp(*a, input_columns);
    return out;
  }
  if (const auto* id = expr.get_if<E::Id>()) {
    if (auto k = input_index(id->name.value, input_columns)) return E::Register{*k};
    return expr;
  }
  if (const auto* p = expr.get_if<E::Parenthesized>()) {
    E::Parenthesized out;
    for (const auto& e : p->exprs)
      out.exprs.emplace_back(transform_expr_for_dbsp(*e, input_columns));
    return out;
  }
  if (const auto* u = expr.get_if<E::Unary>()) {
    return E::Unary{u->op, transform_expr_for_dbsp(*u->expr, input_columns)};
  }
  return expr;
}

}  // namespace qorda_core::incremental
