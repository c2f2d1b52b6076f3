// Handlers of the Function and aggregate instructions. The function object
// travels in the instruction; an aggregate's running state lives in its
// accumulator register from the first AggStep to AggFinal.
#include "engine/core/vdbe/handlers.h"

#include <iterator>
#include <memory>
#include <type_traits>

#include "engine/core/storage/pager.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

VResult<std::vector<types::ValueRef>> args_of(ProgramState& state, std::size_t start,
                                              std::size_t count) {
  TRY(state.check_range(start, count));
  return registers_to_ref_values(std::span<const Register>(state.registers).subspan(start, count));
}

// The accumulator of `reg`, created on first use.
VResult<AggContext*> accumulator(ProgramState& state, std::size_t reg,
                                 const AccumulatorFunc& func) {
  Register* r = TRY(state.reg(reg));
  if (r->is_aggregate()) return r->aggregate();
  if (!func.func) return ombry::err(VarloError::internal("aggregate without a function"));
  r->set_aggregate(std::shared_ptr<AggContext>(func.func->new_context()));
  return r->aggregate();
}

// Room for the arguments of a call or step with few of them, left unwritten
// until used.
struct ArgRefs {
  union {
    types::ValueRef v[8];
  };
  ArgRefs() {}
};
static_assert(std::is_trivially_destructible_v<types::ValueRef>);

}  // namespace

Step op_function(const Program& program, ProgramState& state, const Insn& i, const Pager& pager) {
  const auto* k = TRY(insn_of<insn::Function>(i));
  if (!k->func.func) return ombry::err(VarloError::internal("Function without a function"));
  // A call with few arguments borrows them without a heap allocation; only
  // the slots used are written.
  ArgRefs few;
  std::vector<types::ValueRef> many;
  std::span<const types::ValueRef> args;
  const std::size_t n = k->func.arg_count;
  if (n <= std::size(few.v)) {
    TRY(state.check_range(k->start_reg, n));
    for (std::size_t a = 0; a < n; ++a) {
      std::construct_at(&few.v[a], TRY(state.registers[k->start_reg + a].get_value()));
    }
    args = std::span<const types::ValueRef>(few.v, n);
  } else {
    many = TRY(args_of(state, k->start_reg, n));
    args = many;
  }
  FunctionCallContext ctx;
  ctx.collation = state.current_collation;
  ctx.connection = program.connection.get();
  if (pager) ctx.io = &pager->io();
  ctx.json_cache = &state.json_cache;
  types::Value out = TRY(k->func.func->call(args, ctx));
  // A CollSeq applies to the one call that follows it.
  state.current_collation = types::CollationSeq::binary();
  TRY(state.reg(k->dest))->set_value(std::move(out));
  return advance(state);
}

Step op_agg_step(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::AggStep>(i));
  // The arguments are borrowed from their registers unless the accumulator
  // register is one of them: creating the accumulator would then replace an
  // argument, so those steps copy them first. Few arguments stay on the
  // stack.
  const std::size_t n = k->func.arg_count;
  TRY(state.check_range(k->col, n));
  const bool overlaps = k->acc_reg >= k->col && k->acc_reg - k->col < n;
  // The copies exist only for the rare overlapping step; the usual step
  // builds and destroys no Value.
  std::vector<types::Value> owned;
  if (overlaps) {
    owned.resize(n);
    for (std::size_t a = 0; a < n; ++a) {
      owned[a] = TRY(state.registers[k->col + a].get_value()).to_owned();
    }
  }
  AggContext* acc = TRY(accumulator(state, k->acc_reg, k->func));
  // A CollSeq applies to the one step that follows it.
  if (state.current_collation != types::CollationSeq::binary()) {
    const types::CollationSeq coll = state.current_collation;
    state.current_collation = types::CollationSeq::binary();
    acc->set_collation(coll);
    if (coll.kind() == types::CollationSeq::Kind::Custom) {
      if (!state.collations) {
        return ombry::err(VarloError::parse("no such collation sequence: " + coll.name()));
      }
      std::shared_ptr<const ExternalCollation> ext =
          TRY(state.collations->get_external_collation(coll));
      acc->set_text_order([ext](std::string_view a, std::string_view b) {
        return ext->order(types::ValueRef::text(a), types::ValueRef::text(b));
      });
    }
  }
  // Only the n slots used are written: the few-argument room is not
  // cleared first.
  ArgRefs refs_few;
  std::vector<types::ValueRef> refs_many;
  types::ValueRef* refs = refs_few.v;
  if (n > std::size(refs_few.v)) {
    refs_many.resize(n);
    refs = refs_many.data();
  }
  for (std::size_t a = 0; a < n; ++a) {
    std::construct_at(&refs[a],
                      overlaps ? owned[a].as_ref() : TRY(state.registers[k->col + a].get_value()));
  }
  TRY(acc->step(std::span<const types::ValueRef>(refs, n)));
  return advance(state);
}

Step op_agg_final(const Program&, ProgramState& state, const Insn& i, const Pager&) {
  if (const auto* v = i.get_if<insn::AggValue>()) {
    AggContext* acc = TRY(accumulator(state, v->acc_reg, v->func));
    types::Value out = TRY(acc->value());
    TRY(state.reg(v->dest_reg))->set_value(std::move(out));
    return advance(state);
  }
  const auto* k = TRY(insn_of<insn::AggFinal>(i));
  // A group without rows never stepped: its accumulator is made here, so
  // count() gives 0 and the others NULL.
  AggContext* acc = TRY(accumulator(state, k->register_, k->func));
  types::Value out = TRY(acc->finalize());
  TRY(state.reg(k->register_))->set_value(std::move(out));
  return advance(state);
}

}  // namespace qorda_core::vdbe
