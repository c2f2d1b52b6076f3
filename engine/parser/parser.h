// The SQL parser: turns SQL text into commands, one command per next_cmd()
// call.
//
// A parser borrows its text for its whole life and is used by one thread at a
// time; the trees it returns own their data. After a command, offset() is
// where the next command's first token begins. Nesting is bounded: expression
// depth and height by kMaxExprDepth, queries nested in queries (subqueries,
// WITH inside WITH, parenthesised FROM clauses) by kMaxQueryDepth, so no input
// can exhaust the stack while parsing, printing or dropping its tree.
//
// The syntax tree is in engine/parser/ast/ast.h, its printer in
// engine/parser/ast/fmt.h, the error type in engine/parser/error.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "engine/parser/ast/ast.h"
#include "engine/parser/error.h"

namespace qorda_parser::parser {

template <class T>
using PResult = ombry::Result<T, error::Error>;

inline constexpr std::uint32_t kMaxExprDepth = 100;
inline constexpr std::uint32_t kMaxQueryDepth = 100;

class Grammar;

class Parser {
 public:
  explicit Parser(std::string_view input);
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // The next command, nothing when the text holds no further command.
  PResult<std::optional<ast::Cmd>> next_cmd();
  // Byte offset at which the next unconsumed token begins.
  std::size_t offset() const;
  // One column definition, for callers that hold a column's text alone.
  PResult<ast::ColumnDefinition> parse_column_definition(bool in_alter_table);

 private:
  std::unique_ptr<Grammar> grammar_;
};

}  // namespace qorda_parser::parser
