// The code that moves a sequence: drawing its next value (nextval), moving
// it past a value a statement set itself (setval, explicit values), keeping
// sqlite_sequence in step with an AUTOINCREMENT table's implicit sequence,
// and thinning a backing table down to the row that marks the position.
// Every move is a read-modify-write of the backing table inside a sequence
// inner transaction, retried when the inner commit reports a conflict.
// These functions only emit; nothing is written until the program runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/sequence.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate::sequence {

// A backing-table row for the value in `value_reg`: value, is_called (the
// register `called_reg`, else 1), then the sequence's definition. Returns
// the record's register.
VResult<std::size_t> emit_row_record(vdbe::ProgramBuilder& program, const schema::Sequence& seq,
                                     std::size_t value_reg, std::optional<std::size_t> called_reg);

// The next value of sequence `name` (lower-cased) of database `db` into
// register `target`. InternalError 'missing backing table for sequence
// "{}"' when the backing table is not in that database's catalogue.
VResult<void> emit_disk_read_nextval(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                     std::size_t db, std::string_view name,
                                     const schema::Sequence& seq, std::size_t target);

// Moves the sequence past the integer in `value_reg` when that value is
// beyond its position; a value at or behind the position changes nothing.
VResult<void> emit_disk_advance_past(vdbe::ProgramBuilder& program, emitter::Resolver& resolver,
                                     std::size_t db, std::string_view name,
                                     const schema::Sequence& seq, std::size_t value_reg);

// For an AUTOINCREMENT table's implicit sequence: leaves exactly one
// sqlite_sequence row (table, value) when that table exists; emits nothing
// for any other sequence.
VResult<void> emit_autoincrement_sqlite_sequence_sync(vdbe::ProgramBuilder& program,
                                                      emitter::Resolver& resolver, std::size_t db,
                                                      std::string_view name, std::size_t value_reg);

// Deletes every row of the backing table open on `cursor` whose rowid
// differs from the one in `keep_reg`.
VResult<void> emit_backing_table_compaction(vdbe::ProgramBuilder& program, std::size_t cursor,
                                            std::string_view table_name, std::size_t keep_reg);

// nextval('s') and setval('s', v [, is_called]) as a value in `target`.
// The first argument must be a string literal naming the sequence, "s" or
// "db.s"; `translate_arg` puts an argument expression into a register.
// The statement becomes a write on the sequence's database.
using ArgTranslator = std::function<VResult<void>(const qorda_parser::ast::Expr&, std::size_t)>;
VResult<void> translate_sequence_function(vdbe::ProgramBuilder& program,
                                          emitter::Resolver& resolver,
                                          const qorda_parser::ast::ExprList& args, bool is_nextval,
                                          const vdbe::FuncCtx& func, std::size_t target,
                                          const ArgTranslator& translate_arg);

}  // namespace qorda_core::translate::sequence
