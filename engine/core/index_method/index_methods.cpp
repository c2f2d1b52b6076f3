#include "engine/core/index_method/index_methods.h"

#include "engine/core/index_method/backing_btree.h"
#include "engine/core/index_method/fts.h"
#include "engine/core/index_method/fts_functions.h"
#include "engine/parser/parser.h"

namespace qorda_core::index_method {

void register_builtin_index_methods(functions::SymbolTable& table) {
  // Methods carry no state: one object serves every index of its kind.
  table.index_methods.insert_or_assign("backing_btree",
                                       std::make_shared<const BackingBtreeIndexMethod>());
  table.index_methods.insert_or_assign("fts", std::make_shared<const FtsIndexMethod>());
  // The full-text functions evaluate on plain text, also without an index.
  register_fts_functions(table);
}

VResult<std::vector<qorda_parser::ast::Select>> parse_patterns(
    const std::vector<std::string>& texts) {
  namespace ast = qorda_parser::ast;
  std::vector<ast::Select> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    qorda_parser::parser::Parser parser(text);
    auto cmd = parser.next_cmd();
    if (!cmd) return ombry::err(VarloError::lexer(cmd.error().to_string()));
    if (!cmd.value()) {
      return ombry::err(VarloError::parse("unable to parse pattern statement: " + text));
    }
    const ast::Select* select = nullptr;
    if (cmd.value()->kind == ast::Cmd::Kind::Stmt) {
      select = cmd.value()->stmt.get_if<ast::Select>();
    }
    if (!select) return ombry::err(VarloError::parse("only select patterns are allowed: " + text));
    out.push_back(*select);
  }
  return out;
}

}  // namespace qorda_core::index_method
