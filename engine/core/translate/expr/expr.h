// Expression translation: a bound expression becomes instructions that put
// its value into a register the caller allocated (translate_expr), or jumps
// to the caller's labels (translate_condition_expr). Constant subtrees are
// marked as constant spans, which the builder hoists into the run-once
// start-up code. A register the resolver records as already holding an
// equivalent expression (aggregates, for example) is copied instead of
// recomputed. Errors leave what was emitted in the builder; the caller
// abandons the compilation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

// Where a condition continues. Falling through is the outcome that does not
// jump: true when jumping on false, not true when jumping on true.
struct ConditionMetadata {
  bool jump_if_condition_is_true = false;
  BranchOffset jump_target_when_true;
  BranchOffset jump_target_when_false;
  BranchOffset jump_target_when_null;
};

// Why a translation must not be hoisted (only traced).
enum class NoConstantOptReason : std::uint8_t { RegisterReuse, CustomTypeEncode, InListEphemeral };

VResult<std::size_t> translate_expr(vdbe::ProgramBuilder& program,
                                    const TableReferences* referenced_tables, const ast::Expr& expr,
                                    std::size_t target, emitter::Resolver& resolver);

VResult<std::size_t> translate_expr_no_constant_opt(vdbe::ProgramBuilder& program,
                                                    const TableReferences* referenced_tables,
                                                    const ast::Expr& expr, std::size_t target,
                                                    emitter::Resolver& resolver,
                                                    NoConstantOptReason reason);

VResult<void> translate_condition_expr(vdbe::ProgramBuilder& program,
                                       const TableReferences* referenced_tables,
                                       const ast::Expr& expr, ConditionMetadata meta,
                                       emitter::Resolver& resolver);

// While alive, union_value() packs for `type` when one is given (the
// UNION column the value being compiled is written into); without one the
// builder keeps what it holds. The builder's type is restored at the end.
class UnionTargetScope {
 public:
  UnionTargetScope(vdbe::ProgramBuilder& program, std::shared_ptr<const schema::TypeDef> type)
      : program_(program), saved_(program.target_union_type) {
    if (type) program_.target_union_type = std::move(type);
  }
  ~UnionTargetScope() { program_.target_union_type = std::move(saved_); }
  UnionTargetScope(const UnionTargetScope&) = delete;
  UnionTargetScope& operator=(const UnionTargetScope&) = delete;

 private:
  vdbe::ProgramBuilder& program_;
  std::shared_ptr<const schema::TypeDef> saved_;
};

// One If (jumping on true) or IfNot (jumping on false, NULL counts as false).
void emit_cond_jump(vdbe::ProgramBuilder& program, const ConditionMetadata& meta, std::size_t reg);

// The instruction of a literal into `target`.
VResult<std::size_t> emit_literal(vdbe::ProgramBuilder& program, const ast::Literal& literal,
                                  std::size_t target);

// A string literal's text without its quotes, doubled apostrophes undone.
std::string sanitize_string(std::string_view text);
// A blob literal's bytes from its hex digits (the text between x' and ').
std::vector<std::uint8_t> decode_blob_literal(std::string_view hex);

// The number of values an expression yields (row values > 1).
std::size_t expr_vector_size(const ast::Expr& expr);
// The same with every operator's arity rule checked, operands first: an
// operand that must give one value and gives several is a ParseError
// naming the operator and the counts.
VResult<std::size_t> checked_expr_vector_size(const ast::Expr& expr);

// Whether the expression reads nothing that changes between rows or runs.
bool expr_is_constant(const ast::Expr& expr);

// Whether the expression reads no column or row of the query (functions and
// parameters allowed, and the subqueries of `subqueries` that are not
// correlated): its value does not depend on which row the loop saw.
bool expr_reads_no_row(const ast::Expr& expr,
                       const std::vector<NonFromClauseSubquery>* subqueries = nullptr);

// The affinity an expression carries for comparisons, if any.
std::optional<Affinity> get_expr_affinity(const ast::Expr& expr,
                                          const TableReferences* referenced_tables);

// The collation of an expression (an explicit COLLATE, else the first column's).
std::optional<CollationSeq> get_expr_collation(const ast::Expr& expr,
                                               const TableReferences* referenced_tables);

}  // namespace qorda_core::translate
