// CREATE TYPE, CREATE DOMAIN, DROP TYPE and DROP DOMAIN compiled into their
// programs. A definition lives on as one canonical statement text in the
// main database's internal types table; the program stores or deletes that
// row, changes the connection's catalogue and bumps the schema cookie.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core {

VResult<void> translate_create_type(qorda_parser::ast::Stmt::CreateType& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options);
VResult<void> translate_create_domain(qorda_parser::ast::Stmt::CreateDomain& stmt,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program,
                                      const translate::TranslateOptions& options);
// DROP TYPE (`domain` false) and DROP DOMAIN (`domain` true).
VResult<void> translate_drop_type(std::string_view name, bool if_exists, bool domain,
                                  translate::emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program);

// Refuses what may not run for every value of a type: subqueries, window
// and aggregate calls, non-deterministic built-in functions. `context`
// names the place in the messages ("ENCODE", "domain CHECK", ...).
VResult<void> validate_type_expr(const qorda_parser::ast::Expr& expr, std::string_view context);

// Stores the definition `sql` of type `name` (lower-cased): the types table
// on first use, its row, the catalogue entry and the cookie bump.
VResult<void> persist_type_definition(std::string_view name, const std::string& sql,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program);

}  // namespace qorda_core
