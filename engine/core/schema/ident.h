// Identifier and SQL-text helpers shared by the catalogue and the compiler.
// All are pure functions of their arguments: ASCII case folding for catalogue
// keys, quoting of identifiers for generated SQL, the base type of a declared
// column type, white-space trimming and text-to-number conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

// The base type of a column, from its declared type name. The numbering is
// the one stored in bits 5-7 of a column's flag word.
enum class Type : std::uint8_t { Null = 0, Text = 1, Numeric = 2, Integer = 3, Real = 4, Blob = 5 };

// Every byte A-Z becomes a-z; all other bytes (non-ASCII included) stay.
std::string normalize_ident(std::string_view ident);
// True when a and b are equal under ASCII case folding.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The identifier as it is written into generated SQL: unchanged when it is a
// plain non-keyword word of letters, digits and underscores not starting with
// a digit; otherwise in double quotes with inner double quotes doubled.
std::string quote_identifier(std::string_view ident);

// The text with every single quote doubled, for a '...' literal of
// generated SQL.
std::string doubled_single_quotes(std::string_view text);

// A single-quoted name's text; anything else is InvalidArgument
// "string parameter expected, got {} instead".
VResult<std::string> parse_string(const qorda_parser::ast::Expr& expr);

// Percent-decoding of a URI part; invalid UTF-8 in the result reads as U+FFFD.
std::string decode_percent(std::string_view text);

// The base type of a declared type name and whether the name is exactly
// INTEGER (ASCII case folded), the condition for a rowid alias.
std::pair<Type, bool> type_from_name(std::string_view name);

// Trims space, tab, line feed, form feed and carriage return at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// Text read as a number by CAST (require_whole false) and by the interpreter's
// must-be-integer check (require_whole true); monostate when it is no number.
using CastNumeric = std::variant<std::monostate, std::int64_t, double>;
CastNumeric checked_cast_text_to_numeric(std::string_view text, bool require_whole);

}  // namespace qorda_core::schema
