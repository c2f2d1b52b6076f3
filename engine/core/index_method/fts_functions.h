// The full-text SQL functions that work on plain text without an index:
// fts_match (do a text and a query share a word) and fts_highlight (wrap
// every word of the text that occurs in the query). Words are maximal runs
// of alphanumeric characters, compared lower-cased; the tokenizer of any
// full-text index is not consulted. fts_score has a meaning only when a
// full-text index answers the statement; evaluated as a function it is 0.0.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/functions/symbol_table.h"

namespace qorda_core::index_method {

bool fts_match(std::string_view text, std::string_view query);
std::string fts_highlight(std::string_view text, std::string_view query, std::string_view before,
                          std::string_view after);

// Puts fts_match, fts_highlight and fts_score into `table`.
void register_fts_functions(functions::SymbolTable& table);

}  // namespace qorda_core::index_method
