// The keys of indexes on expressions and of partial indexes: what CREATE
// INDEX accepts as an expression key or as a partial-index condition, and
// the code that computes one index entry of a row held in registers, as
// INSERT, UPDATE, DELETE and REPLACE write and remove entries. An entry is
// the key values in key order followed by the rowid; a partial index holds
// an entry only for the rows its condition makes true.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/index.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

// Whether a date/time argument means the clock's own reading or a shift
// that depends on where the program runs ('localtime', 'utc', 'now' and
// the CURRENT_* literals).
bool is_unsafe_datetime_modifier(const qorda_parser::ast::Expr& arg);

// Whether a call of the function `name` (ASCII case folded) with these
// arguments gives the same value every time, as a stored schema
// expression must: the date and time functions are, unless their
// arguments read the clock; aggregates never are; any other function as
// the catalogue says. An unknown name or argument count is not.
bool is_deterministic_schema_function_call(
    std::string_view name,
    const std::vector<qorda_parser::ast::Box<qorda_parser::ast::Expr>>& args);

// Whether `e` may be the key of an index on `table`: no subquery, RAISE,
// parameter or clock literal; every name a column of the table (t.c only
// for the table's own name); every call a known deterministic scalar
// without FILTER or OVER.
bool valid_index_expression(const schema::BTreeTable& table, const qorda_parser::ast::Expr& e);

// Whether a partial index's condition reads only the indexed table's
// columns and rowid, with no subquery, parameter, aggregate, window call or
// function that may change its answer.
bool valid_partial_index_condition(const schema::BTreeTable& table, const schema::Index& index);

namespace dml {

// The table columns an index's entries depend on (its key columns, the
// columns its key expressions and its condition read) and whether they
// depend on the rowid.
struct IndexColumnUse {
  std::vector<bool> columns;
  bool rowid = false;
};
VResult<IndexColumnUse> index_column_use(const schema::BTreeTable& table,
                                         const schema::Index& index);

// For a partial index, the register holding its condition over the row
// (true: the row has an entry); none for a full index.
VResult<std::optional<std::size_t>> emit_partial_condition(vdbe::ProgramBuilder& program,
                                                           translate::emitter::Resolver& resolver,
                                                           const schema::BTreeTable& table,
                                                           const schema::Index& index,
                                                           const RowRegisters& row);

// The row's entry of the index into regs .. regs+k (k key values, then the
// rowid): stored columns are copied, key expressions computed over the row.
VResult<void> emit_index_entry(vdbe::ProgramBuilder& program,
                               translate::emitter::Resolver& resolver,
                               const schema::BTreeTable& table, const schema::Index& index,
                               const RowRegisters& row, std::size_t regs);

// Removes the row's entry from the index under `index_cursor` (nothing for
// a row its partial condition leaves out).
VResult<void> emit_delete_index_entry(vdbe::ProgramBuilder& program,
                                      translate::emitter::Resolver& resolver,
                                      const schema::BTreeTable& table, const schema::Index& index,
                                      std::size_t index_cursor, const RowRegisters& row);

// As emit_delete_index_entry, for an index of a WITHOUT ROWID table: its
// entries end with the table's key columns (`key_columns`, table positions
// in key order) it does not hold itself, where a rowid table's end with
// the rowid.
VResult<void> emit_delete_keyed_index_entry(vdbe::ProgramBuilder& program,
                                            translate::emitter::Resolver& resolver,
                                            const schema::BTreeTable& table,
                                            const schema::Index& index, std::size_t index_cursor,
                                            const RowRegisters& row,
                                            const std::vector<std::size_t>& key_columns);

}  // namespace dml

}  // namespace qorda_core
