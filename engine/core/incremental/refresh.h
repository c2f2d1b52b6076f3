// Keeping a materialized view's stored rows in step with its base tables:
// the statement that writes a base table recomputes every view that reads
// it, after its own rows are written, in the same transaction.
#pragma once

#include <memory>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

// Fills the view B-tree open for writing on `cursor` (described by
// `table`) with the rows of `select`, each under a fresh rowid, or with
// `rowid_last` under the rowid its last column gives.
VResult<void> emit_materialized_view_fill(vdbe::ProgramBuilder& program,
                                          translate::emitter::Resolver& resolver,
                                          const qorda_parser::ast::Select& select,
                                          std::size_t cursor,
                                          std::shared_ptr<const schema::BTreeTable> table,
                                          const translate::TranslateOptions& options,
                                          bool rowid_last = false);

// Empties the registered view's B-tree and fills it anew from its SELECT.
// A view that is not registered (an incompatible state version) is left
// alone: it cannot be read until it is dropped and made again.
VResult<void> emit_materialized_view_refresh(vdbe::ProgramBuilder& program,
                                             translate::emitter::Resolver& resolver,
                                             std::string_view view,
                                             const translate::TranslateOptions& options);

// The refresh of every registered view that reads `table` of the main
// database, each once; a view kept row by row is left to its triggers
// unless the table it reads was itself recomputed whole.
VResult<void> emit_dependent_view_refreshes(vdbe::ProgramBuilder& program,
                                            translate::emitter::Resolver& resolver,
                                            std::string_view table,
                                            const translate::TranslateOptions& options);

}  // namespace qorda_core::incremental
