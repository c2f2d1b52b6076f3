// The row-set instructions over a run state: RowSetAdd collects a rowid,
// RowSetRead drains the set smallest first, RowSetTest tests membership in
// batches. A row set is keyed by its register number and lives until the
// run state is reset.
#pragma once

#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

InsnResult op_rowset_add(ProgramState& state, const insn::RowSetAdd& insn);
InsnResult op_rowset_read(ProgramState& state, const insn::RowSetRead& insn);
InsnResult op_rowset_test(ProgramState& state, const insn::RowSetTest& insn);

}  // namespace qorda_core::vdbe
