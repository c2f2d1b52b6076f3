// Handlers of the index-method instructions (create, destroy, optimize and
// query start) and the slot helpers the cursor handlers and commit use. An
// index-method slot is filled lazily: the first instruction that needs the
// cursor asks the index's attachment for it. Every cursor call is
// resumable: a pending answer returns the wait with pc unchanged, and the
// instruction calls the same operation again on the cursor already there.
#include "engine/core/vdbe/execute/index_method_insn.h"

#include <vector>

#include "engine/core/schema/index.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/index_method_cursor.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

enum class IndexMethodStorageOp : std::uint8_t { Create, Destroy, Optimize };

Step index_method_storage_step(const Program& program, ProgramState& state, std::size_t db,
                               std::size_t cursor_id, IndexMethodStorageOp op) {
  if (!program.connection) {
    return ombry::err(VarloError::internal("index-method instructions need a connection"));
  }
  if (program.connection->is_readonly(db)) return ombry::err(VarloError::read_only());
  IndexMethodCursor* cursor = TRY(open_index_method_slot(program, state, cursor_id));
  ConnectionPort& conn = *program.connection;
  switch (op) {
    case IndexMethodStorageOp::Create:
      OMBRY_VTRY_IO(cursor->create(conn, db));
      break;
    case IndexMethodStorageOp::Destroy:
      OMBRY_VTRY_IO(cursor->destroy(conn, db));
      break;
    case IndexMethodStorageOp::Optimize:
      OMBRY_VTRY_IO(cursor->optimize(conn, db));
      break;
  }
  return advance(state);
}

}  // namespace

bool is_index_method_slot(const Program& program, std::size_t cursor_id) {
  const auto& refs = program.prepared->cursor_ref;
  return cursor_id < refs.size() && refs[cursor_id].second.kind == CursorType::Kind::IndexMethod;
}

VResult<IndexMethodCursor*> open_index_method_slot(const Program& program, ProgramState& state,
                                                   std::size_t cursor_id) {
  const auto& refs = program.prepared->cursor_ref;
  if (cursor_id >= refs.size()) {
    return ombry::err(
        VarloError::internal("cursor id " + std::to_string(cursor_id) + " out of range"));
  }
  if (state.cursors.size() < refs.size()) {
    state.cursors.resize(refs.size());
    state.sequence_counters.resize(refs.size(), 0);
    state.deferred_seeks.resize(refs.size());
  }
  const CursorType& type = refs[cursor_id].second;
  if (type.kind == CursorType::Kind::IndexMethod && !state.cursors[cursor_id]) {
    if (!type.index || !type.index->index_method) {
      return ombry::err(VarloError::internal("index-method cursor without an attachment"));
    }
    auto made = TRY(type.index->index_method->init());
    state.cursors[cursor_id] = Cursor::index_method(std::move(made));
  }
  return index_method_cursor_in(state, cursor_id);
}

VResult<IndexMethodCursor*> index_method_cursor_in(ProgramState& state, std::size_t cursor_id) {
  if (cursor_id >= state.cursors.size() || !state.cursors[cursor_id]) {
    return ombry::err(VarloError::internal("cursor should exist"));
  }
  IndexMethodCursor* c = state.cursors[cursor_id]->as_index_method();
  if (!c) return ombry::err(VarloError::internal("Cursor is not an IndexMethod cursor"));
  return c;
}

VResult<void> index_method_pre_commit_all(ProgramState& state, io::IO& io) {
  for (auto& slot : state.cursors) {
    if (!slot) continue;
    IndexMethodCursor* c = slot->as_index_method();
    if (!c) continue;
    TRY(io::block(io, [&] { return c->pre_commit(); }));
  }
  return {};
}

Step op_index_method_create(const Program& program, ProgramState& state, const Insn& i,
                            const Pager&) {
  const auto* k = TRY(insn_of<insn::IndexMethodCreate>(i));
  return index_method_storage_step(program, state, k->db, k->cursor_id,
                                   IndexMethodStorageOp::Create);
}

Step op_index_method_destroy(const Program& program, ProgramState& state, const Insn& i,
                             const Pager&) {
  const auto* k = TRY(insn_of<insn::IndexMethodDestroy>(i));
  return index_method_storage_step(program, state, k->db, k->cursor_id,
                                   IndexMethodStorageOp::Destroy);
}

Step op_index_method_optimize(const Program& program, ProgramState& state, const Insn& i,
                              const Pager&) {
  const auto* k = TRY(insn_of<insn::IndexMethodOptimize>(i));
  return index_method_storage_step(program, state, k->db, k->cursor_id,
                                   IndexMethodStorageOp::Optimize);
}

// Never opens the cursor: the read-open instruction before it did.
Step op_index_method_query(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::IndexMethodQuery>(i));
  IndexMethodCursor* cursor = TRY(index_method_cursor_in(state, k->cursor_id));
  TRY(state.check_range(k->start_reg, k->count_reg));
  std::vector<types::Value> args;
  args.reserve(k->count_reg);
  for (std::size_t r = 0; r < k->count_reg; ++r) {
    args.push_back(TRY(state.value_at(k->start_reg + r)).to_owned());
  }
  const bool found = OMBRY_VTRY_IO(cursor->query_start(args));
  if (!found) return jump_to(state, k->pc_if_empty);
  return advance(state);
}

}  // namespace qorda_core::vdbe
