#include "engine/core/translate/emitter/limit.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace {

const ast::Literal* numeric_literal(const ast::Expr& e) {
  auto* l = e.get_if<ast::Expr::Literal>();
  return (l && l->literal.kind == ast::Literal::Kind::Numeric) ? &l->literal : nullptr;
}

void comment(vdbe::ProgramBuilder& program, const char* text) {
  if (program.query_mode != vdbe::QueryMode::Normal) program.add_comment(text);
}

}  // namespace

VResult<void> init_limit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                         const std::optional<ast::Box<ast::Expr>>& limit,
                         const std::optional<ast::Box<ast::Expr>>& offset) {
  bool load_limit = true;
  if (!t_ctx.limit_ctx) {
    if (!limit) return {};
    t_ctx.limit_ctx = LimitCtx{program.alloc_register(), true};
  } else if (!t_ctx.limit_ctx->counter_needs_init) {
    load_limit = false;
  }
  if (!limit) load_limit = false;
  const std::size_t r = t_ctx.limit_ctx->reg_limit;
  if (load_limit) {
    if (const ast::Literal* lit = numeric_literal(**limit)) {
      const types::Value v = TRY(parse_numeric_literal(lit->text));
      if (auto i = v.as_integer()) {
        comment(program, "LIMIT counter");
        program.emit_insn(vdbe::insn::Integer{*i, r});
      } else {
        program.emit_insn(vdbe::insn::Real{v.as_numeric().to_f64(), r});
        comment(program, "LIMIT counter");
        program.emit_insn(vdbe::insn::MustBeInt{r, std::nullopt});
      }
    } else {
      // Not hoisted: the counter is counted down, and a subquery that runs
      // again (a correlated one) must start it afresh each time.
      TRY(emit_expr_no_constant_opt(program, nullptr, **limit, r, t_ctx.resolver));
      program.emit_insn(vdbe::insn::MustBeInt{r, std::nullopt});
    }
  }
  if (!t_ctx.offset_reg && offset) {
    const std::size_t o = program.alloc_register();
    t_ctx.offset_reg = o;
    if (const ast::Literal* lit = numeric_literal(**offset)) {
      const types::Value v = TRY(parse_numeric_literal(lit->text));
      if (auto i = v.as_integer()) {
        program.emit_insn(vdbe::insn::Integer{*i, o});
      } else {
        program.emit_insn(vdbe::insn::Real{v.as_numeric().to_f64(), o});
        program.emit_insn(vdbe::insn::MustBeInt{o, std::nullopt});
      }
    } else {
      TRY(emit_expr_no_constant_opt(program, nullptr, **offset, o, t_ctx.resolver));
    }
    comment(program, "OFFSET counter");
    program.emit_insn(vdbe::insn::MustBeInt{o, std::nullopt});
    const std::size_t s = program.alloc_register();
    t_ctx.limit_offset_sum_reg = s;
    comment(program, "OFFSET + LIMIT");
    program.emit_insn(vdbe::insn::OffsetLimit{r, s, o});
  }
  if (!t_ctx.label_main_loop_end) {
    return ombry::err(VarloError::internal("label_main_loop_end must be set before init_limit"));
  }
  program.emit_insn(vdbe::insn::IfNot{r, *t_ctx.label_main_loop_end, false});
  return {};
}

}  // namespace qorda_core::translate::emitter
