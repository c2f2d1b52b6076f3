#include "engine/core/translate/emitter/limit.h"

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace {

using NumericLiteral = std::variant<std::int64_t, double>;

// A numeric literal's value: an integer when the text is one that fits,
// else a real.
VResult<NumericLiteral> parse_numeric_literal(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str() + 2, &end, 16);
    if (errno != 0 || *end != '\0')
      return ombry::err(VarloError::parse("hex literal too big: " + text));
    return NumericLiteral{static_cast<std::int64_t>(v)};
  }
  bool integral = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') integral = false;
  }
  if (integral) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return NumericLiteral{static_cast<std::int64_t>(v)};
  }
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end == text.c_str())
    return ombry::err(VarloError::parse("malformed numeric literal: " + text));
  return NumericLiteral{d};
}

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
      const NumericLiteral v = TRY(parse_numeric_literal(lit->text));
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        comment(program, "LIMIT counter");
        program.emit_insn(vdbe::insn::Integer{*i, r});
      } else {
        program.emit_insn(vdbe::insn::Real{std::get<double>(v), r});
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
      const NumericLiteral v = TRY(parse_numeric_literal(lit->text));
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        program.emit_insn(vdbe::insn::Integer{*i, o});
      } else {
        program.emit_insn(vdbe::insn::Real{std::get<double>(v), o});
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
