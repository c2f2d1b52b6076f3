// AddType and DropType: the connection's in-memory catalogue brought in line
// with a type the same statement has just written to, or deleted from, the
// internal types table. The catalogue entry is built whole before it goes
// in, so a definition that does not parse leaves the catalogue unchanged.
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

VResult<InsnFunctionStepResult> op_add_type(const Program& program, ProgramState& state,
                                            const Insn& i, const std::shared_ptr<storage::Pager>&) {
  const auto* k = TRY(insn_of<insn::AddType>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
  TRY(cat->add_type_from_sql(k->sql));
  return advance(state);
}

VResult<InsnFunctionStepResult> op_drop_type(const Program& program, ProgramState& state,
                                             const Insn& i,
                                             const std::shared_ptr<storage::Pager>&) {
  const auto* k = TRY(insn_of<insn::DropType>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
  cat->remove_type(k->type_name);
  return advance(state);
}

}  // namespace qorda_core::vdbe
