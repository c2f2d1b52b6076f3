// PRAGMA integrity_check and quick_check compiled into one program: the
// page-level walk of every B-tree (IntegrityCk), then one scan of every
// rowid table that checks NOT NULL columns, CHECK constraints and each
// index's entries, the uniqueness of UNIQUE indexes and each full index's
// entry count (partial indexes only for the rows their condition keeps). Every
// finding is one result row; after `max_errors` rows the program stops; a
// clean database gives the single row "ok".
#pragma once

#include <cstddef>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core {

VResult<void> translate_integrity_check(const schema::Schema& schema, vdbe::ProgramBuilder& program,
                                        translate::emitter::Resolver& resolver, std::size_t db,
                                        std::size_t max_errors, bool quick);

}  // namespace qorda_core
