// CREATE [UNIQUE] INDEX compiled into its program: the index's B-tree, its
// row in sqlite_schema, the fill from the table's rows (sorted, appended in
// key order, with the duplicate check of a UNIQUE index), the schema cookie
// bump and the reload of the new row into the connection's catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/index.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_create_index(qorda_parser::ast::Stmt::CreateIndex& stmt,
                                     translate::emitter::Resolver& resolver,
                                     vdbe::ProgramBuilder& program,
                                     const translate::TranslateOptions& options);

// The key columns written in CREATE INDEX resolved against the table: a
// column name (bare, qualified, or as a string literal) or an expression
// key, each with its order and the outermost COLLATE or else the column's
// own collation. An expression that may not be a key is refused with
// "Error: invalid expression in CREATE INDEX: {}".
VResult<std::vector<schema::IndexColumn>> resolve_index_key_columns(
    const schema::BTreeTable& table, const std::vector<qorda_parser::ast::SortedColumn>& columns);

// Where the index's root page comes from: a register (a B-tree created by
// the same program) or a page number known at translation.
struct IndexRoot {
  std::optional<std::size_t> reg;
  std::int64_t page = 0;
};

// Reads every row of `table` (those a partial index's condition makes true)
// into the sorter, key expressions computed over the row, then appends the
// sorted entries to the index through `index_cursor` (already allocated);
// `clear_root` empties that B-tree first.
VResult<void> emit_refill_index(vdbe::ProgramBuilder& program,
                                translate::emitter::Resolver& resolver, std::size_t db,
                                const std::shared_ptr<const schema::BTreeTable>& table,
                                const std::shared_ptr<const schema::Index>& index,
                                std::size_t index_cursor, IndexRoot root,
                                std::optional<std::int64_t> clear_root);

// DROP INDEX [IF EXISTS]: the index's schema row, the cookie bump, its
// B-tree and the catalogue change. Automatic indexes of UNIQUE and PRIMARY
// KEY constraints are refused.
VResult<void> translate_drop_index(qorda_parser::ast::Stmt::DropIndex& stmt,
                                   translate::emitter::Resolver& resolver,
                                   vdbe::ProgramBuilder& program);

// REINDEX [name]: empties and refills from their tables every index, the
// indexes that use a collation, a table's indexes or one index. The schema
// is not changed; with nothing to rebuild the program is empty.
VResult<void> translate_reindex(qorda_parser::ast::Stmt::Reindex& stmt,
                                translate::emitter::Resolver& resolver,
                                vdbe::ProgramBuilder& program,
                                const translate::TranslateOptions& options);

// OPTIMIZE INDEX [name]: asks the index methods without a backing B-tree to
// reorganise; behind the index-method feature.
VResult<void> translate_optimize_index(qorda_parser::ast::Stmt::Optimize& stmt,
                                       translate::emitter::Resolver& resolver,
                                       vdbe::ProgramBuilder& program,
                                       const translate::TranslateOptions& options);

}  // namespace qorda_core
