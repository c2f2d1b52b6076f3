// DeferredSeek: positions the table cursor on the row the index cursor's
// current entry names. Done at once rather than at the next column read:
// the same rows, one seek per index entry that reaches this instruction.
#include "engine/core/types/record.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

VResult<InsnFunctionStepResult> op_deferred_seek(const Program&, ProgramState& state, const Insn& i,
                                                 const std::shared_ptr<storage::Pager>&) {
  const auto* k = TRY(insn_of<insn::DeferredSeek>(i));
  Cursor* index = TRY(state.cursor(k->index_cursor_id));
  Cursor* table = TRY(state.cursor(k->table_cursor_id));
  std::optional<std::int64_t> rowid;
  if (!index->null_row && index->as_btree()) {
    const types::ImmutableRecord* rec = OMBRY_VTRY_IO(index->as_btree()->record());
    if (rec) {
      auto last = TRY(types::immutable_record::last_value(rec->get_payload()));
      if (last && last->is_integer()) rowid = *last->to_owned().as_integer();
    }
  }
  if (!rowid) {
    table->null_row = true;
    return advance(state);
  }
  storage::btree::CursorTrait* c = TRY(state.btree_cursor(k->table_cursor_id));
  const bool exists = OMBRY_VTRY_IO(c->exists(types::Value::integer(*rowid)));
  table->null_row = !exists;
  return advance(state);
}

}  // namespace qorda_core::vdbe
