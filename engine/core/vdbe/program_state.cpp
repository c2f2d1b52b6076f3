#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {

std::string BranchOffset::debug() const {
  switch (kind_) {
    case Kind::Label: return "Label(" + std::to_string(n_) + ")";
    case Kind::Offset: return "Offset(" + std::to_string(n_) + ")";
    case Kind::Placeholder: return "Placeholder";
  }
  return "Placeholder";
}

namespace {

VarloError out_of_range(std::size_t index, std::size_t count) {
  return VarloError::internal("register index out of range: " + std::to_string(index) +
                              " (registers: " + std::to_string(count) + ")");
}

}  // namespace

VResult<Register*> ProgramState::reg(std::size_t index) {
  if (index >= registers.size()) return ombry::err(out_of_range(index, registers.size()));
  return &registers[index];
}

VResult<types::ValueRef> ProgramState::value_at(std::size_t index) const {
  if (index >= registers.size()) return ombry::err(out_of_range(index, registers.size()));
  return registers[index].get_value();
}

VResult<void> ProgramState::check_range(std::size_t start, std::size_t count) const {
  if (start > registers.size() || count > registers.size() - start) {
    return ombry::err(out_of_range(start + count - (count ? 1 : 0), registers.size()));
  }
  return {};
}

}  // namespace qorda_core::vdbe
