// CREATE SEQUENCE and DROP SEQUENCE compiled into their programs, and the
// two pieces other DDL shares: making a sequence's backing table (its
// schema row, B-tree and first row) and removing it again.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/sequence.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

// CREATE SEQUENCE [IF NOT EXISTS] [db.]name with its options: the backing
// table with one row (start, not yet handed out), the catalogue entry and
// the cookie bump.
VResult<void> translate_create_sequence(qorda_parser::ast::Stmt::CreateSequence& stmt,
                                        translate::emitter::Resolver& resolver,
                                        vdbe::ProgramBuilder& program,
                                        const translate::TranslateOptions& options);

// DROP SEQUENCE [IF EXISTS] [db.]name: the backing table's schema row and
// B-tree, the catalogue entry and the cookie bump.
VResult<void> translate_drop_sequence(qorda_parser::ast::Stmt::DropSequence& stmt,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program,
                                      const translate::TranslateOptions& options);

// The backing table of sequence `name` (lower-cased) with the definition
// `seq`, written through `schema_cursor`, a write cursor already open on
// the database's sqlite_schema; the program then reads the new row into
// the catalogue.
VResult<void> emit_sequence_backing_table(vdbe::ProgramBuilder& program, std::size_t db,
                                          std::size_t schema_cursor, const schema::Sequence& seq);

// Removes sequence `name` (lower-cased) of database `db`: false, with
// nothing emitted, when the catalogue has no such sequence or no backing
// table for it.
VResult<bool> emit_drop_sequence_cleanup(vdbe::ProgramBuilder& program,
                                         translate::emitter::Resolver& resolver, std::size_t db,
                                         std::string_view name);

}  // namespace qorda_core
