// The arithmetic a view's projection evaluates without the interpreter:
// input columns, constants and + - * / over them, recognised in the
// expression tree once when the view's circuit is built and then walked
// for every row of every delta. Anything else (functions, CASE, CAST,
// comparisons, concatenation, a minus sign) is left to a compiled program.
// Also the rewriting of input-column names into register references that
// such a program reads its inputs through. Pure values; any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

class TrivialExpression {
 public:
  enum class Type : std::uint8_t { Integer, Float, Text, Null, Undetermined };

  static TrivialExpression column(std::size_t index);
  static TrivialExpression immediate(types::Value value);
  // `op` is one of Add, Subtract, Multiply, Divide.
  static TrivialExpression binary(TrivialExpression left, qorda_parser::ast::Operator op,
                                  TrivialExpression right);

  // The tree of `expr` when it is trivial: register references and input
  // column names (case-sensitive) as columns, numeric, string and NULL
  // literals as constants, the four arithmetic operators unless a side is
  // known to be text, and a parenthesis around one of these.
  static std::optional<TrivialExpression> from_expr(const qorda_parser::ast::Expr& expr,
                                                    std::span<const std::string> input_columns);

  // The value over `values`: a column past their end is NULL; operands are
  // read as numbers, a NULL one makes NULL, as do division by zero and NaN;
  // integer overflow goes on in floating point.
  types::Value evaluate(std::span<const types::Value> values) const;
  // The kind of the result when the tree alone decides it.
  Type result_type() const;
  std::string debug() const;

 private:
  enum class Kind : std::uint8_t { Column, Immediate, Binary };
  Kind kind_ = Kind::Immediate;
  std::size_t index_ = 0;
  types::Value value_;
  qorda_parser::ast::Operator op_ = qorda_parser::ast::Operator::Add;
  std::shared_ptr<const TrivialExpression> left_;
  std::shared_ptr<const TrivialExpression> right_;
};

// A copy of `expr` whose identifiers naming an input column (the first of
// that name, case-sensitive) are register references by position, through
// binary and unary operations, function arguments and parentheses; other
// kinds are copied as they are.
qorda_parser::ast::Expr transform_expr_for_dbsp(const qorda_parser::ast::Expr& expr,
                                                std::span<const std::string> input_columns);

}  // namespace qorda_core::incremental
