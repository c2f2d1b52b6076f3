// Quoting text, the one home of its rules: SQL's (the quote character
// doubled inside it) and the backslash forms of error texts, debug output
// and JSON, each named by a mode because callers show them differently.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombry::quote {

// `text` with every `quote` in it doubled, without the outer quotes.
std::string doubled(std::string_view text, char quote);
// `text` inside `quote` ('\'' for a string literal, '"' for an identifier),
// every `quote` in it doubled.
std::string sql(std::string_view text, char quote);
void append_sql(std::string& out, std::string_view text, char quote);

// The backslash forms, all inside double quotes. Bytes are taken one at a
// time; none of the modes reads UTF-8 except JsonC1.
enum class Escapes : std::uint8_t {
  // Only '"' and '\' take a backslash.
  QuoteBackslash,
  // Also \n, \r and \t.
  Named,
  // Named, \0, and \u{x} (hex, no padding) for every other control and DEL.
  Debug,
  // As Debug, with NUL as \u{0} too.
  DebugHexNul,
  // JSON text: \" \\ \b \t \n \f \r, \u00xx for every other control.
  Json,
  // As Json for the controls only: a text that holds its own backslash
  // escapes keeps its quotes and backslashes as they are.
  JsonControls,
  // JSON text with only \t \n \r named: \u00xx for every other control, DEL
  // and the C1 controls (U+0080..U+009F, written as two UTF-8 bytes).
  JsonC1,
};
std::string backslashed(std::string_view text, Escapes mode);
void append_backslashed(std::string& out, std::string_view text, Escapes mode);

}  // namespace ombry::quote
