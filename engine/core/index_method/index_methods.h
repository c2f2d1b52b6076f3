// The engine's index methods and the framework's helpers: the methods a
// database registers at open, and the parsing of a method's query
// patterns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::index_method {

// Puts the built-in methods into `table`'s index-method map, in this
// order: "toy_vector_sparse_ivf" (sparse-vector inverted index),
// "backing_btree" (an ordinary B-tree index reached through the method
// syntax) and "fts" (a full-text index stored in the database), and the
// full-text SQL functions into its function map.
void register_builtin_index_methods(functions::SymbolTable& table);

// A B-tree cursor, positioned nowhere, on the index `index_name` of table
// `table_name` in database `db`: an auxiliary index a method keeps beside
// its table, read with the key description `keys` and no rowid. Internal
// error "index <index> for table <table> not found" when there is none.
VResult<std::unique_ptr<storage::btree::CursorTrait>> open_index_cursor(
    vdbe::ConnectionPort& conn, std::size_t db, std::string_view table_name,
    std::string_view index_name, std::vector<types::KeyInfo> keys);

// The SELECT of each pattern text, in order (the first text is pattern 0);
// only the first statement of a text is read. A parser error as it is;
// ParseError "unable to parse pattern statement: <text>" for a text without
// a statement, "only select patterns are allowed: <text>" for one that is
// not a plain SELECT.
VResult<std::vector<qorda_parser::ast::Select>> parse_patterns(
    const std::vector<std::string>& texts);

}  // namespace qorda_core::index_method
