// The one place a parser error becomes the engine's. The parser's own text
// is kept whole, offset included, so the user sees where the input went
// wrong; the kind says how the caller reports it: a statement as written
// (LexerError, the text as it is) or a stored definition read back
// (ParseError, "Parse error: <text>").
#pragma once

#include <cstdint>

#include "engine/core/error/error.h"
#include "engine/parser/error.h"

namespace qorda_core::schema {

enum class ParserErrorAs : std::uint8_t { Statement, Definition };

inline VarloError from_parser_error(const qorda_parser::error::Error& e, ParserErrorAs as) {
  return as == ParserErrorAs::Statement ? VarloError::lexer(e.to_string())
                                        : VarloError::parse(e.to_string());
}

}  // namespace qorda_core::schema
