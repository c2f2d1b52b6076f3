// The public parser forwards to its grammar.
#include "engine/parser/parser.h"

#include "engine/parser/src/grammar.h"

namespace qorda_parser::parser {

Parser::Parser(std::string_view input) : grammar_(std::make_unique<Grammar>(input)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

PResult<std::optional<ast::Cmd>> Parser::next_cmd() { return grammar_->next_cmd(); }

std::size_t Parser::offset() const { return grammar_->offset(); }

PResult<ast::ColumnDefinition> Parser::parse_column_definition(bool in_alter_table) {
  return grammar_->parse_column_definition(in_alter_table);
}

}  // namespace qorda_parser::parser
