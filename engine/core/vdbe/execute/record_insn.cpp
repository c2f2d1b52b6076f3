#include "engine/core/vdbe/execute/record_insn.h"

#include <utility>

namespace qorda_core::vdbe {

InsnResult op_make_record(ProgramState& state, const insn::MakeRecord& insn) {
  TRY(state.check_range(insn.start_reg, insn.count));
  TRY(state.reg(insn.dest_reg));
  if (insn.affinity_str) {
    const std::string& aff = *insn.affinity_str;
    if (aff.size() != insn.count) {
      return ombry::err(VarloError::internal(
          "MakeRecord: the length of affinity string (" + std::to_string(aff.size()) +
          ") does not match the count (" + std::to_string(insn.count) + ")"));
    }
    for (std::size_t i = 0; i < insn.count; ++i) {
      apply_affinity_char(state.registers[insn.start_reg + i], Affinity::from_char(aff[i]));
    }
  }
  const std::span<const Register> regs(state.registers.data() + insn.start_reg, insn.count);
  Register& dest = state.registers[insn.dest_reg];
  const bool dest_is_source =
      insn.dest_reg >= insn.start_reg && insn.dest_reg - insn.start_reg < insn.count;
  if (dest.is_record() && !dest_is_source) {
    // The record of the previous row is rebuilt in its own buffer.
    TRY(rebuild_from_registers(dest, regs));
  } else if (state.spare_record.capacity() > 0 && !dest_is_source) {
    // The buffer the last reset took from a record register.
    dest.set_record(std::exchange(state.spare_record, types::ImmutableRecord()));
    TRY(rebuild_from_registers(dest, regs));
  } else {
    types::ImmutableRecord record = TRY(from_registers(regs));
    dest.set_record(std::move(record));
  }
  ++state.pc;
  return InsnOutcome::Continue;
}

InsnResult op_compare(ProgramState& state, const insn::Compare& insn) {
  if (insn.start_reg_b < insn.start_reg_a + insn.count) {
    return ombry::err(VarloError::internal("Compare registers overlap"));
  }
  std::strong_ordering result = std::strong_ordering::equal;
  for (std::size_t i = 0; i < insn.key_info.size(); ++i) {
    const types::ValueRef a = TRY(state.value_at(insn.start_reg_a + i));
    const types::ValueRef b = TRY(state.value_at(insn.start_reg_b + i));
    // Two integers, the usual group key, need no collation or type order.
    std::strong_ordering o =
        a.is_integer() && b.is_integer()
            ? a.as_numeric().as_integer() <=> b.as_numeric().as_integer()
            : types::compare_immutable_single(a, b, insn.key_info[i].collation);
    if (insn.key_info[i].sort_order == types::SortOrder::Desc) o = types::reverse(o);
    if (o != 0) {
      result = o;
      break;
    }
  }
  state.last_compare = result;
  ++state.pc;
  return InsnOutcome::Continue;
}

VResult<std::strong_ordering> compare_records_generic_registers(
    types::Payload record, std::span<const Register> key, std::span<const types::KeyInfo> key_info,
    std::size_t skip, std::strong_ordering tie_breaker) {
  const std::vector<types::ValueRef> values = TRY(registers_to_ref_values(key));
  return types::compare_records_generic(record, values, key_info, skip, tie_breaker);
}

}  // namespace qorda_core::vdbe
