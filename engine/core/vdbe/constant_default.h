// The value of a column's constant DEFAULT, computed without a row. Rows
// stored before ALTER TABLE ... ADD COLUMN lack the new column's field; the
// column-read emitter hands this value to the Column instruction as the
// field's fallback, and ADD COLUMN itself uses it to type-check the default.
// A default that needs a row or the clock fails with a ParseError.
#pragma once

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::vdbe {

// The text every refusal of a default carries.
inline constexpr std::string_view kNonConstantDefault =
    "Cannot add a column with non-constant default";

// One literal as a value: numbers parsed (decimal or 0x hexadecimal),
// strings unquoted, blobs decoded, TRUE/FALSE as 1/0, and the three clock
// keywords as their own names in text. A bare keyword is not constant.
VResult<types::Value> literal_default_value(const qorda_parser::ast::Literal& lit);

// An expression of the constant shape as a value: single-expression
// parentheses looked through, an identifier as its name in text, a literal,
// or a sign over such an expression (minus negates numbers, NaN becomes
// NULL, text and blobs stay as they are). Anything else fails.
VResult<types::Value> eval_constant_default_value(const qorda_parser::ast::Expr& e);

// After looking through single-expression parentheses: an identifier, a
// literal, or a sign directly over a literal.
bool has_constant_default_shape(const qorda_parser::ast::Expr& e);

// ADD COLUMN's verdict: the constant shape, and not a clock keyword.
bool is_constant_default(const qorda_parser::ast::Expr& e);

}  // namespace qorda_core::vdbe
