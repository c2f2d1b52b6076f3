// The one crossing of errors between the SQL engine and the full-text
// engine, both ways. An engine error that reaches the full-text engine
// (through the directory over B-tree chunks) rides inside the I/O error as
// its cause and comes back out as itself, kind and text unchanged; the
// full-text engine's own errors become the engine's kind that says what
// happened: a query that does not parse is a parse error with its offset,
// damaged index data is a corrupt database, anything else is internal.
#pragma once

#include <string>

#include "engine/core/error/error.h"
#include "fulltext/error.h"
#include "fulltext/query_parser.h"

namespace qorda_core::index_method {

// The I/O error the full-text engine sees for a failed engine call: its
// message is the engine error's text; damaged pages read as invalid data.
ombry::fulltext::IoError fts_io_error_from_engine(const VarloError& e);

// The engine error for a full-text failure; `prefix` says which step failed
// and is kept in front of a text of the full-text engine's own.
VarloError fts_engine_error(const std::string& prefix, const ombry::fulltext::TindrelError& e);
// The same for an I/O error the directory itself handed back.
VarloError fts_engine_error(const std::string& prefix, const ombry::fulltext::IoError& e);

// A query that does not parse is the user's input error, never ours.
VarloError fts_query_error(const ombry::fulltext::QueryParserError& e);

}  // namespace qorda_core::index_method
