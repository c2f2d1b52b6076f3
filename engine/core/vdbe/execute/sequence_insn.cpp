// Handlers of the sequence instructions: the catalogue entries of CREATE and
// DROP SEQUENCE, the arithmetic of nextval, the connection's current value,
// and the inner transaction around a draw. This engine has no multi-version
// store, so every draw runs inside the statement's own transaction: the
// inner-transaction instructions only set their registers and the body of a
// draw runs once.
#include <optional>
#include <span>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

VResult<void> set_integer(ProgramState& state, std::size_t reg, std::int64_t v) {
  TRY(state.reg(reg))->set_value(types::Value::integer(v));
  return {};
}

// The register's text, or `message` as a ParseError.
VResult<std::string> text_in(ProgramState& state, std::size_t reg, std::string_view message) {
  auto v = TRY(state.value_at(reg));
  if (!v.is_text()) return ombry::err(VarloError::parse(std::string(message)));
  return std::string(v.text_view());
}

// The register's integer, or `message` as an internal error.
VResult<std::int64_t> integer_in(ProgramState& state, std::size_t reg, std::string_view message) {
  auto v = TRY(state.value_at(reg));
  if (!v.is_integer()) return ombry::err(VarloError::internal(std::string(message)));
  return *v.as_integer();
}

// A register may name the sequence with its database ("main.s"); the
// catalogue knows it by the part after the last dot.
std::string_view unqualified(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// A saved outer transaction is empty or 9 bytes: the id (little-endian),
// then the mode tag 0 Read, 1 Write, 2 Concurrent. Anything else was not
// written by the begin instruction.
VResult<std::optional<std::uint64_t>> sequence_saved_outer_id(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::optional<std::uint64_t>();
  if (blob.size() != 9 || blob[8] > 2)
    return ombry::err(VarloError::internal("invalid mode tag in saved outer mv_tx"));
  std::uint64_t id = 0;
  for (std::size_t i = 8; i-- > 0;) id = (id << 8) | blob[i];
  return std::optional<std::uint64_t>(id);
}

}  // namespace

Step op_add_sequence(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::AddSequence>(i));
  // The translator checked the same values; a hand-made program is checked
  // again before the catalogue changes.
  auto seq = TRY(schema::Sequence::make(schema::normalize_ident(k->name), k->start, k->increment,
                                        k->min_value, k->max_value, k->cycle));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
  cat->add_sequence(std::make_shared<const schema::Sequence>(std::move(seq)));
  return advance(state);
}

Step op_drop_sequence(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropSequence>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
  cat->remove_sequence(k->seq_name);
  program.connection->clear_sequence_currval(k->seq_name);
  return advance(state);
}

Step op_sequence_compute_next(const Program& program, ProgramState& state, const Insn& i,
                              const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceComputeNext>(i));
  const std::string name =
      TRY(text_in(state, k->seq_name_reg, "SequenceComputeNext: seq_name_reg must be text"));
  std::shared_ptr<const schema::Sequence> seq;
  if (program.connection) {
    if (auto cat = program.connection->schema(k->db)) seq = cat->get_sequence(unqualified(name));
  }
  if (!seq) return ombry::err(VarloError::parse("sequence \"" + name + "\" does not exist"));
  auto empty = TRY(state.value_at(k->was_empty_reg));
  const bool was_empty = empty.is_integer() && *empty.as_integer() != 0;
  std::int64_t next = seq->start;
  if (!was_empty) {
    const std::int64_t value = TRY(
        integer_in(state, k->in_value_reg, "SequenceComputeNext: in_value_reg must be integer"));
    auto called = TRY(state.value_at(k->in_is_called_reg));
    const bool is_called = called.is_integer() && *called.as_integer() != 0;
    next = TRY(seq->next_after(value, is_called, false));
  }
  TRY(set_integer(state, k->out_value_reg, next));
  return advance(state);
}

Step op_set_sequence_currval(const Program& program, ProgramState& state, const Insn& i,
                             const Pager&) {
  const auto* k = TRY(insn_of<insn::SetSequenceCurrval>(i));
  const std::string name =
      TRY(text_in(state, k->seq_name_reg, "SetSequenceCurrval: seq_name_reg must be text"));
  const std::int64_t value =
      TRY(integer_in(state, k->value_reg, "SetSequenceCurrval: value_reg must be integer"));
  if (program.connection) program.connection->set_sequence_currval(name, value);
  return advance(state);
}

// Without a multi-version store the draw takes the direct path: no inner
// transaction, nothing saved to restore.
Step op_sequence_begin_inner_tx(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceBeginInnerTx>(i));
  TRY(set_integer(state, k->path_kind_reg, 0));
  TRY(state.reg(k->saved_outer_reg))->set_value(types::Value::blob(types::Blob{}));
  return advance(state);
}

Step op_sequence_commit_inner_tx(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceCommitInnerTx>(i));
  const std::int64_t path = TRY(
      integer_in(state, k->path_kind_reg, "SequenceCommitInnerTx: path_kind_reg must be integer"));
  if (path != 0) {
    return ombry::err(
        VarloError::internal("SequenceCommitInnerTx: no MV store for db but path was Wrapped"));
  }
  TRY(set_integer(state, k->status_reg, 0));
  return advance(state);
}

Step op_sequence_register_allocation(const Program&, ProgramState& state, const Insn& i,
                                     const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceRegisterAllocation>(i));
  // An empty saved transaction (always so here) registers nothing.
  auto saved = TRY(state.value_at(k->saved_outer_reg));
  if (!saved.is_blob() || saved.bytes().empty()) return advance(state);
  TRY(sequence_saved_outer_id(saved.bytes()));
  TRY(text_in(state, k->seq_name_reg, "SequenceRegisterAllocation: seq_name_reg must be text"));
  TRY(integer_in(state, k->value_reg, "SequenceRegisterAllocation: value_reg must be integer"));
  return advance(state);
}

Step op_sequence_track_allocation(const Program&, ProgramState& state, const Insn& i,
                                  const Pager&) {
  const auto* k = TRY(insn_of<insn::SequenceTrackAllocation>(i));
  TRY(text_in(state, k->seq_name_reg, "SequenceTrackAllocation: seq_name_reg must be text"));
  TRY(integer_in(state, k->value_reg, "SequenceTrackAllocation: value_reg must be integer"));
  // No multi-version store keeps a watermark here.
  return advance(state);
}

}  // namespace qorda_core::vdbe
