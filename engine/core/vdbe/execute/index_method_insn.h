// The index-method cursor of a program slot, as the cursor handlers reach
// it: the open, row, column, rowid, insert and delete instructions route
// here when their slot is one of an index served by a method, and commit
// gives every such cursor its pre-commit call.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/core/error/error.h"
#include "engine/core/io/io.h"
#include "engine/core/vdbe/index_method_cursor.h"
#include "engine/core/vdbe/program.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

// Whether the program recorded slot `cursor_id` as an index-method slot.
bool is_index_method_slot(const Program& program, std::size_t cursor_id);

// The cursor of slot `cursor_id`, made by the index's attachment when the
// slot is still empty (an init error leaves it empty).
VResult<IndexMethodCursor*> open_index_method_slot(const Program& program, ProgramState& state,
                                                   std::size_t cursor_id);

// The cursor already in slot `cursor_id`: "cursor should exist" for an
// empty slot, "Cursor is not an IndexMethod cursor" for another kind.
VResult<IndexMethodCursor*> index_method_cursor_in(ProgramState& state, std::size_t cursor_id);

// pre_commit on every index-method cursor of the run, in slot order; a
// pending answer is waited for on `io` and the call repeated. The first
// error stops the loop.
VResult<void> index_method_pre_commit_all(ProgramState& state, io::IO& io);

}  // namespace qorda_core::vdbe
