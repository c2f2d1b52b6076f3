// Compound SELECT emission: the selects joined by UNION ALL, UNION, EXCEPT
// and INTERSECT write into one destination, through de-duplication indexes
// where the operator needs them; LIMIT and OFFSET count the combined rows,
// and an ORDER BY collects every row before it sorts them.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate::emitter {

class Resolver;

// Emits the compound; returns the first register of the delivered row block
// when the rows are not handed straight to the caller (also recorded in the
// builder).
// `result_start`, when given, is the block the rows are delivered in.
VResult<std::optional<std::size_t>> emit_program_for_compound_select(
    vdbe::ProgramBuilder& program, const Resolver& resolver, CompoundSelectPlan plan,
    std::optional<std::size_t> result_start = std::nullopt);

}  // namespace qorda_core::translate::emitter
