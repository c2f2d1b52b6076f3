#include "engine/core/translate/vacuum_translate.h"

#include <string>

#include "common/ascii.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;

namespace {

VResult<void> refuse(std::string text) { return ombry::err(VarloError::parse(std::move(text))); }

// The path as written: a string literal loses every quote at either end
// (single quotes first, then double quotes; doubled quotes inside stay as
// they are), an identifier gives its text.
VResult<std::string> into_path(const ast::Expr& e) {
  std::string path;
  if (const auto* lit = e.get_if<ast::Expr::Literal>();
      lit && lit->literal.kind == ast::Literal::Kind::String) {
    std::string_view t = lit->literal.text;
    for (const char q : {'\'', '"'}) {
      while (!t.empty() && t.front() == q) t.remove_prefix(1);
      while (!t.empty() && t.back() == q) t.remove_suffix(1);
    }
    path = std::string(t);
  } else if (const auto* id = e.get_if<ast::Expr::Id>()) {
    path = id->name.value;
  } else if (const auto* n = e.get_if<ast::Expr::Name>()) {
    path = n->name.value;
  } else {
    return ombry::err(VarloError::parse("VACUUM INTO requires a string literal path"));
  }
  if (path.empty()) return ombry::err(VarloError::parse("VACUUM INTO path cannot be empty"));
  return path;
}

}  // namespace

VResult<void> translate_vacuum(const ast::Stmt::Vacuum& stmt, vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  const std::string schema = stmt.name ? stmt.name->value : std::string("main");
  if (stmt.into) {
    std::string path = TRY(into_path(**stmt.into));
    program.emit_insn(vdbe::insn::VacuumInto{schema, std::move(path)});
    return {};
  }
  if (!options.vacuum) {
    return refuse("VACUUM is an experimental feature. Enable with --experimental-vacuum flag");
  }
  if (options.multiprocess_wal) {
    return refuse("VACUUM is incompatible with experimental multiprocess WAL");
  }
  if (!ombry::ascii::iequals(schema, "main")) {
    return refuse("VACUUM is only supported for the main database; schema '" + schema +
                  "' is not supported yet");
  }
  program.emit_insn(vdbe::insn::Vacuum{0});
  return {};
}

}  // namespace qorda_core
