// ALTER TABLE compiled into one program. ADD COLUMN appends a column
// without rewriting a row: rows stored before it lack the field and read
// the column's DEFAULT. The program first proves that the rows already in
// the table can take the new column (a refusal needs at least one row),
// then rewrites the table's schema row with the new CREATE TABLE text,
// bumps the schema version and applies the column to the connection's
// catalogue. The other ALTER forms are refused as not supported yet.
#pragma once

#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_alter_table(qorda_parser::ast::AlterTable& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options);

namespace alter {

// Whether the column's constant DEFAULT does not fit its declared type
// (INTEGER/INT, REAL, TEXT, BLOB) once the column's affinity converted it.
// Defaults outside the constant shape, NULL and other type names never
// mismatch.
VResult<bool> strict_default_type_mismatch(const schema::Column& column);

// Whether a NULL literal appears anywhere outside subqueries.
bool expr_contains_null(const qorda_parser::ast::Expr& expr);

// Whether the expression names the column (qualifiers ignored, ASCII case
// ignored) outside subqueries.
bool check_expr_references_column(const qorda_parser::ast::Expr& expr, std::string_view column);

}  // namespace alter

}  // namespace qorda_core
