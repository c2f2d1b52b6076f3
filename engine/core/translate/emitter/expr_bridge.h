// The three calls the emitters make into expression translation: a value
// into a register (with or without moving constant parts to the program's
// constant section) and a condition that falls through when true and jumps
// to a label when false or NULL. Kept in one place so the emitters depend on
// the expression translator through this seam only.
#pragma once

#include <cstddef>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/vdbe/insn_operands.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {

class Resolver;

VResult<std::size_t> emit_expr(vdbe::ProgramBuilder& program, const TableReferences* tables,
                               const ast::Expr& expr, std::size_t target, Resolver& resolver);

VResult<std::size_t> emit_expr_no_constant_opt(vdbe::ProgramBuilder& program,
                                               const TableReferences* tables, const ast::Expr& expr,
                                               std::size_t target, Resolver& resolver);

// Jumps to `when_false` when the condition is false or NULL; a true
// condition reaches `when_true`, which the caller places right after.
VResult<void> emit_condition(vdbe::ProgramBuilder& program, const TableReferences& tables,
                             const ast::Expr& expr, BranchOffset when_true, BranchOffset when_false,
                             Resolver& resolver);

// The aggregate function object an aggregate steps and finishes; an
// ordered-set aggregate orders texts by its ordering expression's collation,
// read through `tables`.
VResult<vdbe::AccumulatorFunc> resolve_accumulator(const Aggregate& aggregate,
                                                   const TableReferences* tables = nullptr);

// Before the AggStep of min(x) or max(x) (x in `arg_reg`, the accumulator in
// `acc_reg`): sets `flag_reg` to 1 when this row's x becomes the new
// minimum or maximum, which is the row the query's bare columns then show.
// Does nothing for another aggregate; false then.
VResult<bool> emit_min_max_changed(vdbe::ProgramBuilder& program, const TableReferences* tables,
                                   const Aggregate& aggregate, std::size_t acc_reg,
                                   std::size_t arg_reg, std::size_t flag_reg);

// Before the AggStep of min(x) or max(x): a CollSeq with x's collation when
// that is not BINARY, so texts compare as the column orders them.
void emit_aggregate_collation(vdbe::ProgramBuilder& program, const TableReferences* tables,
                              const Aggregate& aggregate);

}  // namespace qorda_core::translate::emitter
