#include "engine/core/translate/attach_translate.h"

#include "common/ascii.h"
#include "engine/core/functions/functions.h"
#include "engine/core/translate/expr/expr.h"

namespace qorda_core {

namespace {

namespace ast = qorda_parser::ast;

// The operand into `reg`: a constant text when it is simple, otherwise the
// expression, evaluated when the program runs.
VResult<void> operand(const ast::Expr& e, std::size_t reg, translate::emitter::Resolver& resolver,
                      vdbe::ProgramBuilder& program) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) {
    program.emit_insn(vdbe::insn::String8{ombry::ascii::lower(id->name.value), reg});
    return {};
  }
  if (const auto* n = e.get_if<ast::Expr::Name>()) {
    program.emit_insn(vdbe::insn::String8{ombry::ascii::lower(n->name.value), reg});
    return {};
  }
  if (const auto* lit = e.get_if<ast::Expr::Literal>();
      lit && lit->literal.kind == ast::Literal::Kind::String) {
    program.emit_insn(vdbe::insn::String8{translate::sanitize_string(lit->literal.text), reg});
    return {};
  }
  if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
    program.emit_insn(vdbe::insn::String8{q->table.value + "." + q->column.value, reg});
    return {};
  }
  TRY(translate::translate_expr(program, nullptr, e, reg, resolver));
  return {};
}

VResult<void> call(vdbe::ProgramBuilder& program, std::string_view name, std::size_t start,
                   std::size_t argc, std::size_t dest) {
  auto func = TRY(functions::lookup_scalar(name, argc));
  if (!func) return ombry::err(VarloError::internal("no built-in " + std::string(name) + "()"));
  program.emit_insn(vdbe::insn::Function{0, start, dest, vdbe::FuncCtx{std::move(func), argc}});
  return {};
}

}  // namespace

VResult<void> translate_attach(ast::Stmt::Attach& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  if (!options.attach) {
    return ombry::err(VarloError::parse(
        "ATTACH is an experimental feature. Enable with --experimental-attach flag"));
  }
  const std::size_t r = program.alloc_registers(4);
  TRY(operand(*stmt.expr, r, resolver, program));
  TRY(operand(*stmt.db_name, r + 1, resolver, program));
  if (stmt.key) {
    TRY(translate::translate_expr(program, nullptr, **stmt.key, r + 2, resolver));
  } else {
    program.emit_insn(vdbe::insn::Null{r + 2, std::nullopt});
  }
  return call(program, "attach", r, 3, r + 3);
}

VResult<void> translate_detach(ast::Stmt::Detach& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  if (!options.attach) {
    return ombry::err(VarloError::parse(
        "DETACH is an experimental feature. Enable with --experimental-attach flag"));
  }
  const std::size_t r = program.alloc_registers(2);
  TRY(operand(*stmt.name, r, resolver, program));
  return call(program, "detach", r, 1, r + 1);
}

}  // namespace qorda_core
