// Custom-type values in expressions. A column of a STRICT table whose
// declared type names a custom type holds the type's stored form; readers
// see the user-facing form. These functions emit the conversions (a type's
// ENCODE and DECODE over a register), the operators a type defines, the
// checks a CAST to a domain makes, and the conversions of whole rows and of
// arrays element by element. Only instructions are emitted here; nothing
// runs at translation time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/core/schema/type_def.h"
#include "engine/core/translate/plan/bitset.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

using TypeChain = std::vector<std::shared_ptr<const schema::TypeDef>>;

// Compiles `type_expr` (an ENCODE or DECODE) so that `dest` receives the
// converted value of `value_reg`; the two registers may be the same. The
// column's type arguments bind to the type's parameters other than "value".
VResult<void> emit_type_expr(vdbe::ProgramBuilder& program, const ast::Expr& type_expr,
                             std::size_t value_reg, std::size_t dest, const schema::Column& column,
                             const schema::TypeDef& type, emitter::Resolver& resolver);

// The input-type name of a literal operand ("integer", "real", "text",
// "blob"); none for every other expression.
std::optional<std::string> literal_type_name(const ast::Expr& e);

// The custom-type facts of an operand: a column of a STRICT B-tree table
// whose declared type is registered.
struct ExprCustomTypeInfo {
  std::string type_name;  // lower-cased
  schema::Column column;
  std::shared_ptr<const schema::TypeDef> type;
};
std::optional<ExprCustomTypeInfo> expr_custom_type_info(const ast::Expr& e,
                                                        const TableReferences* tables,
                                                        const emitter::Resolver& resolver);

struct ResolvedOperator {
  std::string func_name;
  // Present when the other operand is a literal.
  struct LiteralOperand {
    schema::Column column;
    std::shared_ptr<const schema::TypeDef> type;
    bool custom_on_left = false;
  };
  std::optional<LiteralOperand> literal;
  bool swap_operands = false;
  bool negate_result = false;
};

// The function a custom type names for `op` over these operands, if any.
std::optional<ResolvedOperator> find_custom_type_operator(const ast::Expr& lhs,
                                                          const ast::Expr& rhs, ast::Operator op,
                                                          const TableReferences* tables,
                                                          const emitter::Resolver& resolver);

// Calls the operator's function over the operands (in stored form, a
// literal encoded first); the register holding the result.
VResult<std::size_t> emit_custom_type_operator(vdbe::ProgramBuilder& program,
                                               const TableReferences* tables, const ast::Expr& lhs,
                                               const ast::Expr& rhs, const ResolvedOperator& op,
                                               emitter::Resolver& resolver);

// The NOT NULL and CHECK constraints of a domain's chain over `value_reg`.
VResult<void> emit_domain_cast_constraints(vdbe::ProgramBuilder& program, const TypeChain& chain,
                                           std::size_t value_reg, emitter::Resolver& resolver);

// Copies `src` into `dest` and, when `decode`, turns a scalar column's
// stored value into its user-facing form (NULL is never decoded).
VResult<void> emit_user_facing_column_value(vdbe::ProgramBuilder& program, std::size_t src,
                                            std::size_t dest, const schema::Column& column,
                                            bool decode, emitter::Resolver& resolver);

// The registers a trigger program reads the row image through: per column
// in order, a register holding the user-facing value (the named type's
// DECODE applied to a copy when the column has one), then `rowid_reg`.
// Values of a table that is not STRICT are what was written, so they are
// passed through as they are.
VResult<std::vector<std::size_t>> emit_trigger_decode_registers(
    vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
    const std::vector<schema::Column>& columns, bool is_strict,
    const std::function<std::size_t(std::size_t)>& column_register, std::size_t rowid_reg);

// Rewrites the array in `array_reg` element by element through `type_expr`.
VResult<void> emit_array_element_loop(vdbe::ProgramBuilder& program, std::size_t array_reg,
                                      const ast::Expr& type_expr, const schema::Column& column,
                                      const schema::TypeDef& type, emitter::Resolver& resolver);

// Turns one stored array value into its user-facing form in place.
VResult<void> emit_array_decode(vdbe::ProgramBuilder& program, std::size_t reg,
                                const schema::Column& column, emitter::Resolver& resolver);

// Whether an expression yields an array value (an array column, or a call
// or operator that builds one).
VResult<bool> expr_is_array(const ast::Expr& e, const TableReferences* tables);

// The array values among a row's result registers, from `start` on, turned
// into their user-facing text form in place; NULL stays NULL.
VResult<void> emit_array_decode_for_results(vdbe::ProgramBuilder& program,
                                            const std::vector<ResultSetColumn>& columns,
                                            const TableReferences* tables, std::size_t start,
                                            emitter::Resolver& resolver);

// The user-facing values of a row image in place: one register per column
// at `base` plus the column's index (or its entry of `offsets`).
VResult<void> emit_custom_type_decode_columns(vdbe::ProgramBuilder& program,
                                              emitter::Resolver& resolver,
                                              const std::vector<schema::Column>& columns,
                                              std::size_t base,
                                              const std::vector<std::size_t>* offsets = nullptr);

// The stored values of a row about to be written, in place; `mask` limits
// the columns converted (all without one).
VResult<void> emit_custom_type_encode_columns(vdbe::ProgramBuilder& program,
                                              emitter::Resolver& resolver,
                                              const std::vector<schema::Column>& columns,
                                              std::size_t base, const ColumnMask* mask,
                                              const std::string& table_name,
                                              const std::vector<std::size_t>* offsets = nullptr);

}  // namespace qorda_core::translate
