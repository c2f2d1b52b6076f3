// Handlers of the window-partition instructions: a window's rows are
// gathered per partition, given their functions' values at once, and read
// back in order.
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/window_partition.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

VResult<types::Value> offset_in(ProgramState& state, const std::optional<std::size_t>& reg) {
  if (!reg) return types::Value::null();
  return TRY(state.value_at(*reg)).to_owned();
}

}  // namespace

Step op_window_append(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::WindowAppend>(i));
  TRY(state.check_range(k->start_reg, k->count));
  std::vector<types::Value> row;
  row.reserve(k->count);
  for (std::size_t r = 0; r < k->count; ++r) {
    row.push_back(TRY(state.value_at(k->start_reg + r)).to_owned());
  }
  state.window_partitions[k->buffer_id].rows.push_back(std::move(row));
  return advance(state);
}

Step op_window_compute(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::WindowCompute>(i));
  if (!k->data) return ombry::err(VarloError::internal("WindowCompute without a frame"));
  const WindowFrameData& d = *k->data;
  const types::Value start = TRY(offset_in(state, d.start_reg));
  const types::Value end = TRY(offset_in(state, d.end_reg));
  TRY(compute_window_partition(d, start, end, state.collations,
                               state.window_partitions[d.buffer_id]));
  return advance(state);
}

Step op_window_next(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::WindowNext>(i));
  WindowPartition& p = state.window_partitions[k->buffer_id];
  if (p.next >= p.rows.size()) {
    p.clear();
    return jump_to(state, k->target_pc);
  }
  const std::vector<types::Value>& row = p.rows[p.next];
  const std::vector<types::Value>* results =
      p.next < p.results.size() ? &p.results[p.next] : nullptr;
  const std::size_t width = row.size() + (results ? results->size() : 0);
  TRY(state.check_range(k->dest_reg, width));
  std::size_t r = k->dest_reg;
  for (const auto& v : row) TRY(state.reg(r++))->set_value(v);
  if (results) {
    for (const auto& v : *results) TRY(state.reg(r++))->set_value(v);
  }
  ++p.next;
  return advance(state);
}

Step op_window_reset(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::WindowReset>(i));
  state.window_partitions.erase(k->buffer_id);
  return advance(state);
}

}  // namespace qorda_core::vdbe
